// The gateway's log lines: written as indented lines prefixed with the simulation's name and
// ended with "@" and the simulated time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "app_utils/block_indent.h"
#include "app_utils/make_string.h"
#include "app_utils/vela_packet_id.h"
#include "mock/sim_log.h"
#include "mock/thread_sim.h"

namespace vela::gateway::detail {

// Trace lines are written above verbosity 0.
inline bool tracing() {
  const std::atomic<std::int32_t>* const verbosity = mock::log::verbosity_level_ptr;
  return verbosity != nullptr && verbosity->load() > 0;
}

inline std::chrono::microseconds simulated_now() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
      mock::threads::ThreadSimulationContext::instance().timeNow().time_since_epoch());
}

inline VelaPacketID_wrapper_t::EnumType packet_id(std::byte id) {
  return static_cast<VelaPacketID_wrapper_t::EnumType>(id);
}

template <typename... Parts>
void log_line(const Parts&... parts) {
  const app_utils::BlockIndent line(
      app_utils::make_string(mock::log::sim_context_name, parts..., "@", simulated_now()));
}

}  // namespace vela::gateway::detail
