// The console's calibration procedures (flux linkage at a duty cycle and from an open-loop
// spin-up, the iC-MU raw-signal run, waiting for the fault to clear).
#include "vela_mc/mc_calib.h"
// Before any header that opens vela::comm: the application's header names ::comm types
// unqualified inside namespace vela.
#include "vela_mc/vela_mc.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>

#include "mock/ChibiOS/ch.h"
#include "vela_mc/console_printf.h"
#include "vela_mc/encoder_adapter.h"
#include "vela_mc/foc_controller.h"

namespace vela::mc_calib {

// Runs calibrations that drive the motor, let it settle, average sampled readings and compute a
// result from them. The two flux linkage measurements work on this per-thread copy of the
// configuration: a context_t fills it from the controller, edits take effect through
// conf_restore::apply, and the destructor applies the backup. Each procedure declares its
// restoring object first, then the input lock, then the release guard. Destruction runs in
// reverse, so the motor is released before the lock goes and the old settings return; keep that
// order.
thread_local vela_mc_conf_t mcconf;

namespace conf_restore {

// There is one backup per thread, so two context_t objects must not be alive at once on a thread:
// the second would overwrite the backup with settings the first procedure had already changed.
thread_local vela_mc_conf_t mcconf_backup;

namespace {
void apply(const vela_mc_conf_t& c) {
  vela_mc.set_configuration(reflexio::reflexio_view<const vela_mc_conf_t>{{}, &c});
}
}  // namespace

context_t::context_t() {
  mcconf_backup = vela_mc.get_configuration();
  mcconf = mcconf_backup;
}

context_t::~context_t() { apply(mcconf_backup); }

}  // namespace conf_restore

namespace {

using units::current::ampere_t;
using units::magnetic_flux::milliweber_t;
using rpm_t = units::angular_velocity::rpm_t;
using dutycycle_t = units::dutycycle_dim::dutycycle_t;

constexpr float kNaN = __builtin_nanf("");
// Linkage is volts divided by electrical rad/s. One erpm is pi/30 rad/s, so volts per erpm times
// 30/pi gives webers, and times 1000 gives milliwebers, a factor of about 9549.3.
constexpr float kPi = 3.14159265f;
// Volts per erpm times this are milliwebers.
constexpr float kVoltsPerErpmToMilliwebers = 30000.0f / kPi;
constexpr float kRadPerSecPerErpm = kPi / 30.0f;
// Below this mean speed (erpm) the motor did not turn: no flux linkage from it.
constexpr float kMinMeanSpeedErpm = 1.0f;
// Below this electrical speed (rad/s) a coasting sample says nothing.
constexpr float kMinUndrivenRadPerSec = 1.0f;

// The counts below are loop passes, so their duration depends on the sleep in each loop: 100 ramp
// steps of 10 ms take about 1 s, 500 fault polls of 10 ms about 5 s, and 10000 open-loop samples
// of 100 us about 1 s.
constexpr int kRampSteps = 100;
constexpr int kFluxSamples = 1000;
constexpr int kFaultPolls = 500;
constexpr int kAlignmentSteps = 200;
constexpr int kStandstillSamples = 1000;
constexpr int kSpinUpTimeoutSteps = 15000;
constexpr int kSpinUpCheckAfter = 4000;
constexpr float kSpinUpSpeedErpm = 12000.0f;
constexpr int kOpenloopSamples = 10000;
// One RTOS tick. Slept as microseconds: the RTOS's tick sleeps below a millisecond only yield.
constexpr std::int64_t kTickUs = 100;
constexpr int kMaxUndrivenSamples = 2000;
constexpr float kMinUndrivenDuty = 0.02f;
constexpr float kMaxAccelerationErpmPerS = 1e6f;

constexpr float kEncoderDuty = 0.1f;
constexpr float kEncoderDutyTolerance = 0.01f;
constexpr int kSpinUpPolls = 200;  // every 50 ms up to 9,950 ms
constexpr float kRawSamplesPerMasterPeriod = 140.0f;
constexpr std::int64_t kMaxRawStepUs = 100;
constexpr std::byte kIcmuRawDataId{248};

// Releases the motor on every exit; unless an exception is leaving, waits up to a second for
// the release too (a sleep must not throw during unwinding).
class release_on_exit_t {
 public:
  explicit release_on_exit_t(bool wait) : wait(wait) {}
  ~release_on_exit_t() {
    vela_mc.release_motor();
    // Comparing with the count stored at construction, rather than with zero, tells a normal exit
    // from unwinding even when the guard was itself created while another exception was in flight.
    if (wait && std::uncaught_exceptions() == exceptions) {
      vela_mc.wait_for_motor_release(units::time::second_t(1.0f));
    }
  }
  release_on_exit_t(const release_on_exit_t&) = delete;
  release_on_exit_t& operator=(const release_on_exit_t&) = delete;

 private:
  const bool wait;
  const int exceptions = std::uncaught_exceptions();
};

bool finite_positive(float v) { return std::isfinite(v) && v > 0.0f; }

// [248, first, second] (little-endian 16-bit words) when the sensor answers.
void send_icmu_raw_data() {
  std::uint16_t first = 0;
  std::uint16_t second = 0;
  // A failed read drops this sample without a retry, so the host can receive fewer packets than
  // the samples it asked for.
  if (vela_mc.encoder().read_raw_data(first, second) != icmu::fctStatus::Success) return;
  const std::array<std::byte, 5> packet{
      kIcmuRawDataId, std::byte(first & 0xFF), std::byte(first >> 8), std::byte(second & 0xFF),
      std::byte(second >> 8)};
  vela_mc.commandsHandler().send_packet(packet, nullptr);
}

// Reads the whole current configuration and changes one member, so the other settings stay as they
// are in the controller at that moment.
void apply_position_sensor(sensor_port_mode_wrapper_t::EnumType sensor) {
  vela_mc_conf_t next = vela_mc.get_configuration();
  next.position_sensor = sensor;
  vela_mc.set_configuration(reflexio::reflexio_view<const vela_mc_conf_t>{{}, &next});
}

}  // namespace

// Time is counted as 10 ms per sleep, not measured. The result comes from a fresh read after the
// wait, so a fault that clears during the last sleep still counts as cleared.
bool wait_until_no_fault(float timeout_ms) {
  float waited = 0.0f;
  while (vela_mc.get_fault() != FaultType_wrapper_t::NoFault && waited < timeout_ms) {
    chThdSleepMilliseconds(10);
    waited += 10.0f;
  }
  if (waited > timeout_ms) chThdSleepMilliseconds(1000);
  return vela_mc.get_fault() == FaultType_wrapper_t::NoFault;
}

// Ramps to the duty cycle in about a second, averages voltage, speed and current for another, and
// solves the steady-state voltage equation for the linkage. Failures are printed and returned as
// NaN, so callers must test the value before using it.
milliweber_t measure_flux_linkage(float duty) {
  // The finiteness test must stay: a NaN duty would pass both comparisons. A negative duty is
  // accepted and turns the motor the other way.
  if (!std::isfinite(duty) || duty == 0.0f || std::fabs(duty) > 1.0f) {
    vela::comm::printf("linkage measure error - duty %.3f out of range", static_cast<double>(duty));
    return milliweber_t(kNaN);
  }
  const conf_restore::context_t scope;
  conf_restore::apply(mcconf);
  const vela_mc_t::InputLock lock(vela_mc);
  const release_on_exit_t release(false);
  for (int k = 0; k < kRampSteps; ++k) {
    vela_mc.set_dutycycle(dutycycle_t(static_cast<float>(k) * duty / kRampSteps));
    chThdSleepMilliseconds(10);
  }
  const foc_controller_t& foc = vela_mc.foc_instance();
  float vq = 0.0f;
  float speed = 0.0f;
  float current = 0.0f;
  for (int k = 0; k < kFluxSamples; ++k) {
    vq += foc.get_vq().value();
    speed += vela_mc.get_e_speed().value();
    current += vela_mc.get_tot_current_directional().value();
    chThdSleepMilliseconds(1);
  }
  // Driving stops here, before the arithmetic and any console message; the guard repeats the
  // release on exit.
  vela_mc.release_motor();
  vq /= kFluxSamples;
  speed /= kFluxSamples;
  current /= kFluxSamples;
  // Written as a negated comparison so that a NaN mean is refused as well as a speed too small to
  // divide by.
  if (!(std::fabs(speed) >= kMinMeanSpeedErpm)) {
    vela::comm::printf("linkage measure error - motor not turning: %.1f erpm",
                       static_cast<double>(speed));
    return milliweber_t(kNaN);
  }
  const float r = vela_mc.get_configuration().motor_phase_r.value();
  // Taking off the resistive drop leaves the voltage induced by rotation. With 6 V, 0.1 ohm, 2 A
  // and 3000 erpm: (6 - 0.2) / 3000 * 9549.3 is about 18.5 mWb.
  return milliweber_t((vq - r * current) / speed * kVoltsPerErpmToMilliwebers);
}

// Spins the motor open loop, derives the linkage from the driven averages, then checks it against
// the coasting voltage. linkage is written before its own validity test, so it can hold a rejected
// value when the result is false. linkage_undriven is written only if coasting gave samples, so
// read undriven_samples first.
bool measure_flux_linkage_openloop(ampere_t current, float duty, float acceleration,
                                   units::impedance::ohm_t resistance,
                                   units::inductance::microhenry_t inductance,
                                   milliweber_t& linkage, milliweber_t& linkage_undriven,
                                   std::uint64_t& undriven_samples) {
  const float i = current.value();
  const float r = resistance.value();
  const float l = inductance.value();
  if (!finite_positive(i) || i > vela_mc.get_configuration().phase_current_max.value() ||
      !finite_positive(duty) || duty > 1.0f || !finite_positive(acceleration) ||
      acceleration > kMaxAccelerationErpmPerS || !std::isfinite(r) || r < 0.0f ||
      !std::isfinite(l) || l < 0.0f) {
    vela::comm::printf("linkage measure error - request out of range");
    return false;
  }
  const conf_restore::context_t scope;
  mcconf.e_angle_sensor_mode = sensor_mode_t_wrapper_t::SENSORLESS;
  // Both gains share the factor 1000 per second, which makes ki / kp equal to R / L and so matches
  // the controller to the winding. For example, 20 uH gives 0.02 ohm and 0.05 ohm gives 50 ohm per
  // second.
  mcconf.current_kp = units::impedance::ohm_t(l * 1e-6f * 1000.0f);
  mcconf.current_ki = units::observer::ohm_per_second_t(r * 1000.0f);
  mcconf.dq_decoupling = dq_decoupling_mode_t_wrapper_t::DISABLED;
  conf_restore::apply(mcconf);

  for (int k = 0; k < kFaultPolls && vela_mc.get_fault() != FaultType_wrapper_t::NoFault; ++k) {
    chThdSleepMilliseconds(10);
  }
  // The loop also ends when its polls run out, hence the second look. Returning here needs no
  // motor release, since nothing has been driven yet.
  if (vela_mc.get_fault() != FaultType_wrapper_t::NoFault) return false;

  chThdSleepMilliseconds(1000);
  const vela_mc_t::InputLock lock(vela_mc);
  const release_on_exit_t release(true);
  foc_controller_t& foc = vela_mc.foc_instance();
  const auto duty_now = [] { return std::fabs(vela_mc.get_output_dutycycle().value()); };

  // Raises the current at zero speed so that the rotor is pulled to a fixed angle before the field
  // starts to turn.
  for (int j = 0; j < kAlignmentSteps; ++j) {
    foc.set_openloop(ampere_t(static_cast<float>(j) * i / kAlignmentSteps), rpm_t(0.0f));
    chThdSleepMilliseconds(1);
  }
  // With the rotor still, this mean duty covers just the resistive drop. The spin-up uses it to
  // tell whether the target duty lies far enough above standstill.
  float standstill = 0.0f;
  for (int k = 0; k < kStandstillSamples; ++k) {
    standstill += duty_now();
    chThdSleepMilliseconds(1);
  }
  standstill /= kStandstillSamples;

  const float direction = vela_mc.get_configuration().invert_direction ? -1.0f : 1.0f;
  // The commanded speed s stays a magnitude; direction is applied only in the command, so s can
  // later divide the voltage magnitude.
  float s = 0.0f;
  float peak = 0.0f;
  int c = 0;
  for (;;) {
    if (duty_now() >= duty) break;
    // One step lasts about 1 ms: 2000 erpm/s adds 2 erpm per step and reaches 12000 erpm after
    // 6000 steps. At 500 erpm/s the timeout comes at about 7500 erpm unless the duty is reached
    // first.
    s += acceleration / 1000.0f;
    foc.set_openloop(current, rpm_t(direction * s));
    chThdSleepMilliseconds(1);
    const float d = duty_now();
    peak = std::max(peak, d);
    const char* error = nullptr;
    if (c == kSpinUpTimeoutSteps) {
      error = "linkage measure error - timeout";
    } else if (c > kSpinUpCheckAfter) {
      // Duty normally rises with speed, so a fall below 70% of its peak suggests the rotor no
      // longer follows the field. The check waits for 4000 steps to let the start settle.
      if (d < 0.7f * peak) {
        error = "linkage measure error - duty not reached";
      } else if (duty < 1.1f * standstill) {
        error = "linkage measure error - duty still";
      }
    }
    if (error != nullptr) {
      vela::comm::printf("%s", error);
      vela::comm::printf("failed spin-up");
      return false;
    }
    if (s >= kSpinUpSpeedErpm) break;
    ++c;
  }
  vela::comm::printf("duty: %.2f%%; duty_now %.2f%%; cnt %d; rpm_now: %.0f erpm",
                     static_cast<double>(100.0f * duty),
                     static_cast<double>(100.0f * vela_mc.get_output_dutycycle().value()), c,
                     static_cast<double>(s));
  chThdSleepMilliseconds(1000);

  float vq = 0.0f, vd = 0.0f, iq = 0.0f, id = 0.0f;
  for (int k = 0; k < kOpenloopSamples; ++k) {
    vq += foc.get_vq().value();
    vd += foc.get_vd().value();
    iq += foc.get_iq().value();
    id += foc.get_id().value();
    chThdSleepMicroseconds(kTickUs);
  }
  vq /= kOpenloopSamples;
  vd /= kOpenloopSamples;
  iq /= kOpenloopSamples;
  id /= kOpenloopSamples;
  // Open loop, the commanded frame need not line up with the rotor. Vector lengths do not depend
  // on that angle, so magnitudes are used instead of single axes.
  const float v_abs = std::sqrt(vq * vq + vd * vd);
  const float i_abs = std::sqrt(iq * iq + id * id);
  // uH times A is uWb, hence the division by 1000. With 7 V, 0.05 ohm, 10 A, 3000 erpm and 50 uH:
  // 6.5 / 3000 * 9549.3 - 0.5 is about 20.2 mWb.
  const float lambda = (v_abs - r * i_abs) / s * kVoltsPerErpmToMilliwebers - l * i_abs / 1000.0f;
  linkage = milliweber_t(lambda);
  // The observer gain divides by the linkage squared.
  if (!finite_positive(lambda)) {
    vela::comm::printf("linkage measure error - linkage %.3f mWb", static_cast<double>(lambda));
    return false;
  }

  mcconf.motor_phase_r = resistance;
  mcconf.motor_phase_l = units::inductance::millihenry_t(l / 1000.0f);
  mcconf.motor_flux_linkage = units::magnetic_flux::weber_t(lambda / 1000.0f);
  const float webers = lambda / 1000.0f;
  // A linkage of 20 mWb is 0.02 Wb, so the gain becomes 500 / 0.0004 = 1,250,000.
  mcconf.e_angle_obs_gain = units::observer::hertz_per_weber_square_t(500.0f / (webers * webers));
  conf_restore::apply(mcconf);
  chThdSleepMilliseconds(500);

  vela_mc.release_motor();
  chThdSleepMilliseconds(5);
  std::uint64_t n = 0;
  float sum = 0.0f;
  // Coasting is sampled for about 200 ms at most, and ends early once the duty falls under 2%.
  // Each reading is volts over rad/s: 10 V at 500 rad/s gives 20 mWb.
  for (int k = 0; k < kMaxUndrivenSamples &&
                  std::fabs(foc.get_output_dutycycle().value()) >= kMinUndrivenDuty;
       ++k) {
    const float w = foc.get_e_speed_faster().value() * kRadPerSecPerErpm;
    if (std::fabs(w) >= kMinUndrivenRadPerSec) {
      sum += foc.get_vq().value() / w * 1000.0f;
      ++n;
    }
    chThdSleepMicroseconds(kTickUs);
  }
  undriven_samples = n;
  if (n > 0) linkage_undriven = milliweber_t(sum / static_cast<float>(n));
  return true;
}

// Spins the motor at 10% duty without the position sensor, then streams raw sensor readings at a
// pace matched to the speed. A request for 0 samples is accepted and still spins and stops the
// motor.
bool calibrate_encoder(std::uint32_t samples) {
  if (samples > kMaxRawSamples) {
    vela::comm::printf("encoder calibration: %u samples out of range", samples);
    return false;
  }
  const sensor_port_mode_wrapper_t::EnumType sensor = vela_mc.get_configuration().position_sensor;
  const bool switched = sensor != sensor_port_mode_wrapper_t::Sensorless;
  if (switched) apply_position_sensor(sensor_port_mode_wrapper_t::Sensorless);
  // Puts the sensor mode back on every exit.
  struct sensor_back_t {
    bool switched;
    sensor_port_mode_wrapper_t::EnumType sensor;
    ~sensor_back_t() {
      if (switched) apply_position_sensor(sensor);
    }
  } const back{switched, sensor};
  const vela_mc_t::InputLock lock(vela_mc);
  const release_on_exit_t release(false);
  // Each motor command written out in this function has its own lock_override_once just before it,
  // because the input lock is held; keep the pairs together.
  vela_mc.lock_override_once();
  vela_mc.set_dutycycle(dutycycle_t(kEncoderDuty));

  bool spinning = false;
  for (int poll = 0; poll < kSpinUpPolls; ++poll) {
    if (poll > 0) chThdSleepMilliseconds(50);
    if (std::fabs(vela_mc.get_output_dutycycle().value() - kEncoderDuty) <= kEncoderDutyTolerance) {
      spinning = true;
      break;
    }
  }
  // The encoder is still in normal mode here, so this exit has no mode to switch back.
  if (!spinning) {
    vela::comm::printf("failed spinning motor to %.3f duty", static_cast<double>(kEncoderDuty));
    vela_mc.lock_override_once();
    vela_mc.release_motor();
    return false;
  }
  chThdSleepMilliseconds(50);
  EncoderAdapter& encoder = vela_mc.encoder();
  encoder.switch_to_calibration_mode();
  const float periods = static_cast<float>(encoder.get_nb_master_period());
  // A negative speed turns the sensor as fast: the rate counts either way.
  const float rate =
      std::trunc(kRawSamplesPerMasterPeriod * periods * std::fabs(vela_mc.get_output_speed().value()) / 60.0f);
  const auto per_second = static_cast<std::uint32_t>(std::min(rate, 4294967295.0f));
  // With 32 master periods at 600 rpm the rate is 140 * 32 * 10 = 44800 per second, a step of 22
  // us. At 60 rpm the step would be 223 us and is held to 100. A standstill rate of 0 must not
  // reach the division.
  const std::int64_t step_us =
      per_second == 0 ? kMaxRawStepUs
                      : std::min<std::int64_t>(kMaxRawStepUs, 1'000'000 / per_second);
  for (std::uint32_t k = 0; k < samples; ++k) {
    chThdSleepMicroseconds(step_us);
    send_icmu_raw_data();
  }
  vela_mc.lock_override_once();
  vela_mc.set_brake_current(ampere_t(0.0f));
  chThdSleepMilliseconds(500);
  vela_mc.lock_override_once();
  vela_mc.release_motor();
  encoder.switch_to_normal_mode();
  return true;
}

}  // namespace vela::mc_calib
