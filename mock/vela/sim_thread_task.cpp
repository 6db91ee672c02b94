/*
 * Forwards a piece of work to the given simulation's run_task_and_wait.
 */
#include "mock/vela/sim_thread_task.h"

namespace vela {

void run_on_sim_thread_and_wait(SimulationController& simulation, const std::function<void()>& work) {
  simulation.run_task_and_wait(work);
}

}  // namespace vela
