// What every source that binds records needs: the record binder, the hook through which it
// registers unit classes, and the record types with their binders instantiated once each, in a
// source of their own (record_<name>.cpp), so that the sources compile in parallel.
#pragma once

#include <pybind11/pybind11.h>

#include "app_utils/link_enums.h"
#include "app_utils/record_enums.h"
#include "app_utils/reflexio_pybind.h"
#include "app_utils/vela_model.h"
#include "app_utils/vela_packet_id.h"
#include "unit_classes.h"
#include "vela_mc/fault_context.h"
#include "vela_mc/feed_state.h"
#include "vela_mc/icmu_calib_configuration.h"
#include "vela_mc/mc_sample.h"
#include "vela_mc/simulation_records.h"
#include "vela_mc/vela_mc_conf.h"

template <class Kind>
void reflexio::python::register_unit_class(pybind11::module_& module) {
  vela::pybind::ensure_unit_class<Kind>(module);
}

// The records with a Python class. Their binder and view publication are instantiated in
// record_<name>.cpp, each in its own source.
#define VELA_PYBIND_RECORDS(X)      \
  X(vela::env_state_t)              \
  X(vela::motor_hw_params_t)        \
  X(vela::initial_state_t)          \
  X(vela::initial_sim_state_t)      \
  X(vela::vela_mc_conf_t)           \
  X(vela::icmu_calib_configuration) \
  X(vela::feed_state_t)             \
  X(vela::mc_sample_t)              \
  X(vela::mc_sample_spec_t)         \
  X(vela::fault_context_t)

// PREFIX is extern for the declarations, empty for the instantiations.
#define VELA_PYBIND_RECORD_TEMPLATES(PREFIX, R)                                    \
  PREFIX template void reflexio::python::wrap_with_pybind<R>(pybind11::module_&); \
  PREFIX template pybind11::object reflexio::python::publish_view<R>(               \
      reflexio::reflexio_fat_view<R>&&);

#define VELA_PYBIND_DECLARE_RECORD_TEMPLATES(R) VELA_PYBIND_RECORD_TEMPLATES(extern, R)
VELA_PYBIND_RECORDS(VELA_PYBIND_DECLARE_RECORD_TEMPLATES)
#undef VELA_PYBIND_DECLARE_RECORD_TEMPLATES

// Instantiated in record_enums.cpp.
#define VELA_PYBIND_WRAPPER_ENUMS(X)                                                              \
  X(vela::DeprecatedT_wrapper_t::EnumType)                                                        \
  X(vela::sensor_mode_t_wrapper_t::EnumType)                                                      \
  X(vela::dq_decoupling_mode_t_wrapper_t::EnumType)                                               \
  X(vela::sensor_port_mode_wrapper_t::EnumType)                                                   \
  X(vela::mc_hfi_style_wrapper_t::EnumType)                                                       \
  X(vela::MTPA_mode_wrapper_t::EnumType)                                                          \
  X(vela::e_angle_observer_t_wrapper_t::EnumType)                                                 \
  X(CAN_Baudrate_wrapper_t::EnumType)                                                             \
  X(vela::hfi_sample_t_wrapper_t::EnumType)                                                       \
  X(vela::ControlMode_wrapper_t::EnumType)                                                        \
  X(vela::FaultType_wrapper_t::EnumType)                                                          \
  X(vela::SamplingMode_wrapper_t::EnumType)                                                       \
  X(vela::SampleSendMode_wrapper_t::EnumType)                                                     \
  X(ConnectionType_wrapper_t::EnumType)                                                           \
  X(vela::VelaModel_wrapper_t::EnumType)                                                          \
  X(vela::VelaPacketID_wrapper_t::EnumType)                                                       \
  X(vela::AsyncPacketHandlerVerbosityLevel_wrapper_t::EnumType)

#define VELA_PYBIND_DECLARE_ENUM_BINDER(E) \
  extern template void reflexio::python::wrap_enum_with_pybind<E>(pybind11::module_&);
VELA_PYBIND_WRAPPER_ENUMS(VELA_PYBIND_DECLARE_ENUM_BINDER)
#undef VELA_PYBIND_DECLARE_ENUM_BINDER
