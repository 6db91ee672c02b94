// Aligning the position sensor with the electrical phase on the bench: the ratio between the
// sensor's electrical angle and the phase, and the sensor's electrical offset. Both routines
// hold a d-axis current on a forced phase and turn it step by step while the sensor follows.
//
// Both hold the input lock and hand the application a configuration whose encoder offset is 0;
// a routine that succeeds leaves it so (the console sets the detected offset when asked), one
// that fails gives the application back the configuration it found. A routine fails as soon as
// a fault is raised or anything else takes the forced drive away, and when the sensor did not
// follow the forced phase: its reading would then say nothing of the phase.
#include <cmath>
#include <cstdint>

#include "mock/ChibiOS/ch.h"
#include "vela_mc/angle_math.h"
#include "vela_mc/console_printf.h"
#include "vela_mc/encoder_adapter.h"
#include "vela_mc/foc_application.h"
#include "vela_mc/foc_controller.h"
#include "vela_mc/foc_supervisor.h"
#include "vela_mc/utils_math.h"
#include "vela_mc/vela_mc_conf.h"
#include "foc_bench.h"
#include "foc_internal.h"

namespace vela {
namespace {

using namespace foc_units;
using mode = ControlMode_wrapper_t;

constexpr float kDegPerRad = 57.29578f;
constexpr float kPhaseStep = utils::kTwoPi / 500.0f;
constexpr int kIndexSearchTurns = 31;
constexpr std::int64_t kSyncSettleMs = 500;
constexpr std::int64_t kRatioSettleMs = 300;
constexpr int kRatioIterations = 10;
constexpr float kIterationDegrees = 120.0f;
constexpr float kIterationRadians = 2.0943952f;
constexpr std::int64_t kOffsetStepMs = 4;
// Most steps of one direction of the offset detection.
constexpr std::uint64_t kMaxOffsetSteps = 1000;
// A sensor that turned less than this per iteration on average did not follow the phase.
constexpr float kMinFollowDegrees = 1.0f;
// The offsets seen at the steps, as unit vectors, sum to a mean of length near 1 when the sensor
// kept one offset to the turning phase, and to (nearly) nothing when it stood still.
constexpr float kMinFollowResultant = 0.9f;

double deg(radian_t a) { return static_cast<double>(a.value() * kDegPerRad); }
double deg_0_360(radian_t a) {
  return static_cast<double>(utils::normalized_angle(degree_t(a.value() * kDegPerRad)).value());
}

// The configuration the encoder routines run on: the saved one with the encoder offset (and
// any member the routine clears) at 0. The application gets it too, so that its record and
// the controller agree. On leaving, the saved configuration is applied again, with the offset
// at 0 once the routine has succeeded.
class encoder_configuration_t : public foc::configuration_copy_t {
 public:
  encoder_configuration_t(foc_controller_t& c, foc_supervisor_t& s)
      : configuration_copy_t(c), supervisor(s) {
    copy.encoder_e_offset = degree_t(0.0f);
  }
  ~encoder_configuration_t() {
    controller.apply_configuration(restored);
    controller.conf = saved_pointer;
    applied = false;
    supervisor.set_configuration(restored);
  }
  encoder_configuration_t(const encoder_configuration_t&) = delete;
  encoder_configuration_t& operator=(const encoder_configuration_t&) = delete;

  void apply_and_hand_over() {
    apply();
    supervisor.set_configuration(copy);
  }
  void keep_zero_offset() { restored.encoder_e_offset = degree_t(0.0f); }

 private:
  foc_supervisor_t& supervisor;
};

// The d current on the forced phase that the sensor must follow. A fault, or anything else
// that takes the drive (a fault stop, the heartbeat's zero current, a command let through the
// lock), leaves the sensor where the phase no longer is.
class forced_drive_t {
 public:
  forced_drive_t(foc_controller_t& c, const foc_supervisor_t& s, ampere_t i)
      : controller(c), supervisor(s), current(i) {}

  // Sleeps ms; false, with the reason printed, when the drive did not stand until the end.
  [[nodiscard]] bool wait(std::int64_t ms) const {
    chThdSleepMilliseconds(ms);
    if (foc::fault_found(supervisor)) return false;
    if (controller.control_mode != mode::Current || !controller.calibration_active ||
        controller.current_cmd_d.value() != current.value()) {
      vela::comm::printf("Motor drive stopped during the alignment");
      return false;
    }
    return true;
  }

  // One electrical turn of the forced phase from 0, wrapped at each step.
  [[nodiscard]] bool sync_rotation(bool verbose) const {
    if (verbose) {
      vela::comm::printf("position before sync rotation: encoder %.2f deg, phase %.2f deg",
                         deg(controller.phase_encoder), deg(controller.calibration_phase));
    }
    for (float a = 0.0f; a < utils::kTwoPi; a += kPhaseStep) {
      controller.calibration_phase = utils::normalized_angle(radian_t(a));
      if (!wait(1)) return false;
    }
    if (verbose) {
      vela::comm::printf("position after sync rotation: encoder %.2f deg, phase %.2f deg",
                         deg(controller.phase_encoder), deg(controller.calibration_phase));
    }
    return true;
  }

 private:
  foc_controller_t& controller;
  const foc_supervisor_t& supervisor;
  const ampere_t current;
};

}  // namespace

bool foc_controller_t::encoder_detect_ratio(ampere_t current, bool verbose, float& ratio) {
  foc_supervisor_t& supervisor = vela::supervisor();
  if (!foc::is_bench_current(current, *conf)) {
    vela::comm::printf("current %.2f A out of range", static_cast<double>(current.value()));
    return false;
  }
  const foc_input_lock_t lock(supervisor);
  const foc::forced_phase_scope_t forced(*this);
  encoder_configuration_t configuration(*this, supervisor);
  configuration.copy.motor_phase_lq_ld_diff = units::inductance::millihenry_t(0.0f);
  configuration.apply_and_hand_over();
  current_cmd_d = current;
  current_cmd_q = ampere_t(0.0f);
  calibration_active = true;
  calibration_phase = radian_t(0.0f);
  control_mode = mode::Current;
  const forced_drive_t drive(*this, supervisor, current);

  const EncoderAdapter& sensor = foc::application().encoder();
  int turns = 0;
  while (!sensor.index_found()) {
    if (turns == kIndexSearchTurns) {
      if (verbose) vela::comm::printf("Couldn't find index");
      return false;
    }
    for (float a = 0.0f; a < utils::kTwoPi; a += kPhaseStep) {
      calibration_phase = radian_t(a);
      if (!drive.wait(1)) return false;
    }
    ++turns;
  }
  if (verbose) vela::comm::printf("Index found in %d steps", turns);
  if (!drive.sync_rotation(verbose) || !drive.wait(kSyncSettleMs)) return false;
  supervisor.start_sampling(SamplingMode_wrapper_t::Immediate, 0, 50,
                            SampleSendMode_wrapper_t::NoSend, false);

  float sum_sin = 0.0f;
  float sum_cos = 0.0f;
  int summed = 0;
  for (const float d : {1.0f, -1.0f}) {
    const radian_t e0 = phase_encoder;
    vela::comm::printf("------ rotating phase in iterations of %.2f deg",
                       static_cast<double>(d * kIterationDegrees));
    for (int i = 0; i < kRatioIterations; ++i) {
      const radian_t a0 = calibration_phase;
      const radian_t p0 = phase_encoder;
      float a = a0.value();
      while (d * (a - a0.value()) < kIterationRadians) {
        a += d * kPhaseStep;
        calibration_phase = utils::normalized_angle(radian_t(a));
        if (!drive.wait(1)) return false;
      }
      calibration_phase = utils::normalized_angle(radian_t(a));
      if (!drive.wait(kRatioSettleMs)) return false;
      const radian_t delta = utils::angle_difference(phase_encoder, p0);
      if (i >= 3) {
        sum_sin += std::sin(d * delta.value());
        sum_cos += std::cos(d * delta.value());
        ++summed;
      }
      if (verbose) {
        vela::comm::printf("iteration %d encoder rotated %.2f deg (from %3.2f deg) - encoder %.2f deg",
                           i, deg(delta), deg_0_360(a0), deg_0_360(phase_encoder));
      }
      if (i >= 4 && std::fabs(delta.value() / 2.0f) >
                        std::fabs(utils::angle_difference(phase_encoder, e0).value())) {
        break;
      }
    }
  }
  const float m = std::atan2(sum_sin, sum_cos) * kDegPerRad;
  // A sensor that did not follow gives no ratio (120 / 0).
  if (summed == 0 || !(std::fabs(m) >= kMinFollowDegrees)) {
    vela::comm::printf("Encoder did not follow the phase");
    return false;
  }
  ratio = std::round(kIterationDegrees / m);
  if (verbose) vela::comm::printf("Detected ratio: %.2f", static_cast<double>(ratio));
  configuration.keep_zero_offset();
  return true;
}

bool foc_controller_t::encoder_detect_offset(ampere_t current, bool verbose, degree_t& offset,
                                             float turns, std::uint64_t settle_ms,
                                             std::uint64_t steps) {
  foc_supervisor_t& supervisor = vela::supervisor();
  if (steps == 0) {
    const float from_turns = turns * 3.0f;
    steps = from_turns >= 1.0f && from_turns <= static_cast<float>(kMaxOffsetSteps)
                ? static_cast<std::uint64_t>(from_turns)
                : 0;
  }
  if (!foc::is_bench_current(current, *conf) || steps == 0 || steps > kMaxOffsetSteps ||
      settle_ms > foc::kMaxSettleMs) {
    vela::comm::printf("offset detection out of range: %.2f A, %llu steps, %llu ms",
                       static_cast<double>(current.value()), static_cast<unsigned long long>(steps),
                       static_cast<unsigned long long>(settle_ms));
    return false;
  }
  const foc_input_lock_t lock(supervisor);
  const foc::forced_phase_scope_t forced(*this);
  calibration_active = true;
  calibration_phase = radian_t(0.0f);
  current_cmd_q = ampere_t(0.0f);
  control_mode = mode::Current;
  current_cmd_d = current;
  encoder_configuration_t configuration(*this, supervisor);
  configuration.apply_and_hand_over();
  const forced_drive_t drive(*this, supervisor, current);

  const auto settle = static_cast<std::int64_t>(settle_ms);
  if (!drive.sync_rotation(verbose) || !drive.wait(settle)) return false;

  float sum_sin = 0.0f;
  float sum_cos = 0.0f;
  const float n = static_cast<float>(steps);
  for (const float d : {1.0f, -1.0f}) {
    vela::comm::printf("------ rotating phase in iterations of %.2f deg",
                       static_cast<double>(d * kIterationDegrees));
    for (std::uint64_t k = 0; k < steps; ++k) {
      const float index = d > 0.0f ? static_cast<float>(k) : static_cast<float>(steps - k);
      const float target = kIterationRadians * index;
      for (;;) {
        float a = calibration_phase.value();
        const bool reached = utils::step_towards(a, target, kIterationRadians / 100.0f);
        calibration_phase = radian_t(a);
        if (reached) break;
        if (!drive.wait(kOffsetStepMs)) return false;
      }
      if (!drive.wait(settle)) return false;
      const radian_t delta = utils::angle_difference(phase_encoder, calibration_phase);
      sum_sin += std::sin(delta.value());
      sum_cos += std::cos(delta.value());
      if (verbose) {
        vela::comm::printf("Ovr: %.2f deg/%.2f deg Diff: %.2f deg ph.over: %.2f ph.enc: %.2f",
                           static_cast<double>(target * kDegPerRad),
                           static_cast<double>(n * kIterationDegrees), deg(delta),
                           deg(calibration_phase), deg(phase_encoder));
      }
    }
  }
  if (!(std::hypot(sum_sin, sum_cos) >= kMinFollowResultant * 2.0f * n)) {
    vela::comm::printf("Encoder did not follow the phase");
    return false;
  }
  const float average = std::atan2(sum_sin, sum_cos) * kDegPerRad;
  if (verbose) vela::comm::printf("Avg: %.2f", static_cast<double>(average));
  offset = utils::normalized_angle(degree_t(average));
  if (verbose) {
    vela::comm::printf("Offset detected: %.2f deg", static_cast<double>(offset.value()));
  }
  configuration.keep_zero_offset();
  return true;
}

}  // namespace vela
