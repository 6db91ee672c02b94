// The module body: registers everything Python sees, in a fixed order.
#pragma once

#include <pybind11/pybind11.h>

namespace vela {

void pybind11_init__vela_pybind(pybind11::module_& module);

}  // namespace vela
