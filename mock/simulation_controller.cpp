// The simulation controller's life cycle: its thread and reboots, run control from other
// threads, stop, reset and destruction, and the time-source operations on its clock.
#include "mock/simulation_controller.h"

#include <algorithm>
#include <iostream>
#include <limits>
#include <utility>

#include "app_utils/exception.h"
#include "mock/sim_log.h"
#include "simulation_log.h"
#include "time_arithmetic.h"

namespace mock::log {

// On a simulation thread, run_simulation_thread points these at its controller's verbosity, name
// and clock. The two pointers refer to members of the controller, so they hold only as long as it
// lives; a thread on which nothing set them keeps the defaults.
thread_local const std::atomic<std::int32_t>* verbosity_level_ptr = nullptr;
thread_local std::string sim_context_name;
thread_local const vela::sim_clock* sim_clock = nullptr;

}  // namespace mock::log

namespace vela {

using ::mock::threads::ThreadSimulationContext;
using std::chrono::microseconds;

// Set by each simulation thread to its own controller. run_custom_task compares it with this to
// notice that it was called from the thread it would otherwise wait for.
thread_local SimulationController* SimulationController::tls_instance = nullptr;

// Starts no thread; start() or a first run does. The bound is how long, in real time, a sleeper
// puts up with a clock that stands still, and real_time is the clock that measures it.
SimulationController::SimulationController(std::function<void()> main_function,
                                           std::string_view name,
                                           std::chrono::nanoseconds stand_still_bound,
                                           const real_time_source& real_time)
    : name(name),
      clock(stand_still_bound, real_time),
      main_function(std::move(main_function)),
      replay_controller(std::make_unique<ReplayController>(this)) {}

// By the time this body runs, the overrides of derived classes are gone, so a simulation still
// stepping would reach the base hooks; hence the warning. The order matters: end the run,
// uncouple, join the thread, wait for the pins, and only then drop what the thread and the tasks
// used.
SimulationController::~SimulationController() {
  // stop() rethrows the simulation's stored error, and an exception leaving a destructor would end
  // the process.
  try {
    if (is_running()) {
      if (!paused.load()) {
        std::cerr << "WARNING: simulation is not done - call stop in most derived destructor for a "
                     "clean exit"
                  << std::endl;
      }
      stop();
    }
  } catch (const std::exception& error) {
    std::cerr << "[" << name << "] dropping the simulation error on destruction: " << error.what()
              << std::endl;
  } catch (...) {
    std::cerr << "[" << name << "] dropping a simulation error on destruction" << std::endl;
  }
  try {
    // Partners keep a pointer to this simulation until it uncouples, whether it ran or not.
    unsync_sims();
  } catch (...) {
  }
  // stop() may have been skipped, have thrown before it took the thread, or have put the thread
  // back. The handle that is left is moved out under the mutex but joined outside it, because the
  // ending thread takes control_mutex in end_sequence.
  std::thread held;
  {
    std::lock_guard<std::mutex> control(control_mutex);
    // A thread still held may hold in a step (an early stop wakes nobody): end it.
    paused = false;
    stop_requested = true;
    held = std::move(sim_thread);
    thread_held = false;
  }
  control_cv.notify_all();
  clock.wake_writer();
  if (held.joinable()) {
    if (held.get_id() == std::this_thread::get_id()) {
      held.detach();
    } else {
      held.join();
    }
  }
  // Waking the sleepers once is not enough: one may test its predicate before the state it tests
  // has changed. So each round wakes them again until the last pin is gone.
  while (sync_pins.load() != 0) {
    clock.notify_waiting_threads();
    std::this_thread::yield();
  }
  // A waited task dropped here reads the stop flag: drop the tasks while every member lives.
  thread_context.reset();
  std::lock_guard<std::mutex> tasks(task_mutex);
  pending_tasks.clear();
}

// ---- Time source -------------------------------------------------------------------------------

SimulationController::time_point SimulationController::time_now() const { return clock.time_now(); }

void SimulationController::sleep_for(microseconds d) const { clock.sleep_for(d); }

// Returns the predicate's value at the end of the sleep. False therefore means that the target was
// reached, or that the clock stood still for its bound, with the predicate still false.
bool SimulationController::sleep_for(microseconds d, const std::function<bool()>& wake) const {
  return clock.sleep_for(d, wake);
}

void SimulationController::sleep_until(time_point t) const { clock.sleep_until(t); }

bool SimulationController::sleep_until(time_point t, const std::function<bool()>& wake) const {
  return clock.sleep_until(t, wake);
}

void SimulationController::notify_waiting_threads() const { clock.notify_waiting_threads(); }

bool SimulationController::sleep_until_held(time_point t, const std::function<bool()>& wake,
                                            std::chrono::nanoseconds hold_bound) const {
  return clock.sleep_until_held(t, wake, hold_bound);
}

// Must be called on the thread that slept held, as holders are found by thread id; on another
// thread it does nothing. Without it, a writer that reaches the last target waits there until the
// hold bound runs out.
void SimulationController::end_hold() const { clock.end_hold(); }

// ---- Hooks -------------------------------------------------------------------------------------

void SimulationController::update_world(microseconds, microseconds) {}

void SimulationController::take_sample(microseconds) {}

std::string SimulationController::description() const { return name; }

void SimulationController::set_verbose(int level) { verbose = level; }

// Called on the new simulation thread with control_mutex held, so an override must not call
// pause(), resume() or anything else that takes that mutex. What it throws ends the simulation as
// an unmanaged error.
void SimulationController::sim_thread_local_init_hook() {}

// Runs with control_mutex held when the simulation ends, but without it before a reboot, so an
// override must work in both cases and not take the mutex itself.
void SimulationController::sim_thread_local_deinit_hook() {}

// An override refuses a start by throwing. It runs under control_mutex, before the clock, the task
// list or the thread is touched, and is not asked on a reboot.
void SimulationController::require_startable() const {}

// True turns the error into a reboot: the main function runs again on a new thread. With this
// default every error ends the simulation.
bool SimulationController::filter_out_error(const std::exception_ptr&) { return false; }

// Asked under task_mutex while due tasks are handed out, so an override must not inject or clear
// tasks.
bool SimulationController::firmware_ready() const { return true; }

// Joins no thread and keeps the stored error and the script: init() still refuses while an old
// thread is joinable, the next simulation thread clears the error, and refill_pending_tasks lists
// the script again.
void SimulationController::reset() {
  paused = true;
  stop_requested = false;
  steps.store(0, std::memory_order_relaxed);
  clear_pause_conditions();
  std::lock_guard<std::mutex> tasks(task_mutex);
  pending_tasks.clear();
  has_pending = false;
}

// ---- Start and the simulation thread -----------------------------------------------------------

void SimulationController::init(bool reinit) {
  std::unique_lock<std::mutex> control(control_mutex);
  // Every refusal comes before anything changes.
  if (stop_requested.load()) {
    THROW_APP_EXCEPTION(name,
                        "simulation must be reset before starting it again (calling .reset())");
  }
  if (reinit && !on_sim_thread()) THROW_APP_EXCEPTION("called on wrong thread");
  if (!reinit && sim_thread.joinable()) THROW_APP_EXCEPTION("sim_thread not done yet");
  if (!reinit) require_startable();
  launch(control, reinit);
}

// Called with control held, which only the wait at the end releases; the new thread stops at its
// first lock until then. A reboot keeps the simulated time and the pending tasks, while a first
// start sets the clock to zero and refills the list.
void SimulationController::launch(std::unique_lock<std::mutex>& control, bool reinit) {
  init_done = false;
  if (reinit) {
    // The rebooting thread runs on unowned; its successor joins it once started.
    predecessor_thread = std::move(sim_thread);
  } else {
    clock.set_time(time_point{});
    real_start = std::chrono::steady_clock::now().time_since_epoch().count();
    refill_pending_tasks();
  }
  try {
    sim_thread = std::thread([this] { sim_thread_run(); });
  } catch (...) {
    // No successor exists, so the rebooting thread gets its handle back and can still be joined by
    // stop() or the destructor.
    if (reinit) sim_thread = std::move(predecessor_thread);
    init_done = true;
    throw;
  }
  thread_held = true;
  init_cv.wait(control, [this] { return init_done.load(); });
}

// If the successor cannot be created, launch() throws and the handler in sim_thread_run ends the
// simulation with that error.
bool SimulationController::restart_after_reboot() {
  std::unique_lock<std::mutex> control(control_mutex);
  if (stop_requested.load()) return false;
  launch(control, true);
  return true;
}

void SimulationController::sim_thread_run() {
  sim_thread_id = std::this_thread::get_id();
  try {
    run_simulation_thread();
  } catch (...) {
    // Nothing may leave a simulation thread: it would end the process.
    try {
      end_with_unmanaged_error(std::current_exception());
    } catch (...) {
    }
    {
      // An error before the start-up was complete would otherwise leave launch() waiting for
      // init_done forever.
      std::lock_guard<std::mutex> control(control_mutex);
      init_done = true;
    }
    init_cv.notify_all();
  }
}

void SimulationController::run_simulation_thread() {
  const std::thread::id thread_id = std::this_thread::get_id();
  if (verbose.load() != 0) log_line("bound to thread", thread_id);
  auto fresh_context = std::make_unique<ThreadSimulationContext>(replay_controller.get());
  std::unique_ptr<ThreadSimulationContext> previous;
  {
    std::lock_guard<std::mutex> control(control_mutex);
    // The old context is only swapped out here and destroyed after the mutex is released, so
    // nothing its destruction runs can block on control_mutex.
    previous = std::exchange(thread_context, std::move(fresh_context));
    unmanaged_error = nullptr;
  }
  previous.reset();
  thread_context->bind();
  ::mock::log::verbosity_level_ptr = &verbose;
  ::mock::log::sim_context_name = name;
  ::mock::log::sim_clock = &clock;
  tls_instance = this;

  // A failing hook is kept rather than thrown at once: the starter must still be released and the
  // predecessor joined. start() therefore returns normally, and the error surfaces at the next
  // rethrow_if_errored.
  std::exception_ptr init_error;
  std::thread predecessor;
  {
    std::lock_guard<std::mutex> control(control_mutex);
    try {
      sim_thread_local_init_hook();
    } catch (...) {
      init_error = std::current_exception();
    }
    init_done = true;
    predecessor = std::move(predecessor_thread);
  }
  init_cv.notify_all();
  // Only after init_done is signalled and the mutex released: the predecessor is still waiting in
  // launch() for both, so joining it earlier would deadlock.
  if (predecessor.joinable()) predecessor.join();
  if (init_error) {
    end_with_unmanaged_error(init_error);
    return;
  }

  if (paused.load()) wait_until_resume_or_end();
  thread_context->run(main_function, [this] { end_sequence(); });

  if (thread_context->has_sim_error()) {
    const std::exception_ptr error = thread_context->get_sim_error();
    if (filter_out_error(error)) {
      thread_context->clear_sim_error();
      if (paused.load()) control_cv.notify_all();
      // Before the restart, because that returns only once the successor has run its init hook;
      // the old thread's clean-up must not come after it.
      sim_thread_local_deinit_hook();
      if (verbose.load() != 0) log_line("reinit on reboot: detaching from thread", thread_id);
      if (!restart_after_reboot()) end_sequence();  // a stop came first: end here
      return;
    }
    end_with_unmanaged_error(error);
  } else if (verbose.load() != 0) {
    log_line("done on thread", thread_id);
  }
  std::lock_guard<std::mutex> control(control_mutex);
  sim_thread_local_deinit_hook();
}

void SimulationController::end_with_unmanaged_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log_line("ERROR: exiting simulation on unmanaged exception:", e.what());
  } catch (...) {
    log_line("ERROR: exiting simulation on unmanaged exception");
  }
  {
    // Stored before end_sequence wakes the waiters, so a run that wakes finds the error and
    // rethrows it.
    std::lock_guard<std::mutex> control(control_mutex);
    unmanaged_error = error;
  }
  end_sequence();
}

// May run twice, for instance when an error follows a normal end; the stop flag keeps the second
// pass from counting again. A simulation that ends while not paused counts the step it was in: 5
// becomes 6.
void SimulationController::end_sequence() {
  if (!stop_requested.load()) {
    if (!paused.load()) {
      steps.store(steps.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    // Setting the flag under the mutex keeps a waiter that has just tested its condition from
    // missing the notification.
    std::lock_guard<std::mutex> control(control_mutex);
    stop_requested = true;
  }
  control_cv.notify_all();
  notify_turn_waiters();
  std::lock_guard<std::mutex> control(control_mutex);
  unsync_sims();
}

// ---- Run control -------------------------------------------------------------------------------

void SimulationController::start() {
  // The new simulation holds paused after its start-up until a resume or a run.
  init(false);
}

// Holds the turn for the whole run, so concurrent callers run one after another. It installs the
// condition, starts the simulation if needed, releases it, and sleeps until a pause or the end;
// the result is the number of steps taken meanwhile.
template <typename Install>
std::uint64_t SimulationController::run_with_condition(Install&& install, bool predicate_run) {
  const run_turn_t turn(*this);
  std::uint64_t met_before = 0;
  {
    // In one hold with the step's taking and counting of a met condition (see
    // meet_pause_conditions): a condition that a step is about to take is still installed.
    std::lock_guard<std::mutex> control(control_mutex);
    if (has_pause_condition()) THROW_APP_EXCEPTION("there already is a pause condition");
    met_before = conditions_met;
  }
  install();
  const std::uint64_t first_step = simulated_steps();
  const microseconds first_time = simulated_time();
  if (!is_running()) {
    try {
      start();
    } catch (...) {
      // A refused start leaves no condition behind for the next run to find.
      clear_pause_conditions();
      throw;
    }
  }
  {
    // A step still running after a pause() may meet the new condition before this resume: the
    // simulation then holds at that step, which is this run's pause; a resume would lose it.
    std::lock_guard<std::mutex> control(control_mutex);
    // With met_before at 3, a step that has already met the new condition makes the count 4;
    // paused then stays set and the wait below returns at once.
    if (conditions_met == met_before) paused = false;
  }
  control_cv.notify_all();
  wait_until_pause_or_end();
  rethrow_if_errored();
  const std::uint64_t taken = simulated_steps() - first_step;
  if (verbose.load() != 0) {
    const microseconds elapsed = simulated_time() - first_time;
    if (predicate_run) {
      log_line("<<<   ...done after", taken, "step(s) +", elapsed, "-", "predicate became false");
    } else {
      log_line("<<<   ...done after", taken, "step(s) +", elapsed);
    }
  }
  return taken;
}

void SimulationController::run() {
  if (verbose.load() != 0) log_line(">>>    running sim", "@", simulated_time(), "...");
  run_with_condition([] {}, false);
}

void SimulationController::run(microseconds d) {
  if (verbose.load() != 0) log_line(">>>    running sim", "for", d, "@", simulated_time(), "...");
  // A negative duration ends at the current time, like a zero one; an end beyond the range
  // of simulated time is its largest value rather than an overflow.
  run_with_condition(
      [this, d] {
        // Read once the turn is held, so the duration counts from where an earlier caller's run
        // left off. At 2 s, 500 ms gives an end of 2.5 s and -1 s gives 2 s. If only 10 us remain
        // before the largest value, 50 us is cut to 10.
        const microseconds now = simulated_time();
        const microseconds left = microseconds::max() - std::max(now, microseconds{0});
        set_run_time(now + std::clamp(d, microseconds{0}, left));
      },
      false);
}

void SimulationController::run(std::uint64_t count) {
  // Zero steps neither waits for a turn nor starts the simulation.
  if (count == 0) return;
  if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    THROW_APP_EXCEPTION("step count", count, "exceeds", std::numeric_limits<std::int32_t>::max());
  }
  if (verbose.load() != 0) {
    log_line(">>>    running sim", "for", count, "step(s)", "@", simulated_time(), "...");
  }
  const std::uint64_t first_step = simulated_steps();
  const std::uint64_t taken = run_with_condition(
      [this, count] { set_run_steps(static_cast<std::int32_t>(count)); }, false);
  // Fewer steps are fine, as a pause or the end may come first; more mean that the simulation ran
  // past its step condition.
  if (taken > count) {
    THROW_APP_EXCEPTION("missed steps:", taken, "vs expected", count, "from", first_step,
                        "counter:", simulated_steps());
  }
}

// An empty predicate installs no condition, so the run then lasts until a pause or the end.
std::uint64_t SimulationController::run_while(std::function<bool()> predicate) {
  if (verbose.load() != 0) {
    log_line(">>>    running sim", "while predicate is true", "@", simulated_time(), "...");
  }
  return run_with_condition(
      [this, &predicate] { set_run_predicate(std::move(predicate)); }, true);
}

// Takes no turn and leaves conditions in place, so one installed beforehand decides where this run
// pauses.
void SimulationController::run_until_pause_or_end() {
  if (!is_running()) start();
  resume(false);
  wait_until_pause_or_end();
  rethrow_if_errored();
}

// Does not wait for the step in progress, which may still finish after this returns.
void SimulationController::pause() {
  if (verbose.load() != 0 && !paused.load()) log_line("pausing @", simulated_time());
  {
    std::lock_guard<std::mutex> control(control_mutex);
    paused = true;
  }
  control_cv.notify_all();
}

// Conditions go before the thread is released, so that no step runs against old ones.
// run_custom_task passes false because it has just installed the predicate that is to end the run.
void SimulationController::resume(bool clear_conditions) {
  if (clear_conditions) clear_pause_conditions();
  if (!paused.load()) return;
  {
    std::lock_guard<std::mutex> control(control_mutex);
    paused = false;
  }
  control_cv.notify_all();
}

void SimulationController::stop() {
  if (verbose.load() != 0) log_line("stopping @", simulated_time());
  unsync_sims();
  // An errored simulation throws here, before its thread is taken; the handle stays in sim_thread
  // for the destructor to join.
  rethrow_if_errored();
  std::thread joining;
  {
    std::lock_guard<std::mutex> control(control_mutex);
    if (!stop_requested.load()) {
      paused = false;
      stop_requested = true;
    }
    // Taken under the lock, so a reboot either sees the stop or hands over its successor.
    joining = std::move(sim_thread);
    thread_held = false;
  }
  control_cv.notify_all();
  // A step waiting for a host's reader gives up too.
  clock.wake_writer();
  notify_turn_waiters();
  // Nothing to join before a first start or after an earlier stop.
  if (!joining.joinable()) return;
  if (joining.get_id() == std::this_thread::get_id()) {
    // Stopped from its own thread (an injected task): the destructor joins it.
    std::lock_guard<std::mutex> control(control_mutex);
    sim_thread = std::move(joining);
    return;
  }
  joining.join();
}

// Neither notifies control_cv nor joins: a thread held in a pause stays there until a later
// notification, such as that of stop() or the destructor.
void SimulationController::request_early_stop() {
  stop_requested = true;
  clock.wake_writer();
}

// ---- Pause conditions --------------------------------------------------------------------------

void SimulationController::set_run_steps(std::int32_t count) { run_steps = count; }

// Takes a point in simulated time, not a duration; run(d) does the addition.
void SimulationController::set_run_time(microseconds absolute_time) {
  run_time = absolute_time.count();
}

void SimulationController::set_run_predicate(std::function<bool()> predicate) {
  std::lock_guard<std::mutex> control(control_mutex);
  if (predicate) {
    run_predicate = std::make_shared<const std::function<bool()>>(std::move(predicate));
  } else {
    run_predicate.reset();
  }
  // Mirrors the pointer so that has_pause_condition can do without control_mutex, which
  // run_with_condition already holds when it asks.
  has_run_predicate = static_cast<bool>(run_predicate);
}

void SimulationController::clear_step_condition() { run_steps = kNoCondition; }

void SimulationController::clear_time_condition() { run_time = kNoCondition; }

void SimulationController::clear_pred_condition() { set_run_predicate(nullptr); }

// Not to be called with control_mutex held, since clearing the predicate takes it.
void SimulationController::clear_pause_conditions() {
  clear_step_condition();
  clear_time_condition();
  clear_pred_condition();
}

bool SimulationController::has_pause_condition() const {
  return run_steps.load() != kNoCondition || run_time.load() != kNoCondition ||
         has_run_predicate.load();
}

// Hands out a copy, so the caller can evaluate it without the mutex; a predicate that calls
// pause() would deadlock under it.
std::function<bool()> SimulationController::get_run_predicate() const {
  std::lock_guard<std::mutex> control(control_mutex);
  return run_predicate ? *run_predicate : std::function<bool()>();
}

// The simulation thread waits here and hosts wait in wait_until_pause_or_end on the same variable,
// so notifiers must wake all: waking one could pick the wrong side.
void SimulationController::wait_until_resume_or_end() {
  std::unique_lock<std::mutex> control(control_mutex);
  control_cv.wait(control, [this] { return !paused.load() || stop_requested.load(); });
}

void SimulationController::wait_until_pause_or_end() {
  std::unique_lock<std::mutex> control(control_mutex);
  control_cv.wait(control, [this] { return paused.load() || stop_requested.load(); });
}

std::unique_lock<std::mutex> SimulationController::acquire_control_lock() {
  return std::unique_lock<std::mutex>(control_mutex);
}

// The callback belongs to the current context, which every start and reboot replaces with a new
// one.
void SimulationController::set_task_switch_callback(std::function<void()> callback) {
  std::lock_guard<std::mutex> control(control_mutex);
  if (!thread_context) THROW_APP_EXCEPTION("sim not initialized");
  thread_context->set_task_switch_callback(std::move(callback));
}

// The sleep ends in one of three ways: target reached, simulation ended, or clock still for its
// bound. Only the first returns normally. A 100 ms sleep begun at 2,000 ms in a simulation that
// ends at 2,040 ms throws, naming 2,040 and 2,100 ms.
void SimulationController::sim_sleep_for(microseconds d) {
  if (!is_running()) THROW_APP_EXCEPTION("waiting while not running");
  const time_point target = ::mock::deadlineAfter(clock.time_now(), d);
  // The end sequence uncouples, which wakes the clock's sleepers: an ending simulation releases
  // this one at once.
  clock.sleep_until(target, [this] { return !is_running(); });
  const time_point now = clock.time_now();
  if (now >= target) return;
  const microseconds now_us = clock.time_since_start(now);
  const microseconds target_us = clock.time_since_start(target);
  if (!is_running()) {
    // The simulation's own error comes first, as it tells why the sleep was cut short.
    rethrow_if_errored();
    THROW_APP_EXCEPTION(name, "ended at", now_us, ", before the end of the sleep at", target_us);
  }
  THROW_APP_EXCEPTION(name, ": simulated time did not advance for", clock.get_real_time_bound(),
                      "of real time, stuck at", now_us, "of a sleep until", target_us,
                      "(is the simulation paused?)");
}

// ---- Queries -----------------------------------------------------------------------------------

bool SimulationController::had_exception() const {
  std::lock_guard<std::mutex> control(control_mutex);
  return static_cast<bool>(unmanaged_error);
}

void SimulationController::rethrow_if_errored() const {
  // During unwinding, say in a destructor that calls stop(), a second exception could end the
  // process, so the error is left stored.
  if (std::uncaught_exceptions() != 0) return;
  std::exception_ptr error;
  {
    // Copied out so that the throw happens without the mutex. The error is not cleared: each later
    // call throws it again until a new simulation thread starts.
    std::lock_guard<std::mutex> control(control_mutex);
    error = unmanaged_error;
  }
  if (error) std::rethrow_exception(error);
}

// The reference is good only until the next start, reboot or destruction replaces or drops the
// context.
ThreadSimulationContext& SimulationController::get_thread_sim_context() {
  std::lock_guard<std::mutex> control(control_mutex);
  if (!thread_context) THROW_APP_EXCEPTION("sim not started");
  return *thread_context;
}

// Zero means that no context exists; with one, the result is at least 1.
std::size_t SimulationController::num_thread_tasks() const {
  std::lock_guard<std::mutex> control(control_mutex);
  return thread_context ? thread_context->numRunningThreads() + 1 : 0;
}

}  // namespace vela
