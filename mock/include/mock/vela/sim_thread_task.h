// Work run once on a simulation's own thread while the caller waits, for device state that only
// that thread may touch.
#pragma once

#include <functional>
#include <memory>

#include "mock/simulation_controller.h"

namespace vela {

// Runs work on the simulation thread once its firmware is ready and waits for it (in place
// when called there); its error is raised here. A simulation that was running goes on running,
// a paused one holds again afterwards. SimulationController::run_task_and_wait says how calls
// from several threads are served and which errors a lost task raises.
void run_on_sim_thread_and_wait(SimulationController& simulation, const std::function<void()>& work);

// What read() returns on the simulation thread, waited for as above. The task owns the value
// and its copy of read, so a task the simulation runs only after the caller gave up writes
// into no dead frame.
template <class Value, class Read>
Value read_on_sim_thread_and_wait(SimulationController& simulation, Read read) {
  auto value = std::make_shared<Value>();
  run_on_sim_thread_and_wait(simulation, [value, read] { *value = read(); });
  return *value;
}

}  // namespace vela
