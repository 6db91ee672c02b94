// The message parts of the app_utils::Exception that a call throws, without the location and
// back trace in front of them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "app_utils/exception.h"

namespace vela::testing {

// "" with a test failure when the call does not throw app_utils::Exception.
template <class Call>
std::string error_message(Call&& call) {
  try {
    call();
  } catch (const app_utils::Exception& error) {
    std::string message(app_utils::stripTrace(error.what()));
    // The parts follow the location's last line end and one blank.
    return message.starts_with("\n ") ? message.substr(2) : message;
  }
  ADD_FAILURE() << "no app_utils::Exception thrown";
  return "";
}

}  // namespace vela::testing
