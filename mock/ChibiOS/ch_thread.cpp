// The RTOS thread, sleep, event, system-lock and mutex calls of the firmware, served by the
// thread context of the calling simulation thread.
#include <algorithm>
#include <cstdint>

#include "../time_arithmetic.h"
#include "app_utils/exception.h"
#include "mock/ChibiOS/ch.h"
#include "mock/thread_sim.h"

namespace mock {

// Maps the firmware's RTOS calls onto the simulation context of the calling thread: sleeps and
// yields become blockThreadFor, and thread handles are cast to sim_thread_t. Two thread-local
// flags record the system lock and the interrupt context; the lock calls, event signals and
// mutexes test them and throw on misuse. Waiting for a mutex is a loop of yields, so simulated
// time moves on while another fiber holds it.
constinit thread_local bool is_in_sys_lock = false;
constinit thread_local bool is_in_interrupt_context = false;

InterruptContextSwitch::InterruptContextSwitch() {
  // Contexts do not nest. When this throws, the object was never built and its destructor does not
  // run, so the outer context keeps its flag.
  if (is_in_interrupt_context) THROW_APP_EXCEPTION("already in ISR context");
  is_in_interrupt_context = true;
}

InterruptContextSwitch::~InterruptContextSwitch() { is_in_interrupt_context = false; }

std::uint32_t running_task_id() { return threads::ThreadSimulationContext::instance().get_current_thread_id(); }

bool wait_event(thread_t* thread, std::chrono::microseconds d) {
  if (thread == nullptr) THROW_APP_EXCEPTION("thread not initialized");
  return static_cast<const threads::sim_thread_t*>(thread)->wait_event(d);
}

}  // namespace mock

namespace {

using mock::threads::sim_thread_t;
using mock::threads::ThreadSimulationContext;
using std::chrono::microseconds;

ThreadSimulationContext& context() { return ThreadSimulationContext::instance(); }

// Whole milliseconds of a tick count, in single precision as the firmware's conversion macros
// compute them; the result wraps modulo 2^32 us.
microseconds tickSleep(sysinterval_t ticks) {
  const float seconds = static_cast<float>(ticks) / static_cast<float>(CH_CFG_ST_FREQUENCY);
  // The cast drops part milliseconds: 25 ticks are 0.0025 s, or 2.5 ms, and sleep 2 ms.
  const auto milliseconds = static_cast<std::uint32_t>(seconds * 1000.0f);
  // Goes through 64 bits because converting a float beyond the 32-bit range directly is undefined.
  // 50,000,000 ticks are 5,000 s, or 5,000,000,000 us, which the next line wraps to 705,032,704
  // us.
  const auto us = static_cast<std::int64_t>(static_cast<float>(milliseconds) * 1000.0f);
  return microseconds{static_cast<std::uint32_t>(us)};
}

}  // namespace

// ---- Threads and sleeps ---------------------------------------------------------------------

thread_t* chThdCreateStatic(void* /*working_area*/, std::uint64_t /*working_area_size*/,
                            tprio_t priority, tfunc_t function, void* argument) {
  return context().createThread(priority, argument, function);
}

void chThdRelease(thread_t* thread) {
  if (thread == nullptr) return;
  auto* record = static_cast<sim_thread_t*>(thread);
  // Uses the context kept in the record, not that of the caller. The handle must not be used
  // afterwards.
  record->context->destroyThread(record);
}

thread_t* chThdGetSelfX() { return context().get_current_thread(); }

void chThdSleepSeconds(std::int64_t seconds) {
  context().blockThreadFor(mock::saturatingMicroseconds(seconds, 1'000'000));
}

void chThdSleepMilliseconds(std::int64_t milliseconds) {
  context().blockThreadFor(mock::saturatingMicroseconds(milliseconds, 1000));
}

void chThdSleepMicroseconds(std::int64_t us) { context().blockThreadFor(microseconds{us}); }

void chThdSleep(sysinterval_t ticks) { context().blockThreadFor(tickSleep(ticks)); }

void chThdSleepS(sysinterval_t ticks) { chThdSleep(ticks); }

void chThdYield() {
  // Before any interrupt task has set an interval it would be zero, and a fiber polling with
  // yields would then hold simulated time on one instant forever.
  ThreadSimulationContext& current = context();
  current.blockThreadFor(std::max(current.latestInterruptDuration(), microseconds{1}));
}

thread_t* chRegFirstThread() { return context().firstThread(); }

thread_t* chRegNextThread(thread_t* /*ignored*/) { return context().nextThread(); }

// ---- Events ---------------------------------------------------------------------------------

void chEvtSignalI(thread_t* thread, eventmask_t /*mask*/) {
  // Both forms of the system lock set this flag, so the call works from a thread and from an
  // interrupt.
  if (!mock::is_in_sys_lock) THROW_APP_EXCEPTION("not in lock state");
  if (thread == nullptr) THROW_APP_EXCEPTION("thread not initialized");
  static_cast<const sim_thread_t*>(thread)->signal_event();
}

void chEvtSignal(thread_t* thread, eventmask_t mask) {
  // Stands outside the try block, so a refused lock does not release one that was already held. If
  // the signal throws, the handler clears the flag; left set, it would make the next chSysLock
  // throw.
  chSysLock();
  try {
    chEvtSignalI(thread, mask);
  } catch (...) {
    chSysUnlock();
    throw;
  }
  chSysUnlock();
}

// ---- System lock ----------------------------------------------------------------------------

void chSysLock() {
  if (mock::is_in_interrupt_context) THROW_APP_EXCEPTION("in ISR context");
  // The lock is a plain flag without a count, so a second entry is an error; sys_lock_scope_t does
  // the counting for nested sections.
  if (mock::is_in_sys_lock) THROW_APP_EXCEPTION("already locked");
  mock::is_in_sys_lock = true;
}

void chSysUnlock() {
  if (mock::is_in_interrupt_context) THROW_APP_EXCEPTION("in ISR context");
  if (!mock::is_in_sys_lock) THROW_APP_EXCEPTION("not locked");
  mock::is_in_sys_lock = false;
}

void chSysLockFromISR() {
  if (!mock::is_in_interrupt_context) THROW_APP_EXCEPTION("not in ISR context");
  if (mock::is_in_sys_lock) THROW_APP_EXCEPTION("already locked");
  mock::is_in_sys_lock = true;
}

void chSysUnlockFromISR() {
  if (!mock::is_in_interrupt_context) THROW_APP_EXCEPTION("not in ISR context");
  if (!mock::is_in_sys_lock) THROW_APP_EXCEPTION("not locked");
  mock::is_in_sys_lock = false;
}

// ---- Mutex ----------------------------------------------------------------------------------

void mutex_t::init() { initialized = true; }

void mutex_t::lock() {
  if (!initialized) THROW_APP_EXCEPTION("mutex was not initialized");
  if (mock::is_in_interrupt_context) {
    THROW_APP_EXCEPTION("should not be called in an interrupt context");
  }
  const std::uint32_t id = context().get_current_thread_id();
  // Both tests are needed because owner outlives an unlock: fiber 7 may lock again after its own
  // unlock, when owner is still 7 but locked is false. Without this check a fiber would wait for
  // itself forever.
  if (locked && owner == id) THROW_APP_EXCEPTION(id, "mutex is already locked");
  // Each poll is one firmware yield, so simulated time advances while the holder runs.
  while (locked) chThdYield();
  // Nothing yields between the last poll and these two writes, and fibers do not run in parallel,
  // so no other fiber can take the mutex in between.
  owner = id;
  locked = true;
}

bool mutex_t::trylock() {
  if (!initialized) THROW_APP_EXCEPTION("mutex was not initialized");
  if (mock::is_in_interrupt_context) {
    THROW_APP_EXCEPTION("should not be called in an interrupt context");
  }
  // Tested before lock(), so a caller that already holds the mutex gets false instead of an
  // exception, and lock() finds it free and does not wait.
  if (locked) return false;
  lock();
  return true;
}

void mutex_t::unlock() {
  if (!initialized) THROW_APP_EXCEPTION("mutex was not initialized");
  if (mock::is_in_interrupt_context) {
    THROW_APP_EXCEPTION("should not be called in an interrupt context");
  }
  if (!locked) THROW_APP_EXCEPTION("mutex is not locked");
  // No waiter is woken; each one sees the change at its next poll.
  locked = false;
}
