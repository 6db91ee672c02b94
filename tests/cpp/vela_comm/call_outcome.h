// What a transport call gave, as one text to compare.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "app_utils/exception.h"
#include "test_support/thrown_message.h"

namespace vela::testing {

// The text of what the call raised, else the size of what it returned (0: it gave up quietly).
inline std::string outcome_of(const std::function<std::vector<std::byte>()>& call) {
  try {
    return "returned " + std::to_string(call().size()) + " bytes";
  } catch (const app_utils::Exception& error) {
    return vela_test::message_of(error);
  }
}

}  // namespace vela::testing
