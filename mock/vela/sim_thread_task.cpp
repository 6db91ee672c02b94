#include "mock/vela/sim_thread_task.h"

#include <atomic>
#include <exception>
#include <memory>

namespace vela {

void run_on_sim_thread_and_wait(SimulationController& simulation, const std::function<void()>& work) {
  if (simulation.on_sim_thread()) {
    work();
    return;
  }
  struct outcome_t {
    std::atomic<bool> done{false};
    std::exception_ptr error;
  };
  auto outcome = std::make_shared<outcome_t>();
  const bool was_running = simulation.is_sim_init_done() && !simulation.is_paused();
  simulation.inject_custom_task_ll(
      [outcome, work] {
        try {
          work();
        } catch (...) {
          outcome->error = std::current_exception();
        }
        outcome->done = true;
      },
      SimulationController::run_now_value);
  simulation.run_while([outcome] { return !outcome->done.load(); });
  if (was_running) simulation.resume(false);
  if (outcome->error) std::rethrow_exception(outcome->error);
}

}  // namespace vela
