// The inner current loop: HFI decision, rotor-frame currents, PI control per axis with
// decoupling, voltage limits with anti-windup, modulation and the PWM compare values.
#include <cmath>

#include "vela_mc/angle_math.h"
#include "vela_mc/foc_application.h"
#include "vela_mc/foc_controller.h"
#include "vela_mc/utils_math.h"
#include "vela_mc/vela_mc_conf.h"
#include "foc_internal.h"

namespace vela {
namespace {

using namespace foc_units;
using mode = ControlMode_wrapper_t;
using sensor_mode = sensor_mode_t_wrapper_t;
using decoupling = dq_decoupling_mode_t_wrapper_t;

}  // namespace

void foc_controller_t::control_current(microsecond_t dt) {
  const vela_mc_conf_t& c = *conf;
  const float w_f = e_speed_fast.value();
  const float n_f = std::fabs(w_f) * 30.0f / utils::kPi;

  // 1. Is high-frequency injection applied in this step?
  bool h = false;
  if (control_mode == mode::TrackHFI) {
    iq_target = ampere_t(0.0f);
    h = true;
  } else if (track_hfi || c.e_angle_sensor_mode == sensor_mode::HFI ||
             (c.e_angle_sensor_mode == sensor_mode::HFI_START &&
              control_mode != mode::ActiveBrake &&
              std::fabs(iq_target.value()) > c.cc_min_current.value())) {
    if (!calibration_active) {
      const float threshold = c.hfi_speed_threshold.value() * (hfi_active ? 1.8f : 1.5f);
      h = threshold > n_f;
    }
    if (h && !is_hfi_estimation_done()) {
      // No torque while the start estimate is made (except with a sensor to hold the angle).
      if (c.e_angle_sensor_mode != sensor_mode::ENCODER) iq_target = ampere_t(0.0f);
    } else if (c.e_angle_sensor_mode == sensor_mode::HFI_START) {
      h = false;
    }
  }
  hfi_active = h;

  // 2. Modulation limit.
  float m = std::fabs(max_modulation);
  utils::truncate_number(m, 0.0f, c.dutycycle_max.value());

  // 3. Rotor-frame currents.
  id = ampere_t(phase_cos * i_alpha.value() + phase_sin * i_beta.value());
  iq = ampere_t(phase_cos * i_beta.value() - phase_sin * i_alpha.value());
  id_filter = ampere_t(foc::low_pass(id_filter.value(), id.value(), c.current_filter_constant));
  iq_filter = ampere_t(foc::low_pass(iq_filter.value(), iq.value(), c.current_filter_constant));
  // A filter constant beyond the float range makes them inf, then NaN for good.
  foc::rest_if_not_finite(id_filter);
  foc::rest_if_not_finite(iq_filter);

  // 4. D-axis gain scale near full modulation.
  float g = 1.0f;
  if (c.d_gain_scale_start < 0.99f) {
    const float r = m < 0.01f ? 1.0f : std::fabs(output_dutycycle.value() / m);
    if (r > c.d_gain_scale_start) {
      g = std::fmax(c.d_gain_scale_max_mod,
                    utils::linear_interp(r, c.d_gain_scale_start, 1.0f, 1.0f,
                                         c.d_gain_scale_max_mod));
    }
  }

  // 5. Voltage command.
  float v_d = 0.0f;
  float v_q = 0.0f;
  if (control_mode != mode::TrackHFI) {
    const float e_d = id_target.value() - id.value();
    const float e_q = iq_target.value() - iq.value();
    const float kp = c.current_kp.value();
    v_d = vd_int.value() + e_d * kp * g;
    v_q = vq_int.value() + e_q * kp;
    float ki = c.current_ki.value();
    if (c.res_temp_comp) {
      const float t = foc::application().temp_motor_filtered().value();
      if (t > -5.0f) ki *= 1.0f + 0.00386f * (t - c.res_temp_comp_base_temp.value());
    }
    const float h_s = dt.value() * 1e-6f;
    vd_int = volt_t(vd_int.value() + e_d * ki * g * h_s);
    vq_int = volt_t(vq_int.value() + e_q * ki * h_s);
    if (control_mode <= mode::ActiveBrake) {
      const bool cross = c.dq_decoupling == decoupling::CROSS ||
                         c.dq_decoupling == decoupling::CROSS_BEMF;
      const bool bemf = c.dq_decoupling == decoupling::BEMF ||
                        c.dq_decoupling == decoupling::CROSS_BEMF;
      if (cross) {
        v_d -= 1.5f * w_f * lq.value() * 1e-6f * iq_filter.value();
        v_q += 1.5f * w_f * ld.value() * 1e-6f * id_filter.value();
      }
      if (bemf) v_q += w_f * c.motor_flux_linkage.value();
    }
  }

  // 6. Voltage limits; the clipped amount leaves the integrators (anti-windup).
  const float supply = v_supply.value();
  const float v_max = foc::kOneOverSqrt3 * m * supply;
  float clipped = v_d;
  utils::truncate_number_abs(clipped, v_max);
  vd_int = volt_t(vd_int.value() + (clipped - v_d));
  v_d = clipped;
  clipped = v_q;
  utils::truncate_number_abs(clipped, std::sqrt(std::fmax(v_max * v_max - v_d * v_d, 0.0f)));
  vq_int = volt_t(vq_int.value() + (clipped - v_q));
  v_q = clipped;
  utils::saturate_vector_2d(v_d, v_q, v_max);
  // A command that is not finite (from a gain or a modulation limit) applies no voltage, and the
  // integrators start over: every filter after them would keep its NaN for good.
  if (!std::isfinite(v_d) || !std::isfinite(v_q)) {
    v_d = 0.0f;
    v_q = 0.0f;
    vd_int = volt_t(0.0f);
    vq_int = volt_t(0.0f);
  }

  // 7, 8. Modulation in the stationary frame.
  vd_applied = volt_t(v_d);
  vq_applied = volt_t(v_q);
  mod_d = v_d * 1.5f / foc::divisor_supply(supply);
  mod_q = v_q * 1.5f / foc::divisor_supply(supply);
  mod_alpha = phase_cos * mod_d - phase_sin * mod_q;
  mod_beta = phase_sin * mod_d + phase_cos * mod_q;

  // 9. The reported rotor-frame voltage is the reconstructed one.
  update_valpha_vbeta(mod_alpha, mod_beta);
  vd = volt_t(phase_cos * v_alpha.value() + phase_sin * v_beta.value());
  vq = volt_t(phase_cos * v_beta.value() - phase_sin * v_alpha.value());

  // 10. Injection, or a fresh start estimate for the next use. In both HFI sensor modes a done
  // estimate stays done while the motor runs; it starts over at standstill (idle_step,
  // update_phase) and when the open-loop start steps in. The start mode injects only until it
  // is done: clearing it would bring back the injection, and zero torque, at the next step. The
  // HFI mode rests its injection above the speed threshold, where the observer holds the angle:
  // clearing it there would hold the torque at zero for a new start estimate each time the
  // motor slows back into the injection's range, or the speed estimate jumps out of it. While
  // the injection rests its angle follows the angle in use, so that it resumes on the right side
  // of its 180-degree ambiguity.
  if (h) {
    apply_hfi_modulation(dt, mod_alpha, mod_beta);
  } else if ((c.e_angle_sensor_mode == sensor_mode::HFI_START ||
              c.e_angle_sensor_mode == sensor_mode::HFI) &&
             is_hfi_estimation_done()) {
    reset_hfi_cycle();
    hfi_angle = phase;
    phase_hfi = phase;
  } else {
    reset_hfi_tracking();
  }

  // 11, 12. Compare values; the outputs switch on at the first step after a stop.
  write_modulation(mod_alpha, mod_beta);
  if (!pwm_started) start_pwm();

  // 13, 14.
  mod_q_filtered = foc::low_pass(mod_q_filtered, mod_q, 0.2f);
  tot_current_in =
      ampere_t(mod_alpha_applied * i_alpha.value() + mod_beta_applied * i_beta.value());
  abs_motor_current = ampere_t(std::sqrt(id.value() * id.value() + iq.value() * iq.value()));
  abs_motor_current_filtered = ampere_t(std::sqrt(id_filter.value() * id_filter.value() +
                                                  iq_filter.value() * iq_filter.value()));
}

}  // namespace vela
