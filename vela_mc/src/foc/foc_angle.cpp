// The rotor angle of the controller: the flux observer, the choice of the angle source with
// its hysteresis, the sensor-angle conversion, the speed estimates and the HFI amplitude.
#include <cmath>

#include "vela_mc/angle_math.h"
#include "vela_mc/encoder_adapter.h"
#include "vela_mc/foc_application.h"
#include "vela_mc/foc_controller.h"
#include "vela_mc/phase_locked_loop.h"
#include "vela_mc/utils_math.h"
#include "vela_mc/vela_mc_conf.h"
#include "foc_internal.h"

namespace vela {
namespace {

using namespace foc_units;
using mode = ControlMode_wrapper_t;
using sensor_mode = sensor_mode_t_wrapper_t;

constexpr float kRadPerSToRpm = 30.0f / utils::kPi;
// The speed by difference counts at most a sixth of a turn per step.
constexpr float kMaxStepAngle = 1.04719758f;

radian_t wrapped(float angle) { return utils::normalized_angle(radian_t(angle)); }

}  // namespace

radian_t encoder_pos_to_e_angle(degree_t angle, float ratio, degree_t offset) {
  return utils::normalized_angle(radian_t(degree_t(angle.value() * ratio - offset.value())));
}

void foc_controller_t::observer_update(microsecond_t dt, weber_t& x1, weber_t& x2,
                                       radian_t* angle) const {
  const vela_mc_conf_t& c = *conf;
  float r = c.motor_phase_r.value();
  if (c.res_temp_comp) {
    const float t = foc::application().temp_motor_filtered().value();
    if (t > -25.0f) r *= 1.0f + 0.00386f * (t - c.res_temp_comp_base_temp.value());
  }
  // Saturation lowers both the inductance and the flux linkage with the current.
  const float current_max = c.phase_current_max.value();
  const float s = current_max > 0.0f
                      ? c.stator_sat_comp * abs_motor_current_filtered.value() / current_max
                      : 0.0f;
  float l = 0.9f * c.motor_phase_l.value() * 1e-3f * (1.0f - s);
  const float psi = c.motor_flux_linkage.value() * (1.0f - s);
  const float i_d = id.value();
  const float i_q = iq.value();
  if (std::fabs(i_d) > 0.1f || std::fabs(i_q) > 0.1f) {
    const float dl = c.motor_phase_lq_ld_diff.value() * 1e-3f;
    l -= dl / 2.0f + dl * i_q * i_q / (i_d * i_d + i_q * i_q);
  }
  const float ia = i_alpha.value();
  const float ib = i_beta.value();
  float a = x1.value();
  float b = x2.value();
  if (c.e_angle_observer_type == e_angle_observer_t_wrapper_t::OBSERVER_LR) {
    const float e1 = a - l * ia;
    const float e2 = b - l * ib;
    float err = psi * psi - (e1 * e1 + e2 * e2);
    if (err > 0.0f) err = 0.0f;  // only an estimate that is too large is pulled in
    const float gamma_half = observer_gain.value() / 2.0f;
    const float h = dt.value() * 1e-6f;
    const float da = v_alpha.value() - r * ia + gamma_half * e1 * err;
    const float db = v_beta.value() - r * ib + gamma_half * e2 * err;
    a += da * h;
    b += db * h;
  }
  // The explicit step of the cubic correction overshoots when gain / 2 x (estimate^2 -
  // linkage^2) x dt exceeds 2, as for a state left far beyond a newly configured, smaller
  // linkage: it then grows without bound into inf and NaN, which no later step leaves. Such
  // a state starts over from the configured linkage.
  if (!std::isfinite(a) || !std::isfinite(b)) {
    a = c.motor_flux_linkage.value();
    b = 0.0f;
  }
  // The state cannot collapse to zero: below half the flux linkage it grows by 10 % a step.
  if (std::sqrt(a * a + b * b) < c.motor_flux_linkage.value() / 2.0f) {
    a *= 1.1f;
    b *= 1.1f;
  }
  x1 = weber_t(a);
  x2 = weber_t(b);
  if (angle != nullptr) *angle = utils::fast_atan2(b - l * ib, a - l * ia);
}

void foc_controller_t::update_phase(microsecond_t dt, bool running) {
  const vela_mc_conf_t& c = *conf;
  const float h = dt.value() * 1e-6f;
  if (!calibration_active) {
    if (running) {
      observer_update(dt, obs_x1, obs_x2, &phase_observer);
      phase_observer = wrapped(phase_observer.value() + e_speed.value() * h / 2.0f);
    } else {
      observer_update(dt, obs_x1, obs_x2, nullptr);
      phase_observer = utils::fast_atan2(obs_x2.value() + obs_x2_prev.value(),
                                         obs_x1.value() + obs_x1_prev.value());
      obs_x1_prev = obs_x1;
      obs_x2_prev = obs_x2;
    }
  }
  phase_prev = phase;

  const auto low_speed_reset = [&] {
    if (std::fabs(e_speed.value()) * kRadPerSToRpm < 1.1f * c.hfi_speed_threshold.value()) {
      hfi_count = 0;
      hfi_flips = 0;
    }
  };
  switch (c.e_angle_sensor_mode) {
    case sensor_mode::SENSORLESS:
      if (openloop_override) {
        phase = openloop_override_phase;
        obs_x1 = obs_x1_init;
        obs_x2 = obs_x2_init;
      } else {
        phase = phase_observer;
      }
      break;
    case sensor_mode::ENCODER:
      phase = select_phase_with_hyst(phase_encoder, e_speed_fast, c.enc_speed_threshold);
      break;
    case sensor_mode::HFI:
      if (running) {
        if (std::fabs(e_speed_fast.value()) * kRadPerSToRpm > c.hfi_speed_threshold.value()) {
          observer_hold_time = microsecond_t(0.0f);
        } else {
          observer_hold_time = observer_hold_time + dt;
        }
        if (observer_hold_time.value() < c.hfi_obs_ovr_sec.value() * 1e6f) {
          hfi_angle = phase_hfi = phase_observer;
          hfi_speed = -e_speed_fast;
        }
        phase = select_phase_with_hyst(hfi_angle, e_speed_fast, c.hfi_speed_threshold);
      } else {
        phase = phase_observer;
        low_speed_reset();
      }
      break;
    case sensor_mode::HFI_START:
      phase = phase_observer;
      if (running) {
        if (openloop_override) {
          hfi_count = 0;
          hfi_flips = 0;
          openloop_wait = microsecond_t(0.0f);
          openloop_time_left = microsecond_t(0.0f);
          openloop_override = false;
        }
      } else {
        low_speed_reset();
      }
      break;
    default:
      break;
  }

  switch (control_mode) {
    case mode::LockBrake:
      phase = radian_t(0.0f);
      break;
    case mode::Openloop:
    case mode::OpenloopDuty:
      // The imposed field turns on from its own previous angle: advanced from the source's
      // angle it would only lead the rotor (or the observer's guess) by one step and never
      // drag the rotor along at the commanded speed.
      phase = wrapped(phase_prev.value() + openloop_mode_speed.value() * h);
      break;
    case mode::OpenloopAngle:
    case mode::OpenloopDutyAngle:
      phase = openloop_mode_phase;
      break;
    default:
      break;
  }
  if (calibration_active) phase = calibration_phase;
  // An angle that is not finite (an open-loop speed beyond the float range) starts over from
  // rest with the open-loop speed: the open-loop modes advance the next angle from this one.
  if (!std::isfinite(phase.value())) {
    phase = radian_t(0.0f);
    openloop_mode_speed = rad_per_s_t(0.0f);
  }
  utils::fast_sincos_better(phase, phase_sin, phase_cos);
}

radian_t foc_controller_t::select_phase_with_hyst(radian_t a, rad_per_s_t w, rpm_t threshold) {
  const float n = std::fabs(w.value()) * kRadPerSToRpm;
  if (using_observer) {
    if (n < threshold.value()) {
      using_observer = false;
      return a;
    }
    return phase_observer;
  }
  if (n > 1.2f * threshold.value()) {
    using_observer = true;
    return phase_observer;
  }
  return a;
}

void foc_controller_t::update_speed_estimates(microsecond_t dt) {
  const vela_mc_conf_t& c = *conf;
  utils::pll_run(phase, units::time::second_t(dt), c.e_speed_obs_kp, c.e_speed_obs_ki, pll_phase,
                 e_speed);
  // A gain beyond the float range takes the observer's phase and speed out of it; they start
  // over from rest, as the loops' states do, so that the next good gain works again.
  foc::rest_if_not_finite(pll_phase);
  foc::rest_if_not_finite(e_speed);
  if (c.e_angle_sensor_mode == sensor_mode::ENCODER) {
    e_speed_raw = rad_per_s_t(foc::application().encoder().get_speed().value() * sensor_e_ratio);
  } else if (dt.value() > 0.0f) {
    float step = utils::angle_difference(phase, phase_last).value();
    utils::truncate_number_abs(step, kMaxStepAngle);
    e_speed_raw = rad_per_s_t(step / (dt.value() * 1e-6f));
  }
  e_speed_fast = rad_per_s_t(foc::low_pass(e_speed_fast.value(), e_speed_raw.value(), 0.01f));
  e_speed_faster = rad_per_s_t(foc::low_pass(e_speed_faster.value(), e_speed_raw.value(), 0.2f));
  foc::rest_if_not_finite(e_speed_fast);
  foc::rest_if_not_finite(e_speed_faster);
  float limited = e_speed.value();
  utils::truncate_number_abs(limited, 3.0f * std::fabs(e_speed_fast.value()));
  e_speed = rad_per_s_t(limited);
  phase_last = phase;
}

volt_t foc_controller_t::calc_hfi_voltage(ampere_t current) const {
  const vela_mc_conf_t& c = *conf;
  float v = is_hfi_estimation_done()
                ? utils::linear_interp(std::fabs(current.value()), -0.01f,
                                       c.phase_current_max.value(), c.hfi_voltage_run.value(),
                                       c.hfi_voltage_max.value())
                : c.hfi_voltage_start.value();
  // The injection fits into the duty-cycle headroom, with a 5 % margin.
  utils::truncate_number_abs(v, (1.0f - std::fabs(output_dutycycle.value())) * v_supply.value() *
                                    foc::kSqrt3Over2 * 0.6666667f * 0.95f);
  return volt_t(v);
}

}  // namespace vela
