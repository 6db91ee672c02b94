// One simulation step: due injected tasks, pacing or waiting for coupled simulations, sample,
// clock and world, the pause conditions and the hold while paused; and the pacing statistics.
#include <algorithm>

#include "app_utils/exception.h"
#include "mock/real_time_pacing.h"
#include "mock/simulation_controller.h"
#include "simulation_log.h"

namespace vela {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

marl::TimePoint ReplayController::time_now() const { return controller->time_now(); }

bool ReplayController::replay_step(marl::TimePoint next) { return controller->replay_step(next); }

bool SimulationController::replay_step(time_point target) {
  microseconds next = std::chrono::duration_cast<microseconds>(target.time_since_epoch());
  if (!on_sim_thread()) return task_control(next);  // raises the wrong-thread error
  try {
    return task_control(next);
  } catch (...) {
    // An exception from a hook or the run predicate must not unwind the scheduler: it becomes
    // the simulation error, and the run ends.
    thread_context->get_sim_error() = std::current_exception();
    return false;
  }
}

bool SimulationController::task_control(microseconds& next) {
  if (stop_requested.load()) return false;
  const std::int64_t rt = run_time.load();
  if (rt != kNoCondition && rt < next.count()) next = microseconds{rt};
  const microseconds now = simulated_time();
  // A context that holds an error (a reset on its way) ends with this step: tasks handed to it
  // now would be lost with it, so they stay pending for the next thread.
  if (has_pending.load() && !thread_context->has_sim_error()) process_pending_tasks(now);
  steps.store(steps.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (!on_sim_thread()) THROW_APP_EXCEPTION("should only be called on the simulation thread");

  if (now < next) {
    // A host's reader holding the clock acts at the time it slept until before the world moves
    // on (see sim_clock): the step waits for it, and ends at its next target.
    next = std::chrono::ceil<microseconds>(
        clock.hold_step(clock.to_time_point(next), stop_requested).time_since_epoch());
    if (track_real_time.load()) {
      advance_real_time(next);
    } else if (synced_count.load() != 0) {
      advance_sim_time();
    }
    take_sample(now);
    clock.set_time(clock.to_time_point(next));
    update_world(now, next - now);
  }

  std::int32_t remaining = run_steps.load();
  while (remaining > 0 && !run_steps.compare_exchange_weak(remaining, remaining - 1)) {
  }
  const bool pause_now = meet_pause_conditions(rt, next, ended_run_predicate());

  const std::int32_t level = verbose.load();
  const std::uint64_t count = simulated_steps();
  if (level > 1 && count % static_cast<std::uint64_t>(level - 1) == 0) {
    log_line("step", count, "done @", simulated_time());
  }

  if (thread_context->has_sim_error()) {
    if (level != 0) log_line("    exception at sim step", count, "@", simulated_time());
    // Nobody is woken here: the simulation thread does that once the scheduler has stopped.
    return false;
  }
  if (pause_now) control_cv.notify_all();
  if (paused.load()) wait_until_resume_or_end();
  return !stop_requested.load();
}

// The installed predicate when it says the run must pause. It is called without the control
// lock, so it may take locks of its own (a caller's interpreter lock).
std::shared_ptr<const std::function<bool()>> SimulationController::ended_run_predicate() {
  if (!has_run_predicate.load()) return nullptr;
  std::shared_ptr<const std::function<bool()>> predicate;
  {
    std::lock_guard<std::mutex> control(control_mutex);
    predicate = run_predicate;
  }
  if (!predicate || (*predicate)()) return nullptr;
  return predicate;
}

bool SimulationController::meet_pause_conditions(
    std::int64_t run_time_seen, microseconds next,
    const std::shared_ptr<const std::function<bool()>>& ended_predicate) {
  const bool time_reached = run_time_seen != kNoCondition && next.count() >= run_time_seen;
  if (run_steps.load() != 0 && !time_reached && !ended_predicate) return false;
  // A met condition is taken, counted and held for in one hold of the control lock, in which a
  // run also looks for an installed condition and reads the count: so a run either finds the
  // condition still there (and refuses) or sees the count and the pause together. Taken apart,
  // a run could see a condition gone or counted before its pause, take a caller's earlier
  // pause() for its own and return; the pause that followed would then end the next run at
  // once, its condition left installed.
  std::lock_guard<std::mutex> control(control_mutex);
  bool met = false;
  // A predicate replaced or cleared while it ran belongs to nobody any more: it pauses nothing.
  if (ended_predicate && run_predicate == ended_predicate) {
    run_predicate.reset();
    has_run_predicate = false;
    met = true;
  }
  std::int32_t finished = 0;
  if (run_steps.compare_exchange_strong(finished, static_cast<std::int32_t>(kNoCondition))) {
    met = true;
  }
  std::int64_t reached = run_time_seen;
  if (time_reached && run_time.compare_exchange_strong(reached, kNoCondition)) met = true;
  if (met) {
    ++conditions_met;
    paused = true;
  }
  return met;
}

// ---- Real-time pacing -------------------------------------------------------------------------

microseconds SimulationController::real_time() const {
  if (!init_done.load()) return microseconds{0};
  const nanoseconds since_start{std::chrono::steady_clock::now().time_since_epoch().count() -
                                real_start.load()};
  return std::chrono::duration_cast<microseconds>(since_start) + microseconds{pacing_offset.load()};
}

void SimulationController::advance_real_time(microseconds next) {
  const microseconds real = real_time();
  const pacing_step_t plan = plan_pacing(next, real, nanoseconds{last_lag_warning.load()});
  if (plan.sleep.count() > 0) {
    slept_time += plan.sleep.count();
    // On the control condition rather than a plain sleep: the firmware may idle for hours or
    // "forever", and a stop must not wait for that in real time.
    constexpr microseconds kLongestSleep = std::chrono::hours(24 * 365 * 100);
    const auto deadline = std::chrono::steady_clock::now() + std::min(plan.sleep, kLongestSleep);
    std::unique_lock<std::mutex> control(control_mutex);
    control_cv.wait_until(control, deadline, [this] { return stop_requested.load(); });
    return;
  }
  if (!plan.warn) return;
  last_lag_warning = std::chrono::duration_cast<nanoseconds>(next).count();
  if (verbose.load() <= 0) return;
  const app_utils::BlockIndent warning(
      app_utils::make_string("WARNING: Simulation is lagging real time by", plan.lag));
}

void SimulationController::set_track_real_time(bool on) {
  if (verbose.load() != 0) log_line(on);
  // The offset first: a step that sees pacing on must see the offset that goes with it.
  pacing_offset = simulated_time().count();
  track_real_time = on;
}

void SimulationController::print_sim_stats() const {
  log_line("Simulated", simulated_time(), "/", simulated_steps(), "steps in", real_time(),
           track_real_time.load() ? "[real time]" : "");
  const microseconds slept{slept_time.load()};
  if (slept.count() > 0) log_line("slept", slept);
}

}  // namespace vela
