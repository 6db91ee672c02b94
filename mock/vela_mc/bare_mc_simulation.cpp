// The binding of a motor-controller simulation to its simulation thread.
#include "mock/vela_mc/bare_mc_simulation.h"

#include <utility>

namespace vela::mock {

BareMCSimulation::BareMCSimulation(std::function<void()> main_function, std::string_view name)
    : SimulationController(std::move(main_function), name) {}

void BareMCSimulation::sim_thread_local_init_hook() {
  bind_to_this_thread();
  FlashSimInterface::sim_thread_local_init_hook();
}

}  // namespace vela::mock
