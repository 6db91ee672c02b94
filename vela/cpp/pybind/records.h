// The steps of the module body that register the record classes and the wrapper enums; each
// step registers what its Part of the registration order names, and the classes of the
// members' types on first use.
#pragma once

#include <pybind11/pybind11.h>

namespace vela::pybind {

// env_state_t, motor_hw_params_t, initial_state_t, initial_sim_state_t.
void bind_simulation_records(pybind11::module_& module);

// ConnectionType.
void bind_connection_type(pybind11::module_& module);

// VelaModel, VelaPacketID, AsyncPacketHandlerVerbosityLevel.
void bind_module_enums(pybind11::module_& module);

// vela_mc_conf_t (with icmu_calib_configuration), feed_state_t, mc_sample_t, mc_sample_spec_t.
void bind_device_records(pybind11::module_& module);

// FaultType: registered already by the fault member of feed_state_t, so this finds it.
void bind_fault_type(pybind11::module_& module);

// fault_context_t.
void bind_fault_records(pybind11::module_& module);

}  // namespace vela::pybind
