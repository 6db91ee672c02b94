// Tasks that other threads inject to run on the simulation thread at a simulated time: the
// replayed script, one-shot tasks and the blocking run of one task.
#include <algorithm>
#include <optional>

#include "app_utils/exception.h"
#include "mock/simulation_controller.h"

namespace vela {

using std::chrono::microseconds;

namespace {

// Sets a task's done flag however its work ends.
class MarkDoneOnExit {
 public:
  explicit MarkDoneOnExit(std::atomic<bool>& done) : done_(done) {}
  ~MarkDoneOnExit() { done_ = true; }
  MarkDoneOnExit(const MarkDoneOnExit&) = delete;
  MarkDoneOnExit& operator=(const MarkDoneOnExit&) = delete;

 private:
  std::atomic<bool>& done_;
};

}  // namespace

std::shared_ptr<SimulationController::scheduled_task_t> SimulationController::inject_script_task(
    std::function<void()> function, microseconds time, std::string_view task_name) {
  auto task = std::make_shared<scheduled_task_t>();
  task->time = time.count() < 0 ? simulated_time() : time;
  task->name = task_name;
  // The task owns this function, so a plain pointer back to it never dangles (and makes no
  // cycle of shared pointers).
  scheduled_task_t* const owner = task.get();
  task->function = [owner, function = std::move(function)] {
    const MarkDoneOnExit mark(owner->done);
    function();
  };
  std::lock_guard<std::mutex> tasks(task_mutex);
  add_pending_locked(task);
  injected_tasks.push_back(task);
  return task;
}

SimulationController::scheduled_task_t& SimulationController::inject_custom_task(
    std::function<void()> function, microseconds time) {
  return *inject_script_task(std::move(function), time, "");
}

std::shared_ptr<const SimulationController::scheduled_task_t>
SimulationController::inject_custom_task_ll(std::function<void()> function, microseconds time) {
  auto task = std::make_shared<scheduled_task_t>();
  task->time = time.count() < 0 ? simulated_time() : time;
  task->function = std::move(function);
  std::lock_guard<std::mutex> tasks(task_mutex);
  add_pending_locked(task);
  return task;
}

void SimulationController::add_pending_locked(std::shared_ptr<const scheduled_task_t> task) {
  pending_tasks.push_back(std::move(task));
  sort_pending_tasks();
  has_pending = true;
}

void SimulationController::sort_pending_tasks() {
  std::sort(pending_tasks.rbegin(), pending_tasks.rend(),
            [](const auto& a, const auto& b) { return a->time < b->time; });
}

void SimulationController::refill_pending_tasks() {
  std::lock_guard<std::mutex> tasks(task_mutex);
  // One-shot tasks injected before this start (a reset has dropped older ones) are kept: the
  // caller still waits for them.
  std::erase_if(pending_tasks, [this](const auto& task) {
    return std::any_of(injected_tasks.begin(), injected_tasks.end(),
                       [&task](const auto& scripted) { return scripted == task; });
  });
  pending_tasks.insert(pending_tasks.end(), injected_tasks.begin(), injected_tasks.end());
  sort_pending_tasks();
  has_pending = !pending_tasks.empty();
}

void SimulationController::process_pending_tasks(microseconds now) {
  std::lock_guard<std::mutex> tasks(task_mutex);
  while (!pending_tasks.empty() && pending_tasks.back()->time <= now) {
    // Held, and so is everything due after it, so that tasks still run in the order given.
    if (pending_tasks.back()->waits_for_firmware && !firmware_ready()) break;
    std::shared_ptr<const scheduled_task_t> task = std::move(pending_tasks.back());
    pending_tasks.pop_back();
    if (injected_task_schedule_callback) {
      thread_context->schedule_task([this, task] {
        std::function<void(std::string_view)> announce;
        {
          std::lock_guard<std::mutex> held(task_mutex);
          announce = injected_task_schedule_callback;
        }
        if (announce) announce(task->name);
        task->function();
      });
    } else {
      // The work holds its task: the task's function marks the task done through a plain
      // pointer, and clear_injected_tasks may drop the lists' holds before the work runs.
      thread_context->schedule_task([task] { task->function(); });
    }
  }
  has_pending = !pending_tasks.empty();
}

void SimulationController::clear_injected_tasks() {
  std::lock_guard<std::mutex> tasks(task_mutex);
  if (!pending_tasks.empty()) THROW_APP_EXCEPTION("some injected tasks are pending");
  injected_tasks.clear();
}

void SimulationController::set_injected_task_schedule_callback(
    std::function<void(std::string_view)> callback) {
  std::lock_guard<std::mutex> tasks(task_mutex);
  injected_task_schedule_callback = std::move(callback);
}

std::uint64_t SimulationController::run_custom_task(std::string_view task_name,
                                                    std::function<void()> function, bool blocking,
                                                    bool pause_when_done) {
  if (blocking && pause_when_done && tls_instance == this) {
    // Called from an injected task: waiting for the simulation to run the work would wait for
    // this very thread, and simulated time would stand still. The work runs here instead.
    function();
    return 0;
  }
  // A blocking caller waits for its turn first: pausing another caller's run would cut it short.
  std::optional<run_turn_t> turn;
  if (blocking && pause_when_done) turn.emplace(*this);
  pause();
  // Named before it is listed, so the simulation thread never sees it unnamed.
  std::shared_ptr<const scheduled_task_t> task =
      inject_script_task(std::move(function), run_now_value, task_name);
  if (pause_when_done) {
    auto not_done = [task] { return !task->done.load(); };
    if (blocking) return run_while(not_done);
    set_run_predicate(not_done);
  }
  resume(false);
  return 0;
}

}  // namespace vela
