// Log lines of the packet transport: one line through app_utils::BlockIndent, written only
// when the transport's verbosity lets the calling thread log. Private to vela_comm's sources.
#pragma once

#include <string>

#include "app_utils/block_indent.h"
#include "app_utils/make_string.h"
#include "app_utils/type_names.h"

namespace vela::detail {

// One line at the current indentation, closed at once.
template <typename... Parts>
void write_log_line(const Parts&... parts) {
  app_utils::BlockIndent line(app_utils::make_string(parts...));
}

}  // namespace vela::detail

// A line headed by the qualified name of the calling member function, written when
// get_verbose() is true on this thread. The parts are evaluated only then.
#define VELA_TRANSPORT_LOG(...)                                                                 \
  do {                                                                                          \
    if (get_verbose()) {                                                                        \
      ::vela::detail::write_log_line(::app_utils::parsePrettyFunction(__PRETTY_FUNCTION__)     \
                                         __VA_OPT__(, ) __VA_ARGS__);                           \
    }                                                                                           \
  } while (false)
