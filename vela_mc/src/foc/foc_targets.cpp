// Current targets of every control mode (duty-cycle controller, braking rules, MTPA, supply
// and phase limits) and the speed and position loops of the pid thread.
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
using decoupling = dq_decoupling_mode_t_wrapper_t;

float limited(float v, float lo, float hi) {
  utils::truncate_number(v, lo, hi);
  return v;
}

float limited_abs(float v, float max) {
  utils::truncate_number_abs(v, max);
  return v;
}

}  // namespace

// Runs once per control step. It turns the phase currents into alpha and beta, picks a q current
// from the command or the duty controller, advances the phase, splits the current for MTPA and
// applies the supply limits before the phase limits. The order matters: each limit must act on
// what the earlier stages produced.
void foc_controller_t::calc_current_targets(microsecond_t dt) {
  const vela_mc_conf_t& c = *conf;
  const current_limits_t& limits = foc::application().current_limits();
  const float i_max = limits.phase_max.value();
  const float i_min = limits.phase_min.value();

  i_alpha = phase_currents[0];
  // With phase currents of 10 A and -5 A the two terms are 5.77 and -5.77, so beta is 0 and the
  // whole current lies on alpha.
  i_beta = ampere_t(foc::kOneOverSqrt3 * phase_currents[0].value() +
                    foc::kTwoOverSqrt3 * phase_currents[1].value());
  i_alpha_raw = i_alpha;
  i_beta_raw = i_beta;
  // The second sample is used for one step only, as the flag is cleared here. The raw pair above
  // keeps the values without averaging.
  if (average_currents) {
    i_alpha = ampere_t((i_alpha.value() + i_alpha_v7.value()) / 2.0f);
    i_beta = ampere_t((i_beta.value() + i_beta_v7.value()) / 2.0f);
    average_currents = false;
  }

  const float duty_now = std::fabs(output_dutycycle.value());
  float d = current_cmd_d.value();
  float q = current_cmd_q.value();
  // Restored on every step because duty_control lowers it to the target duty. Without this the
  // lower limit would outlast the duty mode.
  max_modulation = c.dutycycle_max.value();
  const float duty_signed = output_dutycycle.value();
  duty_slow = dutycycle_t(limited(foc::low_pass(duty_slow.value(), duty_signed, 0.01f), -1, 1));
  duty_slow_brake =
      dutycycle_t(limited(foc::low_pass(duty_slow_brake.value(), duty_signed, 0.01f), -1, 1));

  bool duty_mode = false;
  bool speed_brake = false;  // speed set-point below the loop's minimum: brake to duty 0
  dutycycle_t target{0.0f};
  switch (control_mode) {
    case mode::ActiveBrake:
      // Braking goes over to a duty of 0 when the motor is nearly stopped and the measured current
      // falls short of both the request and the braking limit, so a current target could no longer
      // be met.
      duty_mode = std::fabs(duty_slow_brake.value()) < 1.5f * c.dutycycle_min.value() &&
                  std::fmin(std::fabs(current_cmd_q.value()),
                            std::fabs(c.phase_current_min.value())) > abs_motor_current.value();
      break;
    case mode::Speed:
      speed_brake = std::fabs(speed_setpoint.value()) < c.speed_pid_min.value();
      break;
    case mode::DutyCycle:
    case mode::OpenloopDuty:
    case mode::OpenloopDutyAngle:
      duty_mode = true;
      target = duty_target;
      break;
    default:
      break;
  }

  if (speed_brake) {
    duty_controlled = true;
    // Above 5 % duty the PI controller ramps the motor down; below that, duty_control holds the
    // duty at 0.
    if (duty_now > 0.05f) {
      duty_pi(target, i_max, dt, q);
    } else {
      duty_control(target, duty_now, i_max, i_min, dt, q);
    }
  } else if (duty_mode) {
    duty_control(target, duty_now, i_max, i_min, dt, q);
  } else {
    if (duty_controlled) {
      // On leaving a duty mode the q integrator takes over the voltage now applied, less the speed
      // times flux part when the decoupling mode includes BEMF. This lets the current loop carry
      // on without a voltage step.
      vq_int = vq;
      if (c.dq_decoupling == decoupling::BEMF || c.dq_decoupling == decoupling::CROSS_BEMF) {
        vq_int = volt_t(vq_int.value() - e_speed.value() * c.motor_flux_linkage.value());
      }
      duty_controlled = false;
    }
    // Follows the measured current while the duty controller is idle, so that a later duty_pi has
    // a starting point that matches the current already flowing.
    duty_integrator = i_max != 0.0f ? iq.value() / i_max : 0.0f;
    if (control_mode == mode::ActiveBrake) {
      q = std::fabs(current_cmd_q.value());
      // The angle moved over the last step, read before update_phase changes it. The current is
      // set against that direction, and no movement means no current, so braking cannot drive the
      // motor.
      const float a = utils::angle_difference(phase, phase_prev).value();
      if (a > 0.0f) q = -q;
      if (a == 0.0f) q = 0.0f;
    }
  }

  update_phase(dt, true);

  const float dl = c.motor_phase_lq_ld_diff.value() * 1e-3f;
  if (c.mtpa_mode != MTPA_mode_wrapper_t::OFF && dl != 0.0f) {
    const float psi = c.motor_flux_linkage.value();
    const float q_m =
        c.mtpa_mode == MTPA_mode_wrapper_t::IQ_MEASURED ? utils::min_abs(q, iq_filter.value()) : q;
    // Trades q current for d current at the same total. With psi 0.01, dl 1e-5 and q 100, d is
    // about -9.8 and q drops to about 99.5. The check above keeps dl = 0 out of the division.
    d = (psi - std::sqrt(psi * psi + 8.0f * dl * dl * q_m * q_m)) / (4.0f * dl);
    const float magnitude = std::sqrt(std::fmax(q * q - d * d, 0.0f));
    q = std::copysign(magnitude, q);
  }

  const float m = mod_q_filtered;
  const float s_max = limits.supply_max.value();
  const float s_min = limits.supply_min.value();
  // Supply current is taken as modulation times q, so the supply limits are divided by m. With
  // limits of -10 and 20 A, m = 0.5 allows q from -20 to 40. A negative m reverses the order,
  // hence the swapped bounds, and near 0 the division is left out.
  if (m > 0.001f) {
    utils::truncate_number(q, s_min / m, s_max / m);
  } else if (m < -0.001f) {
    utils::truncate_number(q, s_max / m, s_min / m);
  }
  if (m > 0.0f) {
    utils::truncate_number(q, i_min, i_max);
  } else {
    utils::truncate_number(q, -i_max, -i_min);
  }
  const float i = std::fabs(utils::max_abs(i_max, i_min));
  // A target that is not finite asks for no current rather than feed the current loop a NaN;
  // d before the q limit is taken from it, which a NaN would make 0.
  foc::rest_if_not_finite(d);
  // The d current has priority and q gets what remains of the circle: a limit of 50 A with d at
  // -30 leaves 40 A for q. The fmax keeps rounding from giving sqrt a negative argument.
  utils::truncate_number_abs(d, i);
  utils::truncate_number_abs(q, std::sqrt(std::fmax(i * i - d * d, 0.0f)));
  foc::rest_if_not_finite(q);
  id_target = ampere_t(d);
  iq_target = ampere_t(q);
}

// Overwrites q with the current that brings the duty to the target. duty_pi takes over when the
// duty is more than 0.05 above the target's magnitude, or when regeneration passes its limit;
// otherwise the modulation limit does the holding.
void foc_controller_t::duty_control(dutycycle_t target, float duty_now, float i_max, float i_min,
                                    microsecond_t dt, float& q) {
  duty_controlled = true;
  if (duty_now > std::fabs(target.value()) + 0.05f) {
    duty_pi(target, i_max, dt, q);
    return;
  }
  // With the sign of vq applied, a negative iq means that power flows back from the motor,
  // whichever way it turns.
  const float s = vq.value() < 0.0f ? -1.0f : 1.0f;
  if (s * iq.value() < i_min) {  // regeneration beyond its limit
    duty_pi(target, i_max, dt, q);
    return;
  }
  // The loop drives the largest current towards the target duty and is held there by the
  // modulation limit.
  duty_integrator = i_max != 0.0f ? iq.value() / i_max : 0.0f;
  max_modulation = target.value();
  q = target.value() < 0.0f ? -i_max : i_max;
}

void foc_controller_t::duty_pi(dutycycle_t target, float i_max, microsecond_t dt, float& q) {
  const vela_mc_conf_t& c = *conf;
  // Slowing down needs a current against the present duty. An integral left over from driving has
  // the same sign as the duty and would delay the braking, so it starts from 0.
  if (control_mode == mode::DutyCycle &&
      (output_dutycycle.value() > 0.0f) == (duty_integrator > 0.0f)) {
    duty_integrator = 0.0f;
  }
  const float e = target.value() - output_dutycycle.value();
  const float supply = foc::divisor_supply(v_supply.value());
  // Dividing by the supply weakens the gain at higher voltage. An error of -0.3 with a gain of 10
  // at 24 V gives -0.125, which is -7.5 A when i_max is 60 A.
  const float p = e * c.duty_dowmramp_kp / supply;
  duty_integrator = limited_abs(
      duty_integrator + e * c.duty_dowmramp_ki.value() * dt.value() * 1e-6f / supply, 1.0f);
  foc::rest_if_not_finite(duty_integrator);
  const float u = limited_abs(p + duty_integrator, 1.0f);
  q = u * i_max;
}

// Turns the speed error into a q current command as a fraction of the phase limit. In other modes
// it only clears the integral and the previous error, so speed control does not resume with old
// ones.
void foc_controller_t::run_pid_control_speed(microsecond_t dt) {
  const vela_mc_conf_t& c = *conf;
  if (control_mode != mode::Speed) {
    speed_i = 0.0f;
    speed_prev_error = 0.0f;
    return;
  }
  // A measured interval of zero or less carries no rate: nothing may divide by it.
  if (!(dt.value() > 0.0f)) return;
  foc_application_t& app = foc::application();
  for (float* state : {&speed_i, &speed_d_filtered, &speed_prev_error}) foc::rest_if_not_finite(*state);
  foc::rest_if_not_finite(speed_setpoint);
  if (c.speed_pid_max_accel.value() > 0.0f) {
    float setpoint = speed_setpoint.value();
    // Limits the change of the set-point per call: 1000 rpm/s over 1000 us allows 1 rpm.
    utils::step_towards(setpoint, speed_target.value(),
                        c.speed_pid_max_accel.value() * dt.value() * 1e-6f);
    speed_setpoint = rpm_t(setpoint);
  }
  const float n = app.get_output_speed().value();
  const float e = speed_setpoint.value() - n;
  // calc_current_targets brakes below this same threshold, so no current command is written here.
  // The error is still stored, which keeps the derivative from jumping when the loop resumes.
  if (std::fabs(speed_setpoint.value()) < c.speed_pid_min.value()) {
    speed_prev_error = e;
    speed_i = 0.0f;
    return;
  }
  speed_p = limited_abs(e * c.speed_kp / 20.0f, 1.0f);
  const float rate = (e - speed_prev_error) * c.speed_kd.value() * 1e6f / dt.value() / 20.0f;
  speed_d_filtered = foc::low_pass(speed_d_filtered, rate, c.speed_kd_filter);
  speed_d = limited_abs(speed_d_filtered, 1.0f);
  speed_prev_error = e;
  const float u0 = speed_p + speed_i + speed_d;
  float u = limited_abs(u0, 1.0f);
  // The u - u0 term takes back what the clamp cut off. With a proportional part of 0.8 and an
  // integral of 0.5, u0 is 1.3 and the integral loses 0.3, so it does not wind up at the limit.
  speed_i += e * c.speed_ki.value() * dt.value() * 1e-6f / 20.0f + (u - u0);
  if (c.speed_ki.value() < 1e-9f) speed_i = 0.0f;
  if (!c.speed_pid_has_braking && (n > 0.0f) != (u > 0.0f)) u = 0.0f;
  current_cmd_q = ampere_t(app.e_to_m_sign() * u * app.current_limits().phase_max.value());
}

// Does not look at the control mode: each call with a positive interval rewrites current_cmd_q, so
// the caller decides when the position loop runs.
void foc_controller_t::run_pid_control_pos(microsecond_t dt) {
  const vela_mc_conf_t& c = *conf;
  if (!(dt.value() > 0.0f)) return;
  foc_application_t& app = foc::application();
  for (float* state : {&pos_i, &pos_d_filtered, &pos_dp_filtered, &pos_prev_error, &pos_prev_position,
                       &pos_error_age, &pos_position_age}) {
    foc::rest_if_not_finite(*state);
  }
  const degree_t position = app.get_output_position(true);
  const float x = position.value();
  // From 10 to a target of 350 degrees, multi-turn control travels the full +340, while the
  // wrapped difference takes the short way, -20.
  const float e = c.use_multi_turn_position
                      ? position_target.value() - x
                      : utils::angle_difference(position_target, position).value();

  float k_p = c.position_kp;
  float k_i = c.position_ki.value();
  float k_d = c.position_kd.value();
  float k_dp = c.position_kd_proc.value();
  if (c.position_gain_scaling.value() > 0.0f && c.position_gain_divider != 0.0f) {
    const float g = c.position_gain_scaling.value() / c.position_gain_divider;
    const float e_rad = std::fabs(e) * utils::kPi / 180.0f;
    // Within g radians of the target all four gains shrink in proportion to the error. With g =
    // 0.1, an error of 0.05 rad halves them, which softens the approach.
    if (e_rad < g) {
      const float scale = e_rad / g;
      k_p *= scale;
      k_i *= scale;
      k_d *= scale;
      k_dp *= scale;
    }
  }
  pos_p = k_p * e;
  pos_i += e * k_i * dt.value() * 1e-6f;

  // The error may stay unchanged for several calls, so its rate is taken over the time since the
  // last change. A change seen after four calls of 1000 us is divided by 4000 us, not by 1000,
  // which avoids a spike.
  pos_error_age += dt.value();
  float raw = 0.0f;
  if (!units::approximately_equal(e, pos_prev_error)) {
    raw = (e - pos_prev_error) * k_d * 1e6f / pos_error_age;
    pos_error_age = 0.0f;
  }
  pos_d_filtered = foc::low_pass(pos_d_filtered, raw, c.position_kd_filter);
  pos_d = pos_d_filtered;

  // The same scheme for the position itself. The difference is previous minus present, so this
  // term opposes motion and does not react to a jump of the target.
  pos_position_age += dt.value();
  float raw_process = 0.0f;
  if (!units::approximately_equal(x, pos_prev_position)) {
    const float delta =
        c.use_multi_turn_position
            ? pos_prev_position - x
            : -utils::angle_difference(position, degree_t(pos_prev_position)).value();
    raw_process = delta * k_dp * 1e6f / pos_position_age;
    pos_position_age = 0.0f;
  }
  pos_dp_filtered = foc::low_pass(pos_dp_filtered, raw_process, c.position_kd_filter);

  // The integral may fill only what the proportional part leaves of the full output: 0.3 when that
  // part is 0.7, and nothing once it reaches 1.
  pos_i = limited_abs(pos_i, 1.0f - std::fabs(limited_abs(pos_p, 1.0f)));
  const float u = limited_abs(pos_p + pos_i + pos_d + pos_dp_filtered, 1.0f);
  pos_prev_error = e;
  pos_prev_position = x;
  current_cmd_q = ampere_t(app.e_to_m_sign() * u * app.current_limits().phase_max.value());
}

}  // namespace vela
