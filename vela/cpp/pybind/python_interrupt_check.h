// Lets Ctrl-C end a file call that waits without the interpreter lock, as it ends Python's own
// file writes.
#pragma once

#include "app_utils/file_operations.h"

namespace vela::pybind {

// Takes the interpreter lock back for a moment and runs the Python handlers of the signals that
// arrived; the error one of them raises (KeyboardInterrupt) is thrown, to reach the caller.
// Does nothing once the interpreter is ending.
app_utils::InterruptCheck python_interrupt_check();

}  // namespace vela::pybind
