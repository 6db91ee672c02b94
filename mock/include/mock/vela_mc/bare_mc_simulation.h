// A motor-controller firmware on its own simulation thread with the device's flash, but
// without the simulated board around it: the base of the test devices that run parts of the
// firmware over the hardware mocks. The complete device is vela::MCSimulation, above the
// firmware; this one stays below it, so the derived test device supplies the motor model, the
// ADC adapter and the configuration.
#pragma once

#include <functional>
#include <string_view>

#include "mock/simulation_controller.h"
#include "mock/vela_mc/flash_sim_interface.h"
#include "mock/vela_mc/mc_simulation_seam.h"

namespace vela::mock {

class BareMCSimulation : public SimulationController, public FlashSimInterface, public MCSimulationSeam {
 protected:
  BareMCSimulation(std::function<void()> main_function, std::string_view name);

  // Binds this simulation to the new simulation thread (get_tls_sim_handle), publishes the
  // flash sectors there and clears both sampling flags.
  void sim_thread_local_init_hook() override;
};

}  // namespace vela::mock
