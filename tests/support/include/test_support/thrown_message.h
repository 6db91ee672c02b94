// What the app_utils::Exception a call throws says: its message parts alone, or its whole text
// with the back trace and the throw site; and the message parts of one already caught.
#pragma once

#include <gtest/gtest.h>

#include <source_location>
#include <string>
#include <string_view>

#include "app_utils/exception.h"

namespace vela_test {

// The message parts: the text after the throw-site line, without the blank the message builder
// puts before the first part ("" for an exception without parts).
inline std::string message_of(const app_utils::Exception& error) {
  std::string_view message = app_utils::stripTrace(error.what());
  if (message.starts_with('\n')) {  // the line end of the throw-site line
    message.remove_prefix(1);
  }
  if (message.starts_with(' ')) {
    message.remove_prefix(1);
  }
  return std::string(message);
}

// The message parts of what the call throws. Fails the test, and returns "<nothing thrown>",
// when the call returns (the failure names the caller's line); other exceptions pass through
// and fail it too.
template <class Call>
std::string thrown_message(Call&& call, std::source_location where = std::source_location::current()) {
  try {
    call();
  } catch (const app_utils::Exception& error) {
    return message_of(error);
  }
  ADD_FAILURE_AT(where.file_name(), where.line()) << "no app_utils::Exception thrown";
  return "<nothing thrown>";
}

// The whole what() text, for tests of where the throw site and wrapped errors appear. Fails
// the test, and returns "<nothing thrown>", when the call returns.
template <class Call>
std::string thrown_text(Call&& call, std::source_location where = std::source_location::current()) {
  try {
    call();
  } catch (const app_utils::Exception& error) {
    return error.what();
  }
  ADD_FAILURE_AT(where.file_name(), where.line()) << "no app_utils::Exception thrown";
  return "<nothing thrown>";
}

}  // namespace vela_test
