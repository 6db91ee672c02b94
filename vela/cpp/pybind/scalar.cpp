// scalar_t, the dimensionless unit value in Python, and the implicit number conversions.
#include "scalar.h"

#include "unit_class_binding.h"

namespace vela::pybind {
namespace {

// Read and written only during import, under the interpreter lock.
bool scalar_t_registered = false;

}  // namespace

void register_scalar_t(pybind11::module_& module) {
  if (scalar_t_registered) {
    return;
  }
  // Set first: pybind11 would refuse a second class for the type after a partial failure.
  scalar_t_registered = true;
  detail::bind_value_class<units::dimensionless_unit>(module, "scalar_t");
  // In this order: a float is tried before an int.
  pybind11::implicitly_convertible<float, units::scalar_t>();
  pybind11::implicitly_convertible<int, units::scalar_t>();
}

void add_float_to_dutycycles_conversion() {
  pybind11::implicitly_convertible<float, units::dutycycle_dim::dutycycle_t>();
}

}  // namespace vela::pybind
