// The product models' profiles and the defaults derived from them.
#include "vela_mc/hwconf/vela_profiles.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "app_utils/block_indent.h"
#include "app_utils/exception.h"
#include "app_utils/make_string.h"
#include "vela_mc/fixed_size_string.h"

namespace vela {
namespace {

using units::current::ampere_t;
using units::power::watt_t;

// Turns a product model into configuration defaults. A table row names the motor and adds gearing,
// encoder and limit data; set_motor_defaults() supplies the motor's electrical values,
// set_defaults_from_hw() carries both into the configuration and computes the loop gains, and
// set_defaults() then derives the current limits. Looking up a model without a row throws. The
// set_ functions fill the caller's structure in place, so fields that no step writes keep their
// contents.
struct vela_profile_t {
  VelaModel model;
  MotorType motor;
  float gear_ratio;
  bool encoder_on_rotor;
  bool encoder_flipped;
  // The power stage's current ceiling, below the motor's own limits on every model.
  ampere_t current_cap;
  // Motor and regeneration power limit; none leaves the configuration's.
  std::optional<watt_t> power_limit;
};

// In model order; the gateway has no entry.
constexpr vela_profile_t profiles[] = {
    {VelaModel_wrapper_t::VELA_K_110, MotorType_wrapper_t::FX40, 1.0f, true, false, ampere_t(8.0f), std::nullopt},
    {VelaModel_wrapper_t::VELA_T_110, MotorType_wrapper_t::FX40, -8.0f, false, true, ampere_t(8.0f), watt_t(125.0f)},
    {VelaModel_wrapper_t::VELA_T_220, MotorType_wrapper_t::FX70, -8.0f, false, true, ampere_t(8.0f), watt_t(250.0f)},
    {VelaModel_wrapper_t::VELA_K_330, MotorType_wrapper_t::FX120, 1.0f, true, false, ampere_t(16.0f), watt_t(450.0f)},
    {VelaModel_wrapper_t::DEV_K9, MotorType_wrapper_t::FX70, -9.0f, true, false, ampere_t(8.0f), std::nullopt},
};

// The model's profile; throws for a model without a motor.
const vela_profile_t& profile_of(VelaModel model) {
  // Called for its exception alone: once it returns, a row for the model exists, so the find_if
  // below cannot yield the end pointer.
  get_motor_for_vela_type(model);
  return *std::find_if(std::begin(profiles), std::end(profiles),
                       [model](const vela_profile_t& profile) { return profile.model == model; });
}

// a when below the cap, else the cap.
ampere_t capped(ampere_t a, ampere_t cap) { return a < cap ? a : cap; }

ampere_t floor_amperes(ampere_t a) { return ampere_t(std::floor(a.value())); }

// The dead time the STDrive gate driver enforces whatever the firmware sets.
constexpr units::time::nanosecond_t enforced_dead_time(566.3027f);

}  // namespace

MotorType get_motor_for_vela_type(VelaModel model) {
  for (const vela_profile_t& profile : profiles) {
    if (profile.model == model) {
      return profile.motor;
    }
  }
  THROW_APP_EXCEPTION("Unknown motor type for", model);
}

// Fields that neither the motor step nor the three assignments write, such as dead_time, stay as
// the caller had them.
void set_defaults(motor_hw_params_t& hw, VelaModel model) {
  const vela_profile_t& profile = profile_of(model);
  set_motor_defaults(profile.motor, hw, default_saliency_fraction);
  hw.gear_ratio = profile.gear_ratio;
  hw.encoder_on_rotor = profile.encoder_on_rotor;
  hw.encoder_flipped = profile.encoder_flipped;
}

motor_hw_params_t get_defaults(VelaModel model) {
  motor_hw_params_t hw{};
  set_defaults(hw, model);
  return hw;
}

void set_defaults_from_hw(vela_mc_conf_t& conf, const motor_hw_params_t& hw) {
  conf.encoder_flipped = hw.encoder_flipped;
  conf.gear_ratio = hw.gear_ratio;
  conf.encoder_on_rotor = hw.encoder_on_rotor ? 1.0f : 0.0f;
  conf.swap_motor_phases = !hw.direct_rotation;
  conf.encoder_e_offset = hw.encoder_e_offset;
  conf.pole_pairs = static_cast<std::uint8_t>(hw.pole_pairs);
  conf.pwm_deadtime = hw.dead_time;

  conf.motor_phase_r = hw.res;
  conf.motor_phase_l = (hw.ld + hw.lq) / 2;
  conf.motor_phase_lq_ld_diff = hw.lq - hw.ld;
  conf.motor_flux_linkage = hw.flux_linkage;

  // Current-loop gains for a bandwidth of 1000 rad/s: kp = L * bandwidth, ki = R * bandwidth.
  constexpr float bandwidth = 1000.0f;
  // Going through henry_t makes the gain come out in ohms whatever prefix the field uses: 494.15
  // uH times 1000 rad/s gives 0.49415 ohm.
  conf.current_kp = units::impedance::ohm_t(units::inductance::henry_t(conf.motor_phase_l).value() * bandwidth);
  conf.current_ki = units::observer::ohm_per_second_t(conf.motor_phase_r.value() * bandwidth);
}

void set_defaults(vela_mc_conf_t& conf, VelaModel model, std::string_view name) {
  const vela_profile_t& profile = profile_of(model);
  if (profile.power_limit) {
    conf.max_motor_power = *profile.power_limit;
    conf.max_regen_power = *profile.power_limit;
  }
  // The hardware values come from a fresh set, so a dead time, encoder offset or phase order
  // already in conf is overwritten.
  set_defaults_from_hw(conf, get_defaults(model));

  const motor_specs_t& specs = get_motor_specs(profile.motor);
  const ampere_t cap = profile.current_cap;
  // The fault threshold rounded down to 0.1 A.
  conf.phase_current_fault = ampere_t(std::floor(10.0f * capped(specs.peak_current, cap).value()) / 10.0f);
  // Midpoint of rated and peak current, capped and cut to whole amperes. For VELA_K_110 the
  // midpoint of 5.3 A and 15.25 A is 10.275 A, which the cap reduces to 8 A.
  const ampere_t halfway = floor_amperes(capped((specs.peak_current + specs.rated_current) / 2, cap));
  const ampere_t fault_margin = conf.phase_current_fault * 0.85f;
  // Keeps the working limit at or below 85 % of the fault threshold, leaving headroom before a
  // fault: with the threshold and halfway both at 8 A, 6.8 A wins.
  conf.phase_current_max = fault_margin < halfway ? fault_margin : halfway;
  conf.phase_current_min = -conf.phase_current_max;
  const ampere_t rated = floor_amperes(capped(specs.rated_current, cap));
  // The supply limit follows the rated current and takes no 0.85 margin: VELA_K_110 gets 5 A, the
  // smaller of 8 A and 5.3 A rounded down.
  conf.supply_current_max = halfway < rated ? halfway : rated;
  conf.supply_current_min = -conf.supply_current_max;

  // An empty name keeps whatever conf.vela_name holds.
  if (!name.empty()) {
    fixed_size_string<32> vela_name;
    vela_name.assign(name);
    conf.vela_name = vela_name.chars;
  }
}

vela_mc_conf_t get_default_configuration(VelaModel model, std::string_view name) {
  vela_mc_conf_t conf{};
  set_defaults(conf, model, name);
  return conf;
}

// Takes the motor's peak without current_cap or the fault margin: VELA_K_110 gets 15.25 A for
// fault and maximum alike. It has to run after set_defaults(), which would overwrite these five
// fields.
void set_peak_limits(vela_mc_conf_t& conf, VelaModel model) {
  const ampere_t peak = get_motor_specs(get_motor_for_vela_type(model)).peak_current;
  conf.phase_current_fault = peak;
  conf.phase_current_max = peak;
  conf.supply_current_max = peak;
  conf.phase_current_min = -peak;
  conf.supply_current_min = -peak;
}

void print_time_characteristics(const motor_hw_params_t& hw) {
  const units::inductance::microhenry_t inductance = (hw.ld + hw.lq) / 2;
  // Henries over ohms gives seconds; the FX40 values of 750 uH and 0.71 ohm give about 1.06 ms.
  const units::time::second_t time_constant(units::inductance::henry_t(inductance).value() /
                                            units::impedance::ohm_t(hw.res).value());
  app_utils::BlockIndent(app_utils::make_string("motor L:", inductance));
  app_utils::BlockIndent(
      app_utils::make_string("motor phase time-constant (L/R):", units::time::nanosecond_t(time_constant)));
  app_utils::BlockIndent(app_utils::make_string("Dead time: (STDrive-enforced)", enforced_dead_time));
}

void print_time_characteristics() {
  for (const vela_profile_t& profile : profiles) {
    app_utils::BlockIndent(app_utils::make_string(profile.model, "(", profile.motor, "):"));
    print_time_characteristics(get_defaults(profile.model));
  }
}

}  // namespace vela
