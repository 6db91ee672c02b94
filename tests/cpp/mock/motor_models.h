// Test support for the motor model: the motors of the kit's product models, a model built on
// one of them, and a drive that turns with the rotor as a field-oriented controller would.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "mock/vela_mc/motor_model.h"

namespace motor_test {

// The hardware parameters the firmware's per-model defaults give each product model
// (data-sheet motors FX40, FX70, FX120; d- and q-inductance 10 % below and above the
// data-sheet value; inertia five times the data-sheet rotor inertia); every other member
// keeps its declared default.
struct default_model_t {
  std::string_view name;
  float gear_ratio;
  bool encoder_on_rotor;
  bool encoder_flipped;
  float inertia_g_cm2;
  unsigned pole_pairs;
  float res_mohm;
  float ld_uh;
  float lq_uh;
  float flux_linkage_mwb;
};

inline constexpr default_model_t kDefaultModels[] = {
    {"VELA_K_110", 1.0f, true, false, 114.05f, 7, 710.0f, 675.0f, 825.0f, 8.204299f},
    {"VELA_T_110", -8.0f, false, true, 114.05f, 7, 710.0f, 675.0f, 825.0f, 8.204299f},
    {"VELA_T_220", -8.0f, false, true, 883.4f, 7, 140.0f, 444.735f, 543.565f, 10.501503f},
    {"VELA_K_330", 1.0f, true, false, 1077.55f, 14, 63.0f, 165.015f, 201.685f, 3.899073f},
    {"DEV_K9", -9.0f, true, false, 883.4f, 7, 140.0f, 444.735f, 543.565f, 10.501503f},
};

inline const default_model_t& default_model(std::string_view name) {
  return *std::find_if(std::begin(kDefaultModels), std::end(kDefaultModels),
                       [&](const default_model_t& m) { return m.name == name; });
}

inline vela::motor_hw_params_t hardware_of(const default_model_t& m) {
  vela::motor_hw_params_t hw;
  hw.gear_ratio = m.gear_ratio;
  hw.encoder_on_rotor = m.encoder_on_rotor;
  hw.encoder_flipped = m.encoder_flipped;
  hw.inertia = units::mechanics::gram_cm2_t(m.inertia_g_cm2);
  hw.pole_pairs = m.pole_pairs;
  hw.res = units::impedance::milliohm_t(m.res_mohm);
  hw.ld = units::inductance::microhenry_t(m.ld_uh);
  hw.lq = units::inductance::microhenry_t(m.lq_uh);
  hw.flux_linkage = units::magnetic_flux::milliweber_t(m.flux_linkage_mwb);
  return hw;
}

// A model of the given motor in the given environment, at rest at 0 degrees and 25 degC.
inline vela::motor_model_t make_model(const default_model_t& m,
                                      const vela::env_state_t& env = {}) {
  vela::motor_model_t model;
  model.init(hardware_of(m), vela::initial_state_t{}, env);
  return model;
}

// One PWM period at 30 kHz.
inline constexpr units::time::microsecond_t kPwmPeriod30kHz{1e6f / 30000.0f};

// The largest voltage the bridge applies in every direction: the circle inside the hexagon
// of space-vector modulation.
inline float full_duty_voltage(const vela::motor_model_t& model) {
  return model.v_bus.value() / std::sqrt(3.0f);
}

// Duties U, V, W (motor order) that apply (alpha, beta) volts with the common mode centred
// between the rails, as space-vector modulation does.
inline std::array<float, 3> duties_for(const vela::motor_model_t& model, float alpha,
                                       float beta) {
  const float bus = model.v_bus.value();
  const std::array<float, 3> v = {alpha, 0.8660254f * beta - 0.5f * alpha,
                                  -0.5f * alpha - 0.8660254f * beta};
  const auto [low, high] = std::minmax_element(v.begin(), v.end());
  const float centre = 0.5f * (*low + *high);
  return {0.5f + (v[0] - centre) / bus, 0.5f + (v[1] - centre) / bus,
          0.5f + (v[2] - centre) / bus};
}

// Sets the duties for (vd, vq) at the present rotor angle, as the model's step takes the
// applied voltage into the rotor frame, then runs the interval (timer counting up).
inline void step_turning_with_rotor(vela::motor_model_t& model, float vd, float vq,
                                    units::time::microsecond_t dt) {
  const float angle = model.e_angle.value();
  const float c = std::cos(angle);
  const float s = std::sin(angle);
  model.duty = duties_for(model, vd * c - vq * s, vd * s + vq * c);
  model.run_motor_simulation(dt, false);
}

}  // namespace motor_test
