// The start and stop protocol of the firmware's threads and their three loop disciplines.
#include "vela_mc/thread_bases.h"

#include "mock/thread_sim.h"
#include "vela_mc/sys_lock_scope.h"

namespace {

constexpr std::int64_t kStopPollMs = 1;
// One RTOS tick: the shortest wait a periodic thread makes.
constexpr std::chrono::microseconds kTick{1'000'000 / CH_CFG_ST_FREQUENCY};

}  // namespace

// ---- LoopingThread --------------------------------------------------------------------------

LoopingThread::LoopingThread(const char* name, void* working_area, std::size_t working_area_size)
    : name(name), working_area(working_area), working_area_size(working_area_size) {}

void LoopingThread::start(int priority) {
  if (running) return;
  running = true;
  thread = chThdCreateStatic(working_area, working_area_size, priority, &LoopingThread::run, this);
  static_cast<mock::threads::sim_thread_t*>(thread)->name = name;
}

void LoopingThread::stop(bool wait) {
  running = false;
  if (wait) wait_until_released();
}

void LoopingThread::run(void* self) { static_cast<LoopingThread*>(self)->run_loop(); }

void LoopingThread::wait_until_released() {
  while (thread != nullptr) chThdSleepMilliseconds(kStopPollMs);
}

void LoopingThread::release_thread() {
  chThdRelease(thread);
  thread = nullptr;
}

// ---- PeriodicThread -------------------------------------------------------------------------

PeriodicThread::PeriodicThread(const char* name, std::chrono::microseconds period)
    : LoopingThread(name), period(period) {}

void PeriodicThread::run_loop() {
  while (running) {
    run_inside_loop();
    // A period of zero or less (a host can configure one) would never block at all.
    chThdSleepMicroseconds(period.count() > 0 ? period.count() : kTick.count());
  }
  release_thread();
}

// ---- HybridThread ---------------------------------------------------------------------------

HybridThread::HybridThread(const char* name, std::uint32_t period_ticks)
    : LoopingThread(name), period_ticks(period_ticks) {}

void HybridThread::start(int priority) {
  if (running) return;
  wait_next = true;
  LoopingThread::start(priority);
}

void HybridThread::stop(bool wait) {
  // A thread that never started (or has ended) has nobody to wake.
  if (thread != nullptr) {
    chSysLock();
    chEvtSignalI(thread, 0);
    chSysUnlock();
  }
  wait_next = false;
  running = false;
  if (wait) wait_until_released();
}

std::chrono::microseconds HybridThread::wait_time() const {
  if (period_ticks == TIME_INFINITE) return std::chrono::microseconds{0};  // untimed
  const std::int64_t whole_ms = period_ticks / (CH_CFG_ST_FREQUENCY / 1000);
  if (whole_ms == 0) return kTick * period_ticks;
  return std::chrono::milliseconds{whole_ms};
}

void HybridThread::run_loop() {
  while (running) {
    if (wait_next && period_ticks != 0) {
      mock::wait_event(thread, wait_time());
      wait_next = true;
      if (!running) break;
    } else {
      wait_next = true;
    }
    run_inside_loop();
  }
  release_thread();
}

// ---- EventDrivenThread ----------------------------------------------------------------------

void EventDrivenThread::stop(bool wait) {
  running = false;
  // Without wait the thread ends at its next wake-up.
  if (!wait || thread == nullptr) return;
  {
    utils::sys_lock_scope_t critical;
    chEvtSignalI(thread, 1);
  }
  wait_until_released();
}

void EventDrivenThread::run_loop() {
  while (running) {
    mock::wait_event(thread, std::chrono::microseconds{0});
    if (!running) break;
    run_inside_loop();
  }
  running = false;
  release_thread();
}
