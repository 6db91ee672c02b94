// The record and enum steps of the module body.
#include "records.h"

#include "record_binding.h"

namespace vela::pybind {

using reflexio::python::wrap_enum_with_pybind;
using reflexio::python::wrap_with_pybind;

// Each call reaches a binder that record_binding.h declares extern, so the registration code
// itself is compiled in the record_<name>.cpp sources.
void bind_simulation_records(pybind11::module_& module) {
  wrap_with_pybind<env_state_t>(module);
  wrap_with_pybind<motor_hw_params_t>(module);
  wrap_with_pybind<initial_state_t>(module);
  wrap_with_pybind<initial_sim_state_t>(module);
}

void bind_connection_type(pybind11::module_& module) {
  // Unlike the other wrapper enums bound here, this one lives in the global namespace; lookup
  // finds it from inside vela::pybind.
  wrap_enum_with_pybind<ConnectionType_wrapper_t::EnumType>(module);
}

void bind_module_enums(pybind11::module_& module) {
  wrap_enum_with_pybind<VelaModel_wrapper_t::EnumType>(module);
  wrap_enum_with_pybind<VelaPacketID_wrapper_t::EnumType>(module);
  wrap_enum_with_pybind<AsyncPacketHandlerVerbosityLevel_wrapper_t::EnumType>(module);
}

void bind_device_records(pybind11::module_& module) {
  wrap_with_pybind<vela_mc_conf_t>(module);
  wrap_with_pybind<feed_state_t>(module);
  wrap_with_pybind<mc_sample_t>(module);
  wrap_with_pybind<mc_sample_spec_t>(module);
}

// Relies on wrap_enum_with_pybind accepting an enum that already has its class, since plain
// pybind11 refuses to register a C++ type twice.
void bind_fault_type(pybind11::module_& module) {
  wrap_enum_with_pybind<FaultType_wrapper_t::EnumType>(module);
}

void bind_fault_records(pybind11::module_& module) { wrap_with_pybind<fault_context_t>(module); }

}  // namespace vela::pybind
