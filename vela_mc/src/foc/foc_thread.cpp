// The "control::foc" thread: minimum-current release, the sensorless open-loop start,
// accumulation for the identification routines and the flux-observer gain.
#include <cmath>

#include "vela_mc/angle_math.h"
#include "vela_mc/foc_controller.h"
#include "vela_mc/utils_math.h"
#include "vela_mc/vela_mc_conf.h"
#include "foc_internal.h"

namespace vela {
namespace {

using namespace foc_units;
using mode = ControlMode_wrapper_t;

bool is_current_commanded(ControlMode_wrapper_t::EnumType m) {
  return m == mode::Current || m == mode::ActiveBrake || m == mode::LockBrake ||
         m == mode::Openloop || m == mode::OpenloopAngle;
}

radian_t wrapped(float angle) { return utils::normalized_angle(radian_t(angle)); }

}  // namespace

void foc_controller_t::timer_thread_run_inside_loop() {
  const vela_mc_conf_t& c = *conf;
  const float dt = static_cast<float>(foc_thread.period.count());

  // 1. Release a current-commanded mode that asks for less than the minimum current.
  if (!calibration_active && is_current_commanded(control_mode) &&
      std::fabs(current_cmd_q.value()) < c.cc_min_current.value() &&
      std::fabs(current_cmd_d.value()) < c.cc_min_current.value()) {
    stop_pwm();
  }

  // 2. Open-loop speed for the present load.
  const float n_max = c.openloop_speed.value();
  const float n_min = n_max * c.openloop_speed_min_frac;
  float n = utils::linear_interp(std::fabs(iq_target.value()), 0.0f, c.phase_current_max.value(),
                                 n_min, n_max);
  utils::truncate_number_abs(n, n_max);
  const float w = n * utils::kPi / 30.0f;
  const float s = output_dutycycle.value() < 0.0f ? -1.0f : 1.0f;
  const float step = s * w * dt * 1e-6f;

  // 3. Time spent below that speed.
  if (w > std::fabs(e_speed.value())) {
    openloop_wait = microsecond_t(openloop_wait.value() + dt);
  } else if (openloop_wait.value() > 0.0f) {
    openloop_wait = microsecond_t(openloop_wait.value() - dt);
  }

  // 4. No start at zero duty or while braking.
  if (control_mode == mode::ActiveBrake || std::fabs(output_dutycycle.value()) < 0.001f) {
    openloop_wait = microsecond_t(0.0f);
    openloop_override = false;
  }

  // 5. The open-loop sequence.
  bool imposing = false;
  if (openloop_wait.value() > c.openloop_speed_hyst.value() * 1e6f &&
      openloop_time_left.value() <= 100.0f) {
    openloop_time_left = microsecond_t(c.openloop_time.value() * 1e6f);
    if (openloop_time_left.value() > 0.0f) {
      // The imposed angle starts a quarter turn ahead, in the direction of the duty cycle.
      openloop_override_phase =
          wrapped(openloop_override_phase.value() + step + s * utils::kHalfPi);
      imposing = true;
    }
  } else if (openloop_time_left.value() > 0.0f) {
    openloop_override_phase = wrapped(openloop_override_phase.value() + step);
    imposing = true;
  }
  if (imposing) {
    openloop_override = true;
    openloop_time_left = microsecond_t(openloop_time_left.value() - dt);
    openloop_wait = microsecond_t(0.0f);
  } else {
    openloop_override_phase = phase_observer;
    openloop_override = false;
  }

  // 6. Accumulation for the identification routines.
  if (is_running()) {
    accum_current = accum_current +
                    ampere_t(std::sqrt(iq.value() * iq.value() + id.value() * id.value()));
    accum_voltage =
        accum_voltage + volt_t(std::sqrt(vq.value() * vq.value() + vd.value() * vd.value()));
    ++accum_count;
  }

  // 7. Observer gain: grows with the applied voltage above a floor.
  const float d0 = 40.0f / foc::divisor_supply(v_supply.value());
  const float gain = c.e_angle_obs_gain.value();
  const float g1 = utils::linear_interp(std::fabs(output_dutycycle.value()), 0.0f, d0, 0.0f, gain);
  const float g2 = gain * c.e_angle_obs_gain_slow;
  observer_gain = foc_units::gain_t(4.0f * std::fmax(g1, g2));
}

}  // namespace vela
