// The location text of throw sites and the helpers that cut, combine and report exception
// texts (see exception.h).
#include "app_utils/exception.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <sstream>

#include "app_utils/back_trace.h"
#include "app_utils/string_utils.h"

namespace app_utils {

namespace {
constexpr std::size_t max_trace_frames = 50;
// formatStackInfo writes this marker and stripTrace searches for it, so both must share one text.
// Its leading newline ties a match to the start of a line.
constexpr std::string_view thrown_from = "\nthrown from ";

// A null text fails the stream, so the location text ends where it stood.
void writeText(std::ostream& out, const char* text) {
  if (text == nullptr) {
    out.setstate(std::ios::badbit);
  } else {
    out << text;
  }
}
}  // namespace

std::string Exception::formatStackInfo(const char* file, unsigned long line, const char* function) {
  std::ostringstream out;
  for (const std::string& frame : getBackTrace(max_trace_frames)) {
    // This function is itself on the captured stack; its own frame would tell the reader nothing
    // about the throw.
    if (!strutils::contains(frame, "formatStackInfo")) {
      out << "  " << frame << '\n';
    }
  }
  out << thrown_from;
  writeText(out, file);
  out << ':' << line << ' ';
  writeText(out, function);
  out << "():\n";
  return std::move(out).str();
}

std::string_view stripTrace(std::string_view text) {
  const std::size_t at = text.rfind(thrown_from);
  if (at == std::string_view::npos) {
    return text;
  }
  // The search starts one past the marker's own newline and so finds the one ending the location
  // line. The result keeps that newline: "...thrown from a.cpp:12 f():\nbad" gives "\nbad".
  return text.substr(text.find('\n', at + 1));
}

std::string combineTraces(std::string trace, const std::string& root_cause) {
  const auto common_end =
      std::mismatch(trace.begin(), trace.end(), root_cause.begin(), root_cause.end()).second;
  const auto common_length = static_cast<std::size_t>(common_end - root_cause.begin());
  trace += "\n  Root cause:\n";
  trace.append(root_cause, common_length);
  return trace;
}

void handleUncaughtException() noexcept {
  if (std::current_exception()) {
    try {
      // Rethrowing is how the handler learns the type behind the exception pointer, since only a
      // std::exception has a what() to print.
      std::rethrow_exception(std::current_exception());
    } catch (const std::exception& error) {
      std::cerr << "Uncaught exception:\n" << std::flush << error.what() << std::endl << std::endl;
    } catch (...) {
      std::fputs("Terminated due to unknown exception \n", stderr);
    }
  } else {
    std::fputs("Terminated due to unknown reason :(\n", stderr);
  }
  // Unlike std::abort, this runs atexit handlers and static destructors, and the process ends with
  // status 1.
  std::exit(1);
}

}  // namespace app_utils
