// Internal hooks for the tests of the value classes: instances that only the hub, the client
// and the transport hand out, and the load-time tables.
#pragma once

#include <pybind11/pybind11.h>

namespace vela::pybind {

// Adds its hooks to the submodule _testing, which bind_test_hooks creates.
void bind_value_test_hooks(pybind11::module_& module);

}  // namespace vela::pybind
