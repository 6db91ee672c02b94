// The controller's ADC interrupt: the order of one control step, the current and voltage
// measurements, the saturation repair of the current samples and the idle handling.
#include <algorithm>
#include <cmath>

#include "mock/vela_mc/motor_model.h"
#include "mock/vela_mc/watchdog.h"
#include "vela_mc/adc_adapter.h"
#include "vela_mc/angle_math.h"
#include "vela_mc/encoder_adapter.h"
#include "vela_mc/foc_application.h"
#include "vela_mc/foc_controller.h"
#include "mock/vela_mc/tim_registers.h"
#include "vela_mc/hw_timer.h"
#include "vela_mc/space_vector_modulation.h"
#include "vela_mc/utils_math.h"
#include "vela_mc/vela_mc_conf.h"
#include "foc_internal.h"

namespace vela {

namespace {

using namespace foc_units;
using foc::kSqrt3Over2;
using foc::low_pass;
using mode = ControlMode_wrapper_t;
using decoupling = dq_decoupling_mode_t_wrapper_t;

// The sign is inverted: a sample above the offset gives a negative current, and a sample equal to
// the offset gives zero. Both operands become float before the subtraction, so samples below the
// offset keep their sign.
float current_from_sample(std::uint16_t sample, std::uint16_t offset) {
  return -((static_cast<float>(sample) - static_cast<float>(offset)) * foc::kAdcVolts) /
         foc::kShuntGain;
}

float voltage_from_sample(std::uint16_t sample, std::uint16_t offset) {
  return (static_cast<float>(sample) - static_cast<float>(offset)) * foc::kAdcVolts *
         foc::kVoltageDivider;
}

}  // namespace

void foc_controller_t::adc_interrupt_handler() {
  const chrono_timer::StopWatch stopwatch;
  // init() sleeps until this value leaves zero, taking that as proof that the interrupt has run
  // and measurements exist.
  last_adc_meas_duration = hw::timer::get_sampling_time();
  const bool up = !hw::timer::is_counting_down(hw::timer::TIM_PWM);
  const microsecond_t dt = get_sampling_period();
  // Currents are read on both counting directions, ahead of the early return below, so the pending
  // modulation block and the control step both work on this interrupt's samples.
  read_current_measurements(dt);

  // A modulation left pending by an earlier step is written here, at the next interrupt in either
  // direction. The alpha and beta currents are taken from this interrupt's samples first, before
  // the new duty cycles are loaded.
  if (modulation_pending) {
    modulation_pending = false;
    i_alpha_v7 = phase_currents[0];
    i_beta_v7 = ampere_t(foc::kOneOverSqrt3 * phase_currents[0].value() +
                         foc::kTwoOverSqrt3 * phase_currents[1].value());
    mod_alpha = mod_alpha_pending;
    mod_beta = mod_beta_pending;
    write_modulation(mod_alpha_pending, mod_beta_pending);
  }
  // Without control in V7, one step runs per two interrupts, on the down count.
  // get_sampling_period() doubles dt for this case, so the two must change together.
  if (up && !conf->run_control_in_v7) return;

  // The watchdog is reloaded past the early return, so it is the control steps that keep it fed,
  // not the mere arrival of interrupts.
  watchdog::reload_counter();
  v_supply = volt_t(low_pass(v_supply.value(), get_floored_v_supply().value(), 0.1f));

  foc_application_t& app = foc::application();
  // An offset that is not finite (the HFI tracker's, or its detection's, from a gain beyond the
  // float range) would leave every sensor angle NaN for good: it starts over from the
  // configured one.
  if (!std::isfinite(sensor_e_offset.value())) sensor_e_offset = conf->encoder_e_offset;
  // The sensor angle is refreshed before the control or idle step, because update_phase() reads
  // phase_encoder there. A connected motor model takes precedence over the encoder in ENCODER
  // mode.
  if (app.motor_model_connected() &&
      conf->e_angle_sensor_mode == sensor_mode_t_wrapper_t::ENCODER) {
    phase_encoder = app.motor_model().get_phase();
  } else if (app.encoder().is_configured()) {
    phase_encoder = encoder_pos_to_e_angle(
        app.encoder().get_relative_angle(conf->use_encoder_speed_extrap), sensor_e_ratio,
        sensor_e_offset);
  }

  if (is_running()) {
    calc_current_targets(dt);
    control_current(dt);
  } else {
    idle_step(dt, up);
  }

  // The duty cycle is the length of the modulation vector, relative to the largest length of
  // sqrt(3)/2, with the sign of vq. With mod_d = 0, mod_q = 0.433 and a negative vq it is about
  // -0.5.
  const float sign = vq.value() < 0.0f ? -1.0f : 1.0f;
  output_dutycycle =
      dutycycle_t(sign * std::sqrt(mod_d * mod_d + mod_q * mod_q) / kSqrt3Over2);
  // Runs after the control or idle step because the speed estimates are derived from the phase
  // that step has just set.
  update_speed_estimates(dt);

  last_tim_update_duration = stopwatch.time_elapsed();
  app.on_adc_interrupt(dt);
  // Both durations come from the same stopwatch, so this one includes last_tim_update_duration and
  // adds the application's hook.
  last_adc_isr_duration = stopwatch.time_elapsed();
}

void foc_controller_t::write_modulation(float alpha, float beta) {
  unsigned u = 0, v = 0, w = 0, sector = 0;
  space_vector_modulation(alpha, beta, hw::timer::TIM_PWM->top, u, v, w, sector);
  svm_sector = sector;
  // Swapping V and W here mirrors the swaps of the current and voltage readings. All three must
  // follow the same setting, or the controller would measure a different phase than it drives.
  // svm_sector keeps the sector in the controller's own phase order.
  if (conf->swap_motor_phases) std::swap(v, w);
  hw::timer::update_duty(u, v, w);
}

void foc_controller_t::idle_step(microsecond_t dt, bool up) {
  if (control_mode != mode::None) {
    update_gates_charging();
    if (!is_charging_gates()) {
      // When charging is finished, the PWM starts on a down count only. On an up count the
      // increment made by update_gates_charging() is taken back, so the counter stands still while
      // waiting for the next down count.
      if (up) {
        --gate_charge_count;
      } else {
        start_pwm();
        hw::timer::apply_preloaded_settings();
      }
    }
  } else if (gate_charge_count != 0) {
    // With no mode requested the charge count runs down by one per idle step, so a restart after a
    // short pause needs fewer charging steps than one after a long pause.
    --gate_charge_count;
  }

  // The currents are cleared before the calls below, which read them. With both filtered currents
  // at zero all three dead-time signs are +1 and their contributions cancel, for example 2 - 1 - 1
  // = 0 on alpha.
  for (ampere_t* current : {&i_alpha, &i_beta, &id, &iq, &id_filter, &iq_filter,
                            &abs_motor_current, &abs_motor_current_filtered, &tot_current_in}) {
    *current = ampere_t(0.0f);
  }
  // Must precede update_phase(): while idle it sets v_alpha and v_beta to the measured terminal
  // voltages, which the observer integrates there.
  update_valpha_vbeta(0.0f, 0.0f);
  update_phase(dt, false);
  reset_hfi_tracking();
  hfi_angle = phase;
  phase_hfi = phase;

  // The Park transform uses the sine and cosine that update_phase() has just refreshed, turning
  // the measured voltage into the rotor frame.
  const float measured_d = phase_cos * v_alpha.value() + phase_sin * v_beta.value();
  const float measured_q = phase_cos * v_beta.value() - phase_sin * v_alpha.value();
  vd = volt_t(low_pass(vd.value(), measured_d, 0.2f));
  vq = volt_t(low_pass(vq.value(), measured_q, 0.2f));
  // The integrators and applied voltages follow the measured voltage, so a start on a spinning
  // motor begins near its back-EMF instead of at zero.
  vd_int = vd_applied = vd;
  vq_int = vq_applied = vq;
  // With BEMF decoupling the speed times flux linkage is supplied separately, so it is removed
  // from the integrator, where it would count twice.
  if (conf->dq_decoupling == decoupling::BEMF || conf->dq_decoupling == decoupling::CROSS_BEMF) {
    vq_int = volt_t(vq_int.value() - e_speed.value() * conf->motor_flux_linkage.value());
  }
  const float supply = foc::divisor_supply(v_supply.value());
  mod_d = vd.value() * 1.5f / supply;
  mod_q = vq.value() * 1.5f / supply;
  mod_q_filtered = low_pass(mod_q_filtered, mod_q, 0.2f);
}

void foc_controller_t::reset_hfi_tracking() {
  reset_hfi_cycle();
  hfi_count = 0;
  hfi_flips = 0;
}

void foc_controller_t::reset_hfi_cycle() {
  hfi_current_delta = kNaN;
  hfi_inductance = kNaN;
  hfi_step = true;
  hfi_index = 0;
  hfi_reference = kNaN;
}

void foc_controller_t::read_current_measurements(microsecond_t dt) {
  const ADCAdapter& adc = foc::application().adc_adapter();
  std::array<float, 3> i{};
  std::array<bool, 3> at_range_end{};
  for (std::size_t k = 0; k < 3; ++k) {
    const std::uint16_t sample = adc.phase_readings(k)[hw::adc::kPhaseCurrentReading];
    // Offsets belong to the ADC channel, so they are applied by channel index before any swap.
    i[k] = current_from_sample(sample, adc.phase_offsets.offsets[k]);
    at_range_end[k] = sample == 0 || sample == hw::adc::kFullScaleReading;
  }
  if (conf->swap_motor_phases) {
    std::swap(i[1], i[2]);
    std::swap(at_range_end[1], at_range_end[2]);
  }
  // The three phase currents should add up to zero. What remains is a measurement error, or the
  // part of a saturated phase that was cut off.
  float unbalance = i[0] + i[1] + i[2];

  const float setting = conf->model_current_extrap.value();
  // A negative setting is a margin below the full-scale current.
  const float threshold = setting > 0.0f ? setting : setting + foc::kFullScaleCurrent;
  const auto saturated_phase = [&](float current) {
    return setting != 0.0f && std::fabs(current) >= threshold;
  };
  float full_scale = kNaN;
  for (std::size_t k = 0; k < 3; ++k) {
    // Keeps the smallest current at which a sample sat at the end of its range without being
    // treated as saturated. The initial NaN is ignored by fmin, so NaN remains when there was no
    // such sample.
    if (at_range_end[k] && !saturated_phase(i[k])) full_scale = std::fmin(full_scale, std::fabs(i[k]));
  }
  full_scale_reading = ampere_t(full_scale);

  if (setting != 0.0f) {
    int saturated = 0;
    std::size_t last = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      if (saturated_phase(i[k])) {
        ++saturated;
        last = k;
      }
    }
    if (saturated == 1) {
      // With one saturated phase the other two determine it. Readings of 100, -30 and -30 A leave
      // an unbalance of 40 A, so the first becomes 60 A and the sum is zero.
      i[last] -= unbalance;
      unbalance = 0.0f;
    } else if (saturated > 1) {
      std::array<ampere_t, 3> expected{};
      // With two or three saturated phases the sum no longer identifies the error, so the currents
      // are predicted from the motor equations instead.
      calc_expected_currents(dt, expected);
      for (std::size_t k = 0; k < 3; ++k) {
        if (!saturated_phase(i[k])) continue;
        const float e = expected[k].value();
        // The prediction may only enlarge the reading, in the reading's direction. A reading of
        // 100 A with 120 A expected becomes 120 A, while with 80 A expected it stays 100 A.
        i[k] = i[k] > 0.0f ? std::max(i[k], e) : std::min(i[k], e);
      }
    }
  }
  for (std::size_t k = 0; k < 3; ++k) phase_currents[k] = ampere_t(i[k]);
  current_unbalance = ampere_t(unbalance);
}

void foc_controller_t::calc_expected_currents(microsecond_t dt,
                                              std::array<ampere_t, 3>& expected) const {
  // Inductances in microhenries and dt in microseconds: their ratio needs no scaling.
  const float w = e_speed_faster.value();
  const float r = conf->motor_phase_r.value();
  const float psi = conf->motor_flux_linkage.value();
  const float l_d = ld.value() * 1e-6f;
  const float l_q = lq.value() * 1e-6f;
  const float h = dt.value() * 1e-6f;
  float id_next = id.value();
  float iq_next = iq.value();
  // One explicit Euler step of the d and q voltage equations over dt, starting from the currents
  // and applied voltages of the previous control step.
  if (l_d > 0.0f && l_q > 0.0f) {  // a zero inductance predicts nothing: keep the currents
    id_next += h * (vd_applied.value() + w * l_q * iq.value() - r * id.value()) / l_d;
    iq_next += h * (vq_applied.value() - w * psi - w * l_d * id.value() - r * iq.value()) / l_q;
  }
  float s = 0.0f, c = 0.0f;
  // The sine and cosine are computed locally from the phase, since this method is const and leaves
  // the stored pair alone.
  utils::fast_sincos_better(phase, s, c);
  const float a = c * id_next - s * iq_next;
  const float b = s * id_next + c * iq_next;
  expected[0] = ampere_t(a);
  expected[1] = ampere_t(kSqrt3Over2 * b - 0.5f * a);
  expected[2] = ampere_t(-0.5f * a - kSqrt3Over2 * b);
}

volt_t foc_controller_t::get_floored_v_supply() const {
  const ADCAdapter& adc = foc::application().adc_adapter();
  const float v = voltage_from_sample(adc.phase_readings(1)[hw::adc::kBusVoltageReading], 0);
  // The floor of 0.1 V keeps the supply positive for the divisions by it.
  return volt_t(v > 0.1f ? v : 0.1f);
}

void foc_controller_t::update_valpha_vbeta(float ma, float mb) {
  // Dead time shifts each phase's voltage against the direction of its current. The shift is a
  // fraction k of the period: 1 us at 30 kHz gives 0.03. With current signs +, -, - alpha loses
  // 4/3 x 0.03 = 0.04 and beta nothing.
  if (conf->pwm_deadtime.value() > 0.0f) {
    const float a = phase_cos * id_filter.value() - phase_sin * iq_filter.value();
    const float b = phase_sin * id_filter.value() + phase_cos * iq_filter.value();
    const float p_u = a;
    const float p_v = kSqrt3Over2 * b - 0.5f * a;
    const float p_w = -0.5f * a - kSqrt3Over2 * b;
    const auto sign = [](float p) { return p < 0.0f ? -1.0f : 1.0f; };
    const float k = conf->pwm_deadtime.value() * get_switching_frequency_now().value() / 1e6f;
    ma -= (2.0f * sign(p_u) - sign(p_v) - sign(p_w)) / 3.0f * k;
    mb -= (sign(p_v) - sign(p_w)) * foc::kOneOverSqrt3 * k;
  }
  mod_alpha_applied = ma;
  mod_beta_applied = mb;

  const ADCAdapter& adc = foc::application().adc_adapter();
  std::array<float, 3> v{};
  for (std::size_t k = 0; k < 3; ++k) {
    v[k] = voltage_from_sample(adc.phase_readings(k)[hw::adc::kPhaseVoltageReading],
                               adc.voltage_offsets[k]);
  }
  if (conf->swap_motor_phases) std::swap(v[1], v[2]);
  for (std::size_t k = 0; k < 3; ++k) phase_voltages[k] = volt_t(v[k]);
  const float v_alpha_m = (2.0f * v[0] - v[1] - v[2]) * 0.33333334f;
  const float v_beta_m = (v[1] - v[2]) * foc::kOneOverSqrt3;

  const bool running = is_running();
  // While idle no modulation acts on the motor, so the measured voltage is expressed as a
  // modulation instead. The filters then already hold the right level when the motor starts.
  if (!running) {
    ma = v_alpha_m * 1.5f / foc::divisor_supply(v_supply.value());
    mb = v_beta_m * 1.5f / foc::divisor_supply(v_supply.value());
  }
  const float rpm = std::fabs(e_speed.value()) * 30.0f / utils::kPi;
  // The filter weight rises with electrical speed, from 0.01 at standstill to 1 at 10000 rpm and
  // above. At 5000 rpm it is 0.505. Slow signals are smoothed heavily and fast ones are hardly
  // delayed.
  const float f = utils::linear_interp_flat_extrap(rpm, 0.0f, 10000.0f, 0.01f, 1.0f);
  const float magnitude = std::sqrt(v_alpha_m * v_alpha_m + v_beta_m * v_beta_m);
  voltage_amplitude_filtered =
      volt_t(low_pass(voltage_amplitude_filtered.value(), magnitude * (1.0f + 0.1f * f), f));
  mod_alpha_filtered = low_pass(mod_alpha_filtered, ma, f);
  mod_beta_filtered = low_pass(mod_beta_filtered, mb, f);
  // A dead-time compensation beyond the float range makes them NaN for good.
  foc::rest_if_not_finite(mod_alpha_filtered);
  foc::rest_if_not_finite(mod_beta_filtered);
  // While running, the voltage is rebuilt from the filtered, dead-time corrected modulation. The
  // factor 1.5 / supply used above is inverted here.
  if (running) {
    v_alpha = volt_t(mod_alpha_filtered / 1.5f * v_supply.value());
    v_beta = volt_t(mod_beta_filtered / 1.5f * v_supply.value());
  } else {
    v_alpha = volt_t(v_alpha_m);
    v_beta = volt_t(v_beta_m);
  }
}

}  // namespace vela
