// The system's one error type: a runtime error whose text holds the thrower's back trace,
// the throw site and the message parts.
//
// Throwing, everywhere in the kit:
//
//   THROW_APP_EXCEPTION("failed converting", text, "to", "uint8_t");
//
// which throws app_utils::Exception(app_utils::Exception::formatStackInfo(__FILE__, __LINE__,
// __func__), "failed converting", text, "to", "uint8_t"). The parts are joined by
// app_utils::make_string (make_string.h): one blank between parts unless punctuation says
// otherwise; any type with a stream operator<< can be a part. APP_UTILS_EXCEPTION(...) builds
// the same object without throwing (for std::make_exception_ptr, promises, ...). Types derived
// from Exception take APP_UTILS_STACK_INFO() as their first constructor argument:
//
//   throw vela::TimeoutException(APP_UTILS_STACK_INFO(), "no reply to", packet_id);
//
// what() then reads, for a throw in fn() at f.cpp:12:
//
//     <caller frame>            (two blanks per frame, outermost caller first)
//     ...
//   (empty line)
//   thrown from f.cpp:12 fn():
//    failed converting 12x to uint8_t
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "app_utils/make_string.h"

#define APP_UTILS_STACK_INFO() ::app_utils::Exception::formatStackInfo(__FILE__, __LINE__, __func__)
#define APP_UTILS_EXCEPTION(...) \
  ::app_utils::Exception(APP_UTILS_STACK_INFO() __VA_OPT__(, ) __VA_ARGS__)
#define THROW_APP_EXCEPTION(...) throw APP_UTILS_EXCEPTION(__VA_ARGS__)

namespace app_utils {

class Exception : public std::runtime_error {
 public:
  // location is the text of formatStackInfo; the parts follow it by the make_string rule.
  template <typename... Parts>
  explicit Exception(std::string location, const Parts&... parts)
      : std::runtime_error(make_string(std::move(location), parts...)) {}

  // The location text of a throw site: the cleaned back trace of the calling thread (up to
  // 50 frames, one "  <frame>\n" line each, outermost first), then
  // "\nthrown from <file>:<line> <function>():\n". function is the plain __func__ text.
  static std::string formatStackInfo(const char* file, unsigned long line, const char* function);
};

// The text after the last "thrown from" line of an exception text, starting with that line's
// line end; the text itself when it has none. Throws std::out_of_range when no line end
// follows the last "\nthrown from ".
std::string_view stripTrace(std::string_view text);

// Appends "\n  Root cause:\n" and root_cause without the beginning it shares with trace, so
// frames common to both traces are written once.
std::string combineTraces(std::string trace, const std::string& root_cause);

// Terminate handler programs may install with std::set_terminate: prints the exception in
// flight (or that there is none) to the standard error and exits with status 1.
[[noreturn]] void handleUncaughtException() noexcept;

}  // namespace app_utils
