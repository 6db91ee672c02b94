// The firmware's RTOS interface under its C names, implemented on the simulated threads of the
// calling simulation thread: threads, sleeps in simulated time, thread events, the system
// lock, the interrupt context, mutexes and system ticks.
//
// The system lock and the interrupt context are thread-local flags of the simulation thread.
// Its fibers never run in parallel, so the flags guard nothing: they only detect misuse, which
// throws app_utils::Exception. A fiber must not block while either flag is set.
#pragma once

#include <chrono>
#include <cstdint>
#include <type_traits>

using systime_t = std::uint32_t;       // system time, ticks, wraps after 2^32 ticks
using sysinterval_t = std::uint32_t;   // interval, ticks
using systimestamp_t = std::uint64_t;  // time stamp, ticks, never wraps in practice
using tprio_t = int;
using eventmask_t = int;               // accepted and ignored: events carry no mask here
using tfunc_t = void (*)(void*);

// 10,000 ticks per second of simulated time: one tick is 100 us.
inline constexpr std::uint32_t CH_CFG_ST_FREQUENCY = 10000;
inline constexpr tprio_t NORMALPRIO = 128;
// The interval that never expires.
inline constexpr sysinterval_t TIME_INFINITE = 0xFFFFFFFF;

// Opaque handle of an RTOS thread; every handle is a mock::threads::sim_thread_t.
class thread_t {
 public:
  virtual ~thread_t() = default;
};

// A mutex between the fibers of one simulation thread. A waiter polls, one firmware yield per
// poll; there is no queue, so whoever sees it free first takes it. All fields start zero, and
// `owner` keeps its last value after an unlock.
struct mutex_t {
  bool initialized = false;
  bool locked = false;
  std::uint32_t owner = 0;  // fiber id of the holder

  void init();
  // Throws when not initialised, in interrupt context, or held by the calling fiber already.
  void lock();
  // False when held by anyone, the caller included; else lock() and true.
  bool trylock();
  // Any fiber may unlock. Throws when not initialised, in interrupt context or not locked.
  void unlock();
};
static_assert(sizeof(mutex_t) == 8);
static_assert(std::is_standard_layout_v<mutex_t> && std::is_trivially_copyable_v<mutex_t>);

// Threads and sleeps. The working area of a static thread is not used.
thread_t* chThdCreateStatic(void* working_area, std::uint64_t working_area_size, tprio_t priority,
                            tfunc_t function, void* argument);
// Destroys the record; the firmware calls it from the thread's own body just before it
// returns. A null handle is ignored.
void chThdRelease(thread_t* thread);
// The calling thread's record; null from interrupt tasks, injected tasks and the main task.
thread_t* chThdGetSelfX();
void chThdSleepSeconds(std::int64_t seconds);
void chThdSleepMilliseconds(std::int64_t milliseconds);
void chThdSleepMicroseconds(std::int64_t microseconds);
// Tick sleeps keep whole milliseconds only, computed in single precision: fewer than 10 ticks
// sleep zero (a yield at the same instant) and 2510 ticks sleep 250 ms.
void chThdSleep(sysinterval_t ticks);
void chThdSleepS(sysinterval_t ticks);
// Sleeps one simulated interrupt interval, and at least 1 us: a polling loop of yields must
// let simulated time advance.
void chThdYield();
// The registry walk: its position belongs to the calling simulation, not to the argument.
thread_t* chRegFirstThread();
thread_t* chRegNextThread(thread_t* ignored);

// Thread events: one signal is one wake-up of the thread's auto-reset event.
// Requires the system lock (from a thread or from an interrupt).
void chEvtSignalI(thread_t* thread, eventmask_t mask);
void chEvtSignal(thread_t* thread, eventmask_t mask);

// System lock: the plain forms outside, the FromISR forms inside the interrupt context.
void chSysLock();
void chSysUnlock();
void chSysLockFromISR();
void chSysUnlockFromISR();

// System time in ticks, through single precision (so it may advance by more than one tick
// between readings, and only by even counts above 2^24 ticks).
systime_t chVTGetSystemTimeX();
systime_t chVTGetSystemTime();
// Modulo 2^32, so correct across one wrap.
systime_t chVTTimeElapsedSinceX(systime_t start);
// Requires the system lock.
systimestamp_t chVTGetTimeStampI();
systimestamp_t chVTGetTimeStamp();

namespace mock {

// The simulation thread is inside the system lock / runs a simulated interrupt.
extern constinit thread_local bool is_in_sys_lock;
extern constinit thread_local bool is_in_interrupt_context;

// Marks the simulation thread as running a simulated interrupt while it lives.
class InterruptContextSwitch {
 public:
  // Throws when already in interrupt context.
  InterruptContextSwitch();
  ~InterruptContextSwitch();
  InterruptContextSwitch(const InterruptContextSwitch&) = delete;
  InterruptContextSwitch& operator=(const InterruptContextSwitch&) = delete;
};

// The running task's identity, whatever its kind (an RTOS thread, an interrupt, injected or
// main task): its fiber's id, which no other task of the simulation thread has until it ends.
// 0 outside the simulation's tasks.
std::uint32_t running_task_id();

// Blocks the running fiber on the thread's event: at most d of simulated time when d > 0,
// without time-out otherwise. True when it ended signalled.
bool wait_event(thread_t* thread, std::chrono::microseconds d);

}  // namespace mock
