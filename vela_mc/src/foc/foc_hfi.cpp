// High-frequency injection: the rotor angle at standstill and low speed from the motor's
// saliency. The ADC interrupt adds a small alternating voltage vector to the modulation and
// measures the current response (rotating directions for the start estimate, or one axis of
// the estimated frame for tracking); the "control::hfi" thread turns a full cycle of
// inductance samples into an angle, resolving the 180-degree ambiguity by a polarity vote.
//
// Every division by the injected voltage, the loop frequency, a current response or the
// inductance difference is guarded: a motor without saliency or an injection squeezed to zero
// by the duty headroom gives no estimate (the start estimate does not complete) instead of
// an infinite or NaN angle.
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "app_utils/block_indent.h"
#include "app_utils/make_string.h"
#include "mock/sim_clock.h"
#include "mock/sim_log.h"
#include "vela_mc/angle_math.h"
#include "vela_mc/foc_application.h"
#include "vela_mc/foc_controller.h"
#include "vela_mc/fourier_bins.h"
#include "vela_mc/utils_math.h"
#include "vela_mc/vela_mc_conf.h"
#include "foc_internal.h"

namespace vela {

namespace {

using namespace foc_units;
using mode = ControlMode_wrapper_t;
using style = mc_hfi_style_wrapper_t;
using sensor_mode = sensor_mode_t_wrapper_t;

// The injected vector never drives the modulation beyond the linear range of the SVM.
constexpr float kMaxModulation = 0.8227241f;
// Responses at or below this are noise: they give no inductance sample.
constexpr float kMinResponseAmps = 0.01f;
constexpr float kOneOverSqrt2 = 0.70710677f;
constexpr float kTrackerProportionalGain = 4000.0f;
constexpr float kTrackerIntegralGain = 10.0f;
constexpr float kMicro = 1e6f;
// Second-harmonic amplitude, relative to the mean inductance, below which a cycle shows no
// saliency and its angle is noise (an Lq/Ld of 1.2 gives about 0.045).
constexpr float kMinSaliency = 0.01f;

// cos(2 pi i / 32) for i = 0..31, then sin(2 pi i / 32): direction j of a cycle with stride S
// is entry j * S of each half.
constexpr std::size_t kTableSize = 32;
const std::array<float, 2 * kTableSize> kInjectionTable = [] {
  std::array<float, 2 * kTableSize> table{};
  for (std::size_t i = 0; i < kTableSize; ++i) {
    const double a = 2.0 * 3.14159265358979323846 * static_cast<double>(i) / kTableSize;
    table[i] = static_cast<float>(std::cos(a));
    table[kTableSize + i] = static_cast<float>(std::sin(a));
  }
  return table;
}();

// Styles outside the list behave as the rotating injection.
style::EnumType injection_style(const vela_mc_conf_t& c) {
  switch (c.hfi_flavor) {
    case style::HFI_45deg:
    case style::HFI_45deg_V0V7:
    case style::HFI_dqCoupling:
    case style::HFI_dqCoupling_V0V7:
      return c.hfi_flavor;
    default:
      return style::HFI_ab;
  }
}

float wrapped(float radians) { return utils::normalized_angle(radian_t(radians)).value(); }

float distance(radian_t a, radian_t b) { return std::fabs(utils::angle_difference(a, b).value()); }

// 1/Lq - 1/Ld in 1/H, when the saliency gives the tracker anything to divide by.
std::optional<float> inverse_inductance_difference(microhenry_t lq, microhenry_t ld) {
  if (!(lq.value() > 0.0f && ld.value() > 0.0f)) return std::nullopt;
  const float inv_lq = 1.0f / lq.value();
  const float inv_ld = 1.0f / ld.value();
  if (units::approximately_equal(inv_lq, inv_ld)) return std::nullopt;
  return (inv_lq - inv_ld) * kMicro;
}

}  // namespace

void foc_controller_t::apply_hfi_modulation(microsecond_t dt, float& mod_alpha_io,
                                            float& mod_beta_io) {
  const vela_mc_conf_t& c = *conf;
  const style::EnumType s = injection_style(c);
  mod_alpha_pending = mod_alpha_io;
  mod_beta_pending = mod_beta_io;
  float local_alpha = mod_alpha_io;
  float local_beta = mod_beta_io;

  const float k = 1.5f / foc::divisor_supply(v_supply.value());
  const float f = get_switching_frequency_now().value();
  const float v = calc_hfi_voltage(iq_filter).value();
  const float vk = v * k;
  // The response per volt exists only for a real injection at a real loop frequency.
  const bool injecting = v > 0.0f && f > 0.0f && std::isfinite(v) && std::isfinite(f);
  const std::optional<float> inv_difference = inverse_inductance_difference(lq, ld);

  const bool dq_style = s == style::HFI_dqCoupling || s == style::HFI_dqCoupling_V0V7;
  const bool deg45_style = s == style::HFI_45deg || s == style::HFI_45deg_V0V7;
  const bool done = is_hfi_estimation_done();

  const auto inject = [&](float sign, float x, float y) {
    mod_alpha_pending += sign * vk * x;
    mod_beta_pending += sign * vk * y;
  };
  // The second step of each pair of the fixed-axis paths, for injection in one half period
  // only: the other half's currents give the reference (their projection on the path's
  // measuring axis) and every control step measures.
  const auto measure_next_half_too = [&](float reference, float x, float y) {
    hfi_reference = reference;
    local_alpha += vk * x;
    local_beta += vk * y;
    inject(-1.0f, x, y);
    hfi_step = !hfi_step;
    average_currents = true;
  };
  const float dt2 = dt.value() * 2.0f;

  if (dq_style && (c.e_angle_sensor_mode == sensor_mode::ENCODER || done)) {
    const float cs = phase_cos;
    const float sn = phase_sin;
    const auto q_of = [&](float ia, float ib) { return cs * ib - sn * ia; };
    if (!hfi_step) {
      hfi_reference = q_of(i_alpha.value(), i_beta.value());
      inject(-1.0f, cs, sn);
    } else {
      const bool have_reference = !std::isnan(hfi_reference);
      const float di = q_of(i_alpha_raw.value(), i_beta_raw.value()) - hfi_reference;
      hfi_current_delta = di;
      if (have_reference) {
        if (using_observer) {
          hfi_speed = -e_speed_fast;
          hfi_angle = phase_observer;
        } else if (injecting && inv_difference.has_value()) {
          const float step = !c.run_control_in_v7 && s == style::HFI_dqCoupling ? dt.value() : dt2;
          hfi_adjust_angle(radian_t(di * f / (v * *inv_difference)), microsecond_t(step));
        }
      }
      if (c.run_control_in_v7 || s == style::HFI_dqCoupling_V0V7) {
        inject(1.0f, cs, sn);
      } else {
        measure_next_half_too(q_of(i_alpha_v7.value(), i_beta_v7.value()), cs, sn);
      }
    }
  } else if (deg45_style && done) {
    const float x = hfi_sense[0];
    const float y = hfi_sense[1];
    if (hfi_step) {
      hfi_reference = x * i_alpha.value() + y * i_beta.value();
      inject(-1.0f, x, y);
    } else {
      if (std::fabs(iq_target.value()) > c.hfi_45deg_hyst.value()) {
        hfi_sign = iq_target.value() < 0.0f ? -1 : 1;
      }
      // The first step after the hand-over (no reference yet) takes no response.
      const bool have_reference = !std::isnan(hfi_reference);
      const float di = x * i_alpha_raw.value() + y * i_beta_raw.value() - hfi_reference;
      hfi_current_delta = di;
      if (have_reference && using_observer) {
        hfi_speed = -e_speed_fast;
        hfi_angle = phase_hfi = phase_observer;
      } else if (have_reference && injecting && inv_difference.has_value()) {
        const float mean_inverse = kMicro * (0.5f / ld.value() + 0.5f / lq.value());
        const float error =
            static_cast<float>(hfi_sign) * (f * di / v - mean_inverse) / *inv_difference;
        const float step = !c.run_control_in_v7 && s == style::HFI_45deg ? dt.value() : dt2;
        hfi_adjust_angle(radian_t(error), microsecond_t(step));
      }
      set_hfi_sense(phase_cos, phase_sin);
      if (c.run_control_in_v7 || s == style::HFI_45deg_V0V7) {
        inject(1.0f, hfi_sense[0], hfi_sense[1]);
      } else {
        measure_next_half_too(hfi_sense[0] * i_alpha_v7.value() + hfi_sense[1] * i_beta_v7.value(),
                              hfi_sense[0], hfi_sense[1]);
      }
    }
  } else {
    // Rotating injection: -V then +V along each direction of the cycle.
    const auto direction = [&](std::uint64_t index) {
      const std::size_t j = static_cast<std::size_t>(index * hfi_table_stride);
      return std::array<float, 2>{kInjectionTable[j], kInjectionTable[kTableSize + j]};
    };
    const std::array<float, 2> d = direction(hfi_index);
    const float p = d[0] * i_alpha.value() + d[1] * i_beta.value();
    if (!hfi_step) {
      hfi_reference = p;
      inject(-1.0f, d[0], d[1]);
    } else if (std::isnan(hfi_reference)) {
      // The start frequency belongs to the start estimate: a cycle that resumes the tracking
      // after a rest keeps the loop frequency, which nothing would switch back otherwise.
      if (!done && !(c.foc_loop_freq == c.hfi_freq_start)) update_freq(c.hfi_freq_start);
      inject(1.0f, d[0], d[1]);
    } else {
      hfi_cos = d[0];
      hfi_sin = d[1];
      const float di = p - hfi_reference;
      hfi_current_delta = di;
      hfi_current_deltas[hfi_index] = di;
      if (di > kMinResponseAmps && injecting) {
        const float inductance = v / (f * di) * kMicro;
        hfi_inductances[hfi_index] = inductance;
        hfi_inductance = inductance;
      }
      if (++hfi_index >= hfi_sample_count) {
        hfi_index = 0;
        signal_hfi_thread();
      }
      const std::array<float, 2> next = direction(hfi_index);
      inject(1.0f, next[0], next[1]);
    }
  }

  utils::saturate_vector_2d(mod_alpha_pending, mod_beta_pending, kMaxModulation);
  hfi_step = !hfi_step;
  if (c.run_control_in_v7) {
    mod_alpha_io = mod_alpha_pending;
    mod_beta_io = mod_beta_pending;
    return;
  }
  if (s == style::HFI_45deg || s == style::HFI_dqCoupling) {
    utils::saturate_vector_2d(local_alpha, local_beta, kMaxModulation);
    mod_alpha_io = local_alpha;
    mod_beta_io = local_beta;
  }
  modulation_pending = true;
}

void foc_controller_t::set_hfi_sense(float cs, float sn) {
  // The d axis turned by 45 degrees towards the side of the torque.
  if (hfi_sign > 0) {
    hfi_sense = {(cs - sn) * kOneOverSqrt2, (cs + sn) * kOneOverSqrt2};
  } else {
    hfi_sense = {(cs + sn) * kOneOverSqrt2, (sn - cs) * kOneOverSqrt2};
  }
}

void foc_controller_t::hfi_adjust_angle(radian_t error, microsecond_t dt) {
  const vela_mc_conf_t& c = *conf;
  const float g = c.hfi_gain.value();
  float speed = hfi_speed.value() + kTrackerIntegralGain * g * error.value();
  utils::truncate_number_abs(speed, std::fabs(e_speed_fast.value()));
  hfi_speed = rad_per_s_t(speed);
  const float turn = (kTrackerProportionalGain * g * error.value() + speed) * dt.value() * 1e-6f;
  hfi_angle = radian_t(wrapped(hfi_angle.value() - turn));
  // A gain beyond the float range turns the tracker by an infinite or NaN step, and no later
  // step takes a NaN out of its angle or speed: they start over, the speed from rest and the
  // angle from the one in use, as while the injection rests.
  foc::rest_if_not_finite(hfi_speed);
  if (!std::isfinite(hfi_angle.value())) hfi_angle = phase;
  phase_hfi = hfi_angle;
  if (c.e_angle_sensor_mode == sensor_mode::ENCODER) {
    // The sensor follows the injection's estimate.
    sensor_e_offset = utils::normalized_angle(
        degree_t(degree_t(phase_encoder).value() + sensor_e_offset.value() -
                 degree_t(phase_hfi).value()));
  }
}

void foc_controller_t::hfi_thread_run_inside_loop() {
  const vela_mc_conf_t& c = *conf;
  const bool done = is_hfi_estimation_done();
  if (injection_style(c) != style::HFI_ab && done) return;

  const auto& bins = utils::fft_bin_table[static_cast<std::size_t>(hfi_samples_setting)];
  float re0 = 0.0f, im0 = 0.0f, re2 = 0.0f, im2 = 0.0f;
  bins[0](hfi_inductances.data(), re0, im0);
  bins[2](hfi_inductances.data(), re2, im2);
  // Without saliency (or without samples) the second harmonic is noise: no estimate, and the
  // start estimate does not advance.
  if (!(std::hypot(re2, im2) > kMinSaliency * re0)) {
    send_hfi_plot();
    return;
  }
  hfi_raw_angle = radian_t(-utils::fast_atan2(im2, re2).value() / 2.0f);
  radian_t e(hfi_raw_angle.value() + utils::kHalfPi);
  const radian_t opposite(e.value() + utils::kPi);
  if (distance(opposite, hfi_angle) < distance(e, hfi_angle)) e = opposite;

  if (!done) {
    ++hfi_count;
    float re1 = 0.0f, im1 = 0.0f;
    bins[1](hfi_inductances.data(), re1, im1);
    hfi_harmonic_angle = -utils::fast_atan2(im1, re1);
    if (distance(e, hfi_harmonic_angle) < distance(radian_t(e.value() + utils::kPi),
                                                    hfi_harmonic_angle)) {
      ++hfi_flips;
    }
    if (hfi_count == c.hfi_start_samples) {
      const std::atomic<std::int32_t>* verbosity = mock::log::verbosity_level_ptr;
      if (verbosity != nullptr && verbosity->load() > 0) {
        const std::chrono::nanoseconds now =
            mock::log::sim_clock != nullptr
                ? mock::log::sim_clock->time_now().time_since_epoch()
                : std::chrono::nanoseconds(0);
        app_utils::BlockIndent(app_utils::make_string(
            "Estimation done from", utils::normalized_angle(degree_t(e)), "flip count:",
            hfi_flips, "/", c.hfi_start_samples, "@", now));
      }
      if (!(c.foc_loop_freq == c.hfi_freq_start)) update_freq(c.foc_loop_freq);
      if (hfi_flips >= c.hfi_start_samples / 2u) e = radian_t(e.value() + utils::kPi);
      // The fixed-axis trackers take over from here. The 45-degree axis starts from the
      // estimate, not from an unset vector. Their first step is a measure step without a
      // reference: the current then still carries the last rotating vector (20 V against
      // their few volts), which read as a response turns the angle by up to half a turn.
      float sn = 0.0f, cs = 1.0f;
      utils::fast_sincos_better(e, sn, cs);
      set_hfi_sense(cs, sn);
      const style::EnumType s = injection_style(c);
      if (s != style::HFI_ab) {
        hfi_reference = kNaN;
        hfi_step = !(s == style::HFI_45deg || s == style::HFI_45deg_V0V7);
      }
    }
  }
  // The start mode injects only until its estimate is done: from the run that completes it,
  // the observer goes on from the estimate. At standstill the observer has nothing to find
  // the angle from, and torque at its own start angle would turn the rotor the wrong way.
  if (c.e_angle_sensor_mode == sensor_mode::HFI_START && is_hfi_estimation_done()) {
    float sn = 0.0f, cs = 1.0f;
    utils::fast_sincos_better(e, sn, cs);
    obs_x1 = cs * c.motor_flux_linkage;
    obs_x2 = sn * c.motor_flux_linkage;
  }
  hfi_angle = radian_t(wrapped(e.value()));
  phase_hfi = hfi_angle;
  send_hfi_plot();
}

void foc_controller_t::restart_hfi_estimation() {
  control_mode = mode::TrackHFI;
  hfi_index = 0;
  hfi_step = true;
  hfi_reference = kNaN;
  hfi_count = 0;
  hfi_flips = 0;
}

void foc_controller_t::send_hfi_plot() {
  if (hfi_plot_mode == 0) return;
  foc_application_t& app = foc::application();
  const std::uint64_t n = hfi_sample_count;
  const auto send = [&](std::uint64_t index) {
    app.send_hfi_L(static_cast<std::uint8_t>(index), microhenry_t(hfi_inductances[index]));
  };
  if (hfi_plot_mode == -1) {
    if (hfi_plot_counter >= n) hfi_plot_counter = 0;
    send(hfi_plot_counter);
  } else if (hfi_plot_mode <= -2) {
    for (std::uint64_t i = 0; i < n; ++i) send(i);
    if (hfi_plot_mode == -2) {
      hfi_plot_mode = 0;
    } else {
      ++hfi_plot_mode;
      if (control_mode == mode::None) restart_hfi_estimation();
    }
  } else {
    // Every n-th sample from an offset that walks with the counter; the index is counted wide
    // so that a step of 256 or more cannot wrap around and repeat forever.
    const auto stride = static_cast<std::uint64_t>(hfi_plot_mode);
    for (std::uint64_t i = hfi_plot_counter % stride; i < n; i += stride) send(i);
  }
  ++hfi_plot_counter;
}

}  // namespace vela
