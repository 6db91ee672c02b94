// Device names in their fixed form: 32 characters, zero-filled after the name.
#pragma once

#include <pybind11/pybind11.h>

namespace vela::pybind {

// string_to_vela_name(text) and vela_name_to_string(name).
void bind_device_names(pybind11::module_& module);

}  // namespace vela::pybind
