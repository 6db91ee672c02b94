// The actuator client from Python: VelaClientCpp.
#pragma once

#include <pybind11/pybind11.h>

namespace vela::pybind {

// VelaClientCpp. After VelaSerialHub, the records, the unit classes, FaultType, BootKey and
// the two future classes, which its methods name.
void bind_client(pybind11::module_& module);

}  // namespace vela::pybind
