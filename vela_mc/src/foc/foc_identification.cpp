// Motor identification on the bench: phase resistance from a slow d-axis current ramp and the
// averaged current and voltage magnitudes, mean inductance and Lq-Ld from the rotating
// injection, and the combined search for a current that gives a usable voltage.
//
// Every result that would divide by a zero current, a zero cycle count or an injection that
// never ran is reported as a failure (NaN with a console line) instead.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "mock/ChibiOS/ch.h"
#include "vela_mc/angle_math.h"
#include "vela_mc/console_printf.h"
#include "vela_mc/foc_controller.h"
#include "vela_mc/foc_supervisor.h"
#include "vela_mc/fourier_bins.h"
#include "vela_mc/sys_lock_scope.h"
#include "vela_mc/utils_math.h"
#include "vela_mc/vela_mc_conf.h"
#include "foc_bench.h"

namespace vela {
namespace {

using namespace foc_units;
using mode = ControlMode_wrapper_t;
using units::impedance::ohm_t;

// Handed back by the measurements for each failure. A comparison with NaN is false, so the
// searches below simply try their next step, and std::isfinite tells a failure from a result.
constexpr float kNaN = __builtin_nanf("");
// The ramp ends within this of the request; the measured current must then be within the
// second value of it.
constexpr float kRampToleranceAmps = 0.001f;
constexpr float kRampFailAmps = 0.1f;
constexpr std::int64_t kSettleMs = 500;
// Averages below this current carry no resistance.
constexpr float kMinAverageAmps = 1e-3f;
constexpr int kHfiInitPolls = 100;
constexpr std::int64_t kInductanceCycleMs = 10;
// Phase-voltage amplitude of a duty cycle: two thirds of the supply, times sqrt(3)/2.
constexpr float kTwoThirds = 0.6666667f;
constexpr float kSqrt3Over2 = 0.8660254f;
constexpr float kMaxInductanceLoopHz = 30000.0f;
constexpr float kHfiSpeedThresholdRpm = 20000.0f;
// The duty search of the inductance measurement at a current.
constexpr float kFirstDuty = 0.02f;
constexpr float kDutyBound = 0.5f;
constexpr float kDutyFactor = 1.5f;
// The current search of the combined measurement.
constexpr float kFirstSearchAmps = 0.5f;
constexpr float kSearchFactor = 1.5f;
constexpr float kUsableVolts = 1.0f;
constexpr std::uint64_t kSearchSamples = 20;
constexpr float kSearchKp = 0.001f;
constexpr float kSearchKi = 1.0f;

}  // namespace

// Drives current along the d axis at a forced electrical angle of 0, waits for it to settle, then
// lets the control loop sum current and voltage magnitudes. R is the ratio of the two averages, so
// 0.5 V over 5 A gives 0.1 Ohm. The request must pass is_bench_current and be nonzero, and n
// counts control samples, from 1 to kMaxBenchCount.
ohm_t foc_controller_t::measure_resistance(ampere_t current, std::uint64_t n) {
  foc_supervisor_t& supervisor = vela::supervisor();
  if (!foc::is_bench_current(current, *conf) || current.value() == 0.0f) {
    vela::comm::printf("current %.2f A out of range", static_cast<double>(current.value()));
    return ohm_t(kNaN);
  }
  if (n == 0 || n > foc::kMaxBenchCount) {
    vela::comm::printf("sample count %llu out of range", static_cast<unsigned long long>(n));
    return ohm_t(kNaN);
  }
  // Both guards last until the method returns, early returns included. They are destroyed in
  // reverse order, so the forced phase ends while the input lock is still held.
  const foc_input_lock_t lock(supervisor);
  const foc::forced_phase_scope_t forced(*this);
  calibration_active = true;
  calibration_phase = radian_t(0.0f);
  current_cmd_d = ampere_t(0.0f);
  current_cmd_q = ampere_t(0.0f);
  control_mode = mode::Current;
  supervisor.start_sampling(SamplingMode_wrapper_t::Immediate, 0, 10,
                            SampleSendMode_wrapper_t::NoSend, false);

  const float target = current.value();
  // A hundredth of the target per millisecond makes the ramp last about 100 ms whatever the
  // current: 5 A rises by 0.05 A a step. Starting the command at 0 keeps the rotor from being
  // jerked into alignment.
  const float step = std::fabs(target) / 100.0f;
  while (std::fabs(current_cmd_d.value() - target) > kRampToleranceAmps) {
    float d = current_cmd_d.value();
    utils::step_towards(d, target, step);
    current_cmd_d = ampere_t(d);
    if (foc::fault_found(supervisor)) return ohm_t(kNaN);
    chThdSleepMilliseconds(1);
  }
  chThdSleepMilliseconds(kSettleMs);
  // The ramp only shows what was commanded. This checks that the measured d current followed, so
  // an open phase or a lack of voltage ends here and not in a false resistance.
  if (std::fabs(current_cmd_d.value() - get_id().value()) > kRampFailAmps) {
    vela::comm::printf("failed ramping current to %.2f A: %.2f A", static_cast<double>(target),
                       static_cast<double>(get_id().value()));
    return ohm_t(kNaN);
  }
  {
    // The count and both sums are cleared under one lock, so no sample lands between the writes
    // and leaves a count that disagrees with its sums.
    const utils::sys_lock_scope_t critical;
    accum_count = 0;
    accum_current = ampere_t(0.0f);
    accum_voltage = volt_t(0.0f);
  }
  // The wait ends at n samples or after n + 1 sleeps of 1 ms, whichever comes first. With n = 20
  // that is 21 sleeps at most, so a loop that delivers no samples cannot hang the caller.
  for (std::uint64_t sleeps = 0; accum_count < n && sleeps <= n; ++sleeps) {
    chThdSleepMilliseconds(1);
    if (foc::fault_found(supervisor)) return ohm_t(kNaN);
  }

  print_state();
  vela::comm::printf("duty cycle  %.2f", static_cast<double>(get_output_dutycycle().value()));
  vela::comm::printf("current set %.2f A", static_cast<double>(target));
  // The sums stop growing once the PWM is off.
  stop_pwm();
  const std::uint64_t count = accum_count;
  if (count < n) {
    vela::comm::printf("failed to collect samples: %d < %d", static_cast<int>(count),
                       static_cast<int>(n));
    return ohm_t(kNaN);
  }
  const float i_avg = accum_current.value() / static_cast<float>(count);
  const float v_avg = accum_voltage.value() / static_cast<float>(count);
  vela::comm::printf("current_avg %.3f A", static_cast<double>(i_avg));
  vela::comm::printf("voltage_avg %.3f V", static_cast<double>(v_avg));
  // Written as a negated comparison so that a NaN average fails too, before the division.
  if (!(i_avg > kMinAverageAmps)) {
    vela::comm::printf("failed: no current measured");
    return ohm_t(kNaN);
  }
  const float r = v_avg / i_avg;
  vela::comm::printf("Measured R: %.3f Ohm (I=%.3f A, %d samples)\n", static_cast<double>(r),
                     static_cast<double>(target), static_cast<int>(count));
  return ohm_t(r);
}

// Injects a rotating voltage at a held angle, and averages the spectrum of the inductance table
// over n reads. It returns the mean inductance; the optional outputs receive the injected current
// and Lq-Ld. Both are set to NaN first, so an early return never leaves a stale value with the
// caller.
microhenry_t foc_controller_t::measure_inductance(dutycycle_t duty, std::uint64_t n,
                                                  ampere_t* current_out, microhenry_t* diff_out) {
  foc_supervisor_t& supervisor = vela::supervisor();
  if (current_out != nullptr) *current_out = ampere_t(kNaN);
  if (diff_out != nullptr) *diff_out = microhenry_t(kNaN);
  const float d = duty.value();
  // A duty of 0.1 on a 24 V supply gives 0.1 * 24 * 0.6667 * 0.8660, about 1.39 V. The filtered
  // supply can still be 0 V, which the check below refuses.
  const float amplitude =
      d * supervisor.get_input_voltage_filtered().value() * kTwoThirds * kSqrt3Over2;
  if (!(d > 0.0f && d < 1.0f) || !(amplitude > 0.0f && std::isfinite(amplitude))) {
    vela::comm::printf("duty cycle %.3f gives no injection", static_cast<double>(d));
    return microhenry_t(kNaN);
  }
  if (n == 0 || n > foc::kMaxBenchCount) {
    vela::comm::printf("cycle count %llu out of range", static_cast<unsigned long long>(n));
    return microhenry_t(kNaN);
  }

  // Declared before the lock and the forced phase, so it is destroyed after both of them. The
  // edits below go to its copy, and the controller gets them through apply().
  foc::configuration_copy_t configuration(*this);
  const foc_input_lock_t lock(supervisor);
  stop_pwm();
  const foc::forced_phase_scope_t forced(*this);
  calibration_active = true;
  // Holds the angle the motor has now, where measure_resistance pulls the rotor to 0.
  calibration_phase = radian_t(get_phase());
  current_cmd_d = ampere_t(0.0f);
  current_cmd_q = ampere_t(0.0f);
  control_mode = mode::Current;

  vela_mc_conf_t& c = configuration.copy;
  c.e_angle_sensor_mode = sensor_mode_t_wrapper_t::HFI;
  c.hfi_flavor = mc_hfi_style_wrapper_t::HFI_ab;
  c.hfi_voltage_start = volt_t(amplitude);
  c.hfi_voltage_run = volt_t(amplitude);
  c.hfi_voltage_max = volt_t(amplitude);
  c.hfi_speed_threshold = rpm_t(kHfiSpeedThresholdRpm);
  c.hfi_samples = hfi_sample_t_wrapper_t::_32;
  // The loop frequency is capped before the start frequency is taken from it. A 40 kHz loop
  // becomes 30 kHz and the injection starts at 30 kHz; in the other order the two would disagree.
  c.foc_loop_freq =
      units::frequency::hertz_t(std::min(c.foc_loop_freq.value(), kMaxInductanceLoopHz));
  c.hfi_freq_start = units::frequency::kilohertz_t(c.foc_loop_freq);
  configuration.apply();
  chThdSleepMilliseconds(1);

  restart_hfi_estimation();
  int polls = 0;
  // A nonzero hfi_count shows that the restarted estimate has run, so the tables hold data from
  // this injection. The wait gives up after 100 polls of 1 ms.
  while (hfi_count == 0 && polls < kHfiInitPolls) {
    chThdSleepMilliseconds(1);
    ++polls;
  }
  if (hfi_count == 0) {
    vela::comm::printf("failed HFI init");
    return microhenry_t(kNaN);
  }

  const auto& bins = utils::fft_bin_table[static_cast<std::size_t>(hfi_samples_setting)];
  float sum_l = 0.0f;
  float sum_diff = 0.0f;
  float sum_i = 0.0f;
  for (std::uint64_t k = 0; k < n; ++k) {
    if (supervisor.get_fault() != FaultType_wrapper_t::NoFault) return microhenry_t(kNaN);
    chThdSleepMilliseconds(kInductanceCycleMs);
    float re = 0.0f, im = 0.0f;
    // Bin 0 supplies the mean of a table and bin 2 the part that varies twice across it. Taking
    // the magnitude of bin 2 makes the Lq-Ld figure independent of the angle at which the rotor
    // rests.
    bins[0](hfi_inductances.data(), re, im);
    sum_l += re;
    bins[2](hfi_inductances.data(), re, im);
    sum_diff += 4.0f * std::hypot(re, im);
    bins[0](hfi_current_deltas.data(), re, im);
    sum_i += re;
  }
  stop_pwm();
  const float count = static_cast<float>(n);
  if (current_out != nullptr) *current_out = ampere_t(sum_i / count);
  if (diff_out != nullptr) *diff_out = microhenry_t(sum_diff / count);
  return microhenry_t(sum_l / count);
}

// Finds the duty whose injection reaches the wanted current using single-cycle measurements, then
// repeats it with n cycles for the result.
microhenry_t foc_controller_t::measure_inductance_current(ampere_t current, std::uint64_t n,
                                                          microhenry_t* diff_out) {
  float duty = kFirstDuty;
  float last = duty;
  // The duties tried are 0.02, 0.03, 0.045 and so on up to about 0.342; the next, 0.513, is past
  // the bound. If none reaches the current, the final measurement uses 0.342.
  while (duty < kDutyBound) {
    ampere_t reached(kNaN);
    // Only the current matters here. A failed trial leaves reached at NaN, the comparison is false
    // and the search goes on to a larger duty.
    measure_inductance(dutycycle_t(duty), 1, &reached, nullptr);
    last = duty;
    if (reached >= current) break;
    duty *= kDutyFactor;
  }
  return measure_inductance(dutycycle_t(last), n, nullptr, diff_out);
}

// Searches for a test current, then measures resistance and inductance with it. The caller's
// outputs are written only after both succeeded, so on false they keep their old values.
bool foc_controller_t::measure_res_ind(ohm_t& resistance, microhenry_t& inductance,
                                       microhenry_t* diff_out, std::uint64_t n) {
  foc::configuration_copy_t configuration(*this);
  configuration.copy.current_kp = ohm_t(kSearchKp);
  configuration.copy.current_ki = units::observer::ohm_per_second_t(kSearchKi);
  configuration.point();

  const float half_max = conf->phase_current_max.value() / 2.0f;
  float i = kFirstSearchAmps;
  bool usable = false;
  // Tries 0.5, 0.75, 1.125 A and so on until current times resistance exceeds 1 V. At 0.1 Ohm that
  // takes more than 10 A, first met at about 12.8 A if half the phase limit allows it. A failed
  // trial gives NaN and counts as not usable.
  while (i < half_max) {
    const ohm_t r = measure_resistance(ampere_t(i), kSearchSamples);
    if (i * r.value() > kUsableVolts) {
      usable = true;
      break;
    }
    i *= kSearchFactor;
  }
  // Without a usable voltage, half the phase limit is the strongest test this routine permits.
  if (!usable || i < 0.01f) i = half_max;

  // A measurement that failed has said why; the search then fails as a whole and hands back
  // no result.
  const ohm_t r = measure_resistance(ampere_t(i), n);
  if (!std::isfinite(r.value())) {
    vela::comm::printf("resistance and inductance search failed: no resistance at %.2f A",
                       static_cast<double>(i));
    return false;
  }
  vela::comm::printf("measured resistance: %.3f Ohm", static_cast<double>(r.value()));
  microhenry_t diff(kNaN);
  // An inductance cycle takes 10 ms against about 1 ms per resistance wait, so a tenth of n keeps
  // the times alike: n = 100 gives 10 cycles. The floor of 1 matters for n below 10, as a count of
  // 0 is refused.
  const microhenry_t l =
      measure_inductance_current(ampere_t(i), std::max<std::uint64_t>(1, n / 10), &diff);
  if (!std::isfinite(l.value()) || !std::isfinite(diff.value())) {
    vela::comm::printf("resistance and inductance search failed: no inductance at %.2f A",
                       static_cast<double>(i));
    return false;
  }
  vela::comm::printf("measured inductance: %.3f uH", static_cast<double>(l.value()));
  resistance = r;
  inductance = l;
  if (diff_out != nullptr) *diff_out = diff;
  return true;
}

}  // namespace vela
