// Internal hooks for the tests of a hub on a device played on a pseudo-terminal: a clock that
// the test moves by hand, put in place of the hub's wall clock, and the hub's send counts; and
// the hub's real-time floor, for tests on a held simulation.
#pragma once

#include <pybind11/pybind11.h>

namespace vela::pybind {

// Adds its hooks to the submodule _testing, which bind_test_hooks creates. After VelaSerialHub.
void bind_clock_test_hooks(pybind11::module_& module);

}  // namespace vela::pybind
