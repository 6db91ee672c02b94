// Log lines of the serial hub and the actuator client. Private to the client library's sources.
#pragma once

#include <string>

#include "app_utils/block_indent.h"
#include "app_utils/make_string.h"
#include "app_utils/type_names.h"

namespace vela::detail {

// One line at the current indentation, whatever the verbosity: errors that would otherwise go
// unseen on the transport's threads.
inline void write_hub_line(const std::string& line) { const app_utils::BlockIndent written(line); }

}  // namespace vela::detail

// A line with the qualified name of the calling operation and its arguments, written when the
// hub's verbosity lets the calling thread log. The block it opens closes at once, before the
// operation's work. The parts are evaluated only then.
#define VELA_HUB_LOG(hub, ...)                                                                      \
  do {                                                                                            \
    if ((hub).get_verbose()) {                                                                    \
      const ::app_utils::BlockIndent vela_hub_log_line(                                           \
          ::app_utils::make_string(::app_utils::parsePrettyFunction(__PRETTY_FUNCTION__)          \
                                       __VA_OPT__(, ) __VA_ARGS__),                               \
          true);                                                                                  \
    }                                                                                             \
  } while (false)
