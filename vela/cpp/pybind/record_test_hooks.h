// Internal hooks for the tests of the record classes: record views come only from the system
// (state pulls), so the tests make their own.
#pragma once

#include <pybind11/pybind11.h>

namespace vela::pybind {

// Adds record_view(record, mask) to the submodule _testing, which bind_test_hooks creates.
void bind_record_test_hooks(pybind11::module_& module);

}  // namespace vela::pybind
