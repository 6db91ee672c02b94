// Python's signal handlers, run from a file call's wait.
#include "python_interrupt_check.h"

#include <pybind11/pybind11.h>

#include "interpreter_gate.h"

namespace vela::pybind {

app_utils::InterruptCheck python_interrupt_check() {
  return [] {
    const InterpreterEntry entry;
    if (entry && PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
  };
}

}  // namespace vela::pybind
