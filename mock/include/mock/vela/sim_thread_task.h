// Work run once on a simulation's own thread while the caller waits, for device state that only
// that thread may touch.
#pragma once

#include <functional>

#include "mock/simulation_controller.h"

namespace vela {

// Runs work on the simulation thread at its next step and waits for it (in place when called
// there); its error is raised here. A simulation that was running goes on running, a paused
// one holds again afterwards.
void run_on_sim_thread_and_wait(SimulationController& simulation, const std::function<void()>& work);

}  // namespace vela
