// Internal hooks for the module's own tests: they reach native behaviour that no public
// call exposes on its own yet.
#pragma once

#include <pybind11/pybind11.h>

namespace vela::pybind {

// Adds the submodule _testing, which is not part of the module's API.
void bind_test_hooks(pybind11::module_& module);

}  // namespace vela::pybind
