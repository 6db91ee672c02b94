// Per-model defaults: each product model's motor, gearing, encoder placement, current ceiling
// and power limits, and the hardware parameters and configuration derived from them. The
// gateway model has no motor: every operation that needs one throws app_utils::Exception
// "Unknown motor type for" and the model's name, before changing anything.
#pragma once

#include <string_view>

#include "app_utils/vela_model.h"
#include "vela_mc/hwconf/motor_profiles.h"
#include "vela_mc/simulation_records.h"
#include "vela_mc/vela_mc_conf.h"

namespace vela {

using VelaModel = VelaModel_wrapper_t::EnumType;

// How far apart the d- and q-axis inductances of the default hardware lie, as a fraction of
// the data sheet's inductance.
inline constexpr float default_saliency_fraction = 0.2f;

MotorType get_motor_for_vela_type(VelaModel model);

// The model's motor data (saliency 0.2), gear ratio and encoder placement; other members keep
// their values.
void set_defaults(motor_hw_params_t& hw, VelaModel model);
// Declared defaults, then set_defaults for the model.
motor_hw_params_t get_defaults(VelaModel model);

// Configuration members that follow from the hardware: encoder placement, gearing, phase
// order, pole pairs (low 8 bits), dead time, the motor constants, and current-loop gains for a
// bandwidth of 1000 per second.
void set_defaults_from_hw(vela_mc_conf_t& conf, const motor_hw_params_t& hw);

// Fills the model-dependent members: power limits, the members from the model's hardware, and
// current limits from the motor's rated and peak currents under the model's current cap. A
// non-empty name becomes vela_name; one longer than 32 characters throws "string size must be
// smaller than" 32 after the other members have been set. Other members keep their values.
void set_defaults(vela_mc_conf_t& conf, VelaModel model, std::string_view name);
// Declared defaults, then set_defaults for the model and name.
vela_mc_conf_t get_default_configuration(VelaModel model, std::string_view name);

// Phase and supply current limits and the fault threshold at the motor's peak current.
void set_peak_limits(vela_mc_conf_t& conf, VelaModel model);

// Three log lines at the current log indentation: the mean phase inductance, the phase time
// constant L/R and the dead time the power stage enforces.
void print_time_characteristics(const motor_hw_params_t& hw);
// For each model with a motor, in model order: a line "<model> (<motor>):" and the three lines
// of its default hardware.
void print_time_characteristics();

}  // namespace vela
