// A thread that pthread_exit or a cancellation ends (as the Python interpreter ends a thread
// that wants its lock while it finalises) unwinds with a forced unwind. A handler that catches
// everything must let it pass, or the process aborts ("exception not rethrown"). It carries no
// exception object, so current_exception() is empty for it, and it cannot be held for later.
#pragma once

#include <exception>

namespace app_utils {

// First thing in a `catch (...)` handler: rethrows the exception being handled when it has no
// object, a forced unwind.
inline void pass_forced_unwind() {
  if (!std::current_exception()) {
    throw;
  }
}

}  // namespace app_utils
