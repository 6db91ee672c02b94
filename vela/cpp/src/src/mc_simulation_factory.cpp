// The registry builds its motor controllers as complete simulations.
#include "vela/mc_simulation_factory.h"

#include "mock/vela_mc/mc_simulation.h"

namespace vela {

std::shared_ptr<CommSimController> make_mc_simulation(const mock_controller_plan_t& plan) {
  return std::make_shared<MCSimulation>(plan.configuration, plan.hw_params, std::function<void()>{});
}

void install_mc_simulation_factory() { set_mock_controller_factory(&make_mc_simulation); }

}  // namespace vela
