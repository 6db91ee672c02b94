// The mock serial ports from Python, in the module's registration order: the functions that
// register and remove mock devices, and the MockDeviceHandle class with the look-ups that
// return it.
#pragma once

#include <pybind11/pybind11.h>

namespace vela::pybind {

// Hands the device simulations' factories to the mock-port registry, so that registering a
// specification builds real simulations. Once, before anything is registered.
void install_mock_device_factories();

// register_mock_device, mock_group_syntax, mock_group_example, unregister_mock_device,
// is_mock_port, clear_mock_devices, mock_device_state, list_mock_ports. ConnectionType must be
// registered first (a keyword default is one of its values).
void bind_mock_device_functions(pybind11::module_& module);

// MockDeviceHandle, mock_device_registry, get_mock_device, get_mock_actuator.
void bind_mock_device_handle(pybind11::module_& module);

}  // namespace vela::pybind
