// The ADC adapter's phase-current offsets and their measurement with the offset sampler as the
// ADC interrupt.
#include "vela_mc/adc_adapter.h"

#include "app_utils/exception.h"
#include "mock/ChibiOS/ch.h"
#include "mock/vela_mc/watchdog.h"
#include "vela_mc/board_gpio.h"
#include "vela_mc/hw_adc.h"
#include "vela_mc/hw_timer.h"
#include "vela_mc/sys_lock_scope.h"

namespace vela {
namespace {

// 1 ms: the sleep between the checks of a waiting firmware thread.
constexpr sysinterval_t kOneMillisecond = CH_CFG_ST_FREQUENCY / 1000;
// How long a calibration waits for a gate-driver fault to clear before it goes on anyway.
constexpr int kGateFaultWaits = 5001;

// The adapter whose offsets are being measured; the sampler is a plain interrupt function.
constinit thread_local ADCAdapter* calibrating_adapter = nullptr;

void offset_sampler() {
  watchdog::reload_counter();
  calibrating_adapter->read_adc_offsets_samples();
}

void check_sample_count(std::uint64_t n) {
  if (n == 0 || n > phase_adc_offsets_t::kMaxSamples) {
    THROW_APP_EXCEPTION("offset calibration takes 1 to", phase_adc_offsets_t::kMaxSamples,
                        "samples, not", n);
  }
}

// Stops the PWM timer, installs the handlers and starts it again.
void swap_adc_handlers(hw::adc::adc_handler_t regular, hw::adc::adc_handler_t injected) {
  hw::timer::stop();
  hw::adc::set_adc_interrupt_handlers(regular, injected);
  hw::timer::start();
}

}  // namespace

// ---- Offsets ----------------------------------------------------------------------------------

void phase_adc_offsets_t::add_adc_sample(std::uint16_t u, std::uint16_t v, std::uint16_t w) {
  sums[0] += u;
  sums[1] += v;
  sums[2] += w;
  ++count;
}

void phase_adc_offsets_t::reset() {
  calibrated = false;
  sums = {};
  count = 0;
}

void phase_adc_offsets_t::wait_for_calibration(std::uint64_t n) {
  check_sample_count(n);
  {
    const utils::sys_lock_scope_t section;
    reset();
  }
  while (count < n) chThdSleep(kOneMillisecond);
  {
    const utils::sys_lock_scope_t section;
    const auto c = static_cast<std::int32_t>(count);
    for (std::size_t k = 0; k < offsets.size(); ++k) {
      offsets[k] = static_cast<std::uint16_t>((sums[k] + c / 2) / c);
    }
  }
  calibrated = true;
}

// ---- Adapter ----------------------------------------------------------------------------------

ADCAdapter::ADCAdapter() {
  phase_offsets.offsets = {kMidScaleOffset, kMidScaleOffset, kMidScaleOffset};
}

void ADCAdapter::read_adc_offsets_samples() {
  constexpr std::size_t kCurrent = hw::adc::kPhaseCurrentReading;
  phase_offsets.add_adc_sample(phase_readings(0)[kCurrent], phase_readings(1)[kCurrent],
                               phase_readings(2)[kCurrent]);
}

void ADCAdapter::calibrate_phase_adc_offsets(std::uint64_t n) {
  if (!hw::timer::is_started()) {
    THROW_APP_EXCEPTION("pwm timer must be started before calibrating offsets");
  }
  check_sample_count(n);
  for (int waits = 0; waits < kGateFaultWaits && hw::has_gates_driver_fault(); ++waits) {
    chThdSleep(kOneMillisecond);
  }

  const hw::adc::adc_handler_t regular = hw::adc::m_adc_regular_handler;
  const hw::adc::adc_handler_t injected = hw::adc::m_adc_injected_handler;
  calibrating_adapter = this;
  swap_adc_handlers(offset_sampler, nullptr);
  try {
    phase_offsets.wait_for_calibration(n);
  } catch (...) {
    swap_adc_handlers(regular, injected);
    throw;
  }
  swap_adc_handlers(regular, injected);
}

}  // namespace vela
