// The dimensionless class scalar_t and the implicit conversions of Python numbers into
// scalar_t and dutycycles.
#pragma once

#include <pybind11/pybind11.h>

namespace vela::pybind {

// Registers scalar_t in module, then the implicit conversions of a Python float and of a
// Python int (32-bit) to it, once per process: a second call does nothing, and so does a
// call after a failed one.
void register_scalar_t(pybind11::module_& module);

// Lets a Python float stand for a dutycycles value wherever one is expected (a Python int
// does not). The dutycycles class must be registered; otherwise pybind11 throws
// "implicitly_convertible: Unable to find type units::unit<units::dutycycle_dim::dutycycles_,
// float, units::linear_scale>".
void add_float_to_dutycycles_conversion();

}  // namespace vela::pybind
