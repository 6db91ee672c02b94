// Callers taking turns to run the simulation, and work run on the simulation thread while its
// caller waits: served by another caller's run where one goes on, and never waited for forever
// when a reboot or the end of the simulation loses it.
#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include "app_utils/exception.h"
#include "mock/simulation_controller.h"

namespace vela {

namespace {

// One waited call. The simulation thread moves it from waiting to running to finished; the
// caller may abandon it while it waits; its loss (the task destroyed unrun) finishes it with an
// error.
class waited_call_t {
 public:
  enum class state_t { waiting, running, finished, abandoned };

  bool finished() const { return state.load() == state_t::finished; }
  // The work may start: nobody gave up on it.
  bool start() { return move(state_t::waiting, state_t::running); }
  void finish(std::exception_ptr outcome) {
    error = std::move(outcome);
    state = state_t::finished;
  }
  // The caller gives up; false when the work has started already (it then finishes soon).
  bool abandon() { return move(state_t::waiting, state_t::abandoned); }
  // The task is gone without having run; ended tells whether the simulation ended with it.
  bool lose(bool ended) {
    if (!move(state_t::waiting, state_t::running)) return false;
    finish(ended ? std::make_exception_ptr(APP_UTILS_EXCEPTION("simulation ended before the task ran"))
                 : std::make_exception_ptr(APP_UTILS_EXCEPTION("simulation restarted before the task ran")));
    return true;
  }
  // Taken by the caller once finished() is true, so that the error is freed on its thread: the
  // simulation thread may drop its hold on this call while the caller still reads the error,
  // and the count of an exception's holders lives in the C++ runtime, where the thread
  // sanitizer sees no ordering.
  std::exception_ptr take_outcome() { return std::exchange(error, nullptr); }

 private:
  bool move(state_t from, state_t to) { return state.compare_exchange_strong(from, to); }

  std::atomic<state_t> state{state_t::waiting};
  std::exception_ptr error;
};

}  // namespace

// ---- Run turns ---------------------------------------------------------------------------------

SimulationController::run_turn_t::run_turn_t(SimulationController& simulation) : simulation(simulation) {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> turn(simulation.turn_mutex);
  if (simulation.run_owner != self) {
    simulation.turn_cv.wait(turn, [&simulation] { return simulation.run_owner == std::thread::id{}; });
    simulation.run_owner = self;
  }
  ++simulation.run_depth;
}

SimulationController::run_turn_t::~run_turn_t() {
  {
    const std::lock_guard<std::mutex> turn(simulation.turn_mutex);
    if (--simulation.run_depth == 0) simulation.run_owner = std::thread::id{};
  }
  simulation.turn_cv.notify_all();
}

void SimulationController::notify_turn_waiters() {
  // Under the lock, so a caller between testing its wake-up condition and waiting cannot miss it.
  { const std::lock_guard<std::mutex> turn(turn_mutex); }
  turn_cv.notify_all();
}

// ---- Waited tasks ------------------------------------------------------------------------------

std::shared_ptr<const SimulationController::scheduled_task_t> SimulationController::inject_firmware_task(
    std::function<void()> function) {
  auto task = std::make_shared<scheduled_task_t>();
  task->time = simulated_time();
  task->function = std::move(function);
  task->waits_for_firmware = true;
  std::lock_guard<std::mutex> tasks(task_mutex);
  add_pending_locked(task);
  return task;
}

void SimulationController::run_task_and_wait(const std::function<void()>& work) {
  if (on_sim_thread()) {
    work();
    return;
  }
  auto call = std::make_shared<waited_call_t>();
  // Destroyed with the task: a task lost unrun (its thread rebooted or ended, a reset emptied the
  // list) wakes its caller. It may be destroyed under the task lock, hence the leaf turn lock only.
  auto loss_watch = std::shared_ptr<void>(nullptr, [this, call](void*) {
    if (call->lose(stop_requested.load())) notify_turn_waiters();
  });
  inject_firmware_task([this, call, loss_watch = std::move(loss_watch), work] {
    if (!call->start()) return;
    std::exception_ptr error;
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    call->finish(std::move(error));
    notify_turn_waiters();
  });
  const std::thread::id self = std::this_thread::get_id();
  const auto wait_until_finished = [this, &call] {
    std::unique_lock<std::mutex> turn(turn_mutex);
    turn_cv.wait(turn, [&call] { return call->finished(); });
  };
  while (!call->finished()) {
    {
      // Another caller's run serves the task as well as a run of this caller would.
      std::unique_lock<std::mutex> turn(turn_mutex);
      turn_cv.wait(turn, [&] {
        return call->finished() || run_owner == std::thread::id{} || run_owner == self || stop_requested.load();
      });
    }
    if (call->finished()) break;
    if (stop_requested.load()) {
      if (call->abandon()) THROW_APP_EXCEPTION("simulation ended before the task ran");
      wait_until_finished();
      break;
    }
    const run_turn_t mine(*this);
    if (call->finished()) break;
    const bool was_running = !paused.load() && is_running();
    try {
      run_while([call] { return !call->finished(); });
    } catch (...) {
      if (call->abandon()) throw;
      wait_until_finished();  // it ran: its own outcome counts
      break;
    }
    // Another caller's pause() ended the run before the task was done: the run's predicate,
    // true for as long as the task waits, is still installed. It is this call's, which runs
    // again in its next turn; left there, it would refuse that run and every later one.
    if (!call->finished()) clear_pred_condition();
    if (was_running) resume(false);
  }
  if (std::exception_ptr error = call->take_outcome()) std::rethrow_exception(error);
}

}  // namespace vela
