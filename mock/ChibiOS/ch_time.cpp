// System time and time stamps of the RTOS in ticks of the calling simulation's clock.
#include <cstdint>

#include "app_utils/exception.h"
#include "mock/ChibiOS/ch.h"
#include "mock/thread_sim.h"

namespace {

// Ticks since simulated zero, through single precision as the firmware's conversion computes
// them; a clock before zero reads zero.
std::uint64_t ticksNow() {
  const std::int64_t ns = mock::threads::ThreadSimulationContext::instance()
                              .timeNow()
                              .time_since_epoch()
                              .count();
  if (ns <= 0) return 0;
  const float seconds = static_cast<float>(ns) / 1.0e9f;
  return static_cast<std::uint64_t>(seconds * static_cast<float>(CH_CFG_ST_FREQUENCY));
}

}  // namespace

systime_t chVTGetSystemTimeX() { return static_cast<systime_t>(ticksNow()); }

systime_t chVTGetSystemTime() { return chVTGetSystemTimeX(); }

systime_t chVTTimeElapsedSinceX(systime_t start) {
  return static_cast<systime_t>(chVTGetSystemTimeX() - start);
}

systimestamp_t chVTGetTimeStampI() {
  if (!mock::is_in_sys_lock) THROW_APP_EXCEPTION("not in sys_lock");
  return ticksNow();
}

systimestamp_t chVTGetTimeStamp() {
  chSysLock();
  const systimestamp_t stamp = chVTGetTimeStampI();
  chSysUnlock();
  return stamp;
}
