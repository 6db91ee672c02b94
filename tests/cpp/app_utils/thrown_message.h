// Test helper: the message parts of the app_utils::Exception a call throws.
#pragma once

#include <string>

#include "app_utils/exception.h"

namespace app_utils::testing {

// The text after the throw-site line, without the blank the message builder puts before the
// first part; "<nothing thrown>" when the call returns.
template <typename Call>
std::string thrownMessage(Call&& call) {
  try {
    call();
  } catch (const Exception& error) {
    std::string_view message = stripTrace(error.what());
    message.remove_prefix(1);  // the line end of the throw-site line
    if (message.starts_with(' ')) {
      message.remove_prefix(1);
    }
    return std::string(message);
  }
  return "<nothing thrown>";
}

}  // namespace app_utils::testing
