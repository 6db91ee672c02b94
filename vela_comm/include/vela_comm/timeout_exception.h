// The error of a reply wait that ran out of time. It has a type of its own so that callers,
// and Python (where it becomes TimeoutException, a TimeoutError), can tell a time-out from
// every other failure of an exchange.
#pragma once

#include "app_utils/exception.h"

namespace vela {

// Adds nothing to app_utils::Exception but its type; thrown with the stack info first:
//   throw vela::TimeoutException(APP_UTILS_STACK_INFO(), "timed out waiting for", reply_id);
class TimeoutException : public app_utils::Exception {
 public:
  using app_utils::Exception::Exception;
};

}  // namespace vela
