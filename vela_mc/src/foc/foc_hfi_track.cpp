// The injection estimate on demand: start or stop tracking from the console, or run the start
// estimate and compare the injection's angle with the position sensor's to report (or set) the
// sensor's electrical offset.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "mock/ChibiOS/ch.h"
#include "vela_mc/angle_math.h"
#include "vela_mc/console_printf.h"
#include "vela_mc/foc_controller.h"
#include "vela_mc/foc_supervisor.h"
#include "vela_mc/vela_mc_conf.h"
#include "foc_bench.h"

namespace vela {
namespace {

using namespace foc_units;
using mode = ControlMode_wrapper_t;

// The start estimate's wait is bounded whatever the configured cycles and frequency say.
constexpr float kMaxEstimateWaitMs = 60000.0f;
constexpr float kDegPerRad = 57.29578f;

struct circular_sum_t {
  float s = 0.0f;
  float c = 0.0f;
  void add(float radians) {
    s += std::sin(radians);
    c += std::cos(radians);
  }
  // The mean direction in degrees, in [0, 360).
  float mean_degrees() const {
    return utils::normalized_angle(degree_t(utils::fast_atan2(s, c).value() * kDegPerRad)).value();
  }
};

// Leaves the motor stopped, tracking off and the sensor offset as it was, unless the routine
// finished (it then sets the offset itself).
class tracking_scope_t {
 public:
  explicit tracking_scope_t(foc_controller_t& c) : controller(c), saved_offset(c.sensor_e_offset) {}
  ~tracking_scope_t() {
    if (finished) return;
    controller.stop_pwm();
    controller.track_hfi = false;
    controller.sensor_e_offset = saved_offset;
  }
  tracking_scope_t(const tracking_scope_t&) = delete;
  tracking_scope_t& operator=(const tracking_scope_t&) = delete;

  foc_controller_t& controller;
  const degree_t saved_offset;
  bool finished = false;
};

}  // namespace

bool foc_controller_t::set_track_hfi(std::uint64_t count, bool set) {
  foc_supervisor_t& supervisor = vela::supervisor();
  if (count > foc::kMaxBenchCount) {
    vela::comm::printf("sample count %llu out of range", static_cast<unsigned long long>(count));
    return false;
  }
  track_hfi = !track_hfi;
  current_cmd_d = ampere_t(0.0f);
  current_cmd_q = ampere_t(0.0f);
  supervisor.reset_heartbeat();

  if (count == 0) {
    if (control_mode == mode::None) {
      restart_hfi_estimation();
    } else if (control_mode == mode::TrackHFI && !track_hfi) {
      stop_pwm();
    }
    return true;
  }
  restart_hfi_estimation();
  if (!track_hfi) return true;

  tracking_scope_t scope(*this);
  supervisor.start_sampling(SamplingMode_wrapper_t::Immediate, 0, 0,
                            SampleSendMode_wrapper_t::NoSend, false);
  const vela_mc_conf_t& c = *conf;
  float wait_ms = static_cast<float>(c.hfi_start_samples) * static_cast<float>(hfi_sample_count) *
                  2.0f / c.hfi_freq_start.value();
  // A start frequency of 0 or none at all waits the longest, then times out.
  if (!(wait_ms < kMaxEstimateWaitMs)) wait_ms = kMaxEstimateWaitMs;
  chThdSleepMilliseconds(static_cast<std::int64_t>(wait_ms) + 2);
  if (!is_hfi_estimation_done()) {
    vela::comm::printf("HFI initial estimation timeout %d/%d cycles", static_cast<int>(hfi_count),
                       static_cast<int>(c.hfi_start_samples));
    return false;
  }

  supervisor.reset_heartbeat();
  sensor_e_offset = degree_t(0.0f);
  circular_sum_t hfi_sum;
  circular_sum_t encoder_sum;
  circular_sum_t difference_sum;
  for (std::uint64_t k = 0; k < count; ++k) {
    chThdSleepMilliseconds(1);
    supervisor.reset_heartbeat();
    hfi_sum.add(hfi_angle.value());
    encoder_sum.add(phase_encoder.value());
    difference_sum.add(phase_encoder.value() - hfi_angle.value());
  }
  stop_pwm();
  track_hfi = false;
  const float o = difference_sum.mean_degrees();
  vela::comm::printf("%s encoder offset: %.2f (flips: %d/%d); enc avg: %.2f; hfi avg: %.2f from %d samples",
                     set ? "Set" : "Detected", static_cast<double>(o), static_cast<int>(hfi_flips),
                     static_cast<int>(hfi_count), static_cast<double>(encoder_sum.mean_degrees()),
                     static_cast<double>(hfi_sum.mean_degrees()), static_cast<int>(count));
  sensor_e_offset = set ? degree_t(o) : scope.saved_offset;
  scope.finished = true;
  return true;
}

}  // namespace vela
