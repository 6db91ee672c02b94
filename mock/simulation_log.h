// The log lines of a simulation: "[" name "]" and the parts, joined by the message builder and
// written at the current block indentation of the standard output.
#pragma once

#include "app_utils/block_indent.h"
#include "app_utils/make_string.h"
#include "mock/simulation_controller.h"

namespace vela {

template <typename... Parts>
void SimulationController::log_line(const Parts&... parts) const {
  const app_utils::BlockIndent line(app_utils::make_string("[", name, "]", parts...));
}

}  // namespace vela
