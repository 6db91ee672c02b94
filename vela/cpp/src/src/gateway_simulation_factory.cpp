// The registry builds its gateway groups as complete simulations.
#include "vela/gateway_simulation_factory.h"

#include <algorithm>
#include <string>

#include "app_utils/exception.h"
#include "mock/vela_gateway/vela_gateway_sim.h"
#include "mock/vela_mc/mc_simulation.h"

namespace vela {
namespace {

// The record's name text: up to 32 characters, zero-terminated when shorter.
std::string configured_name(const gw_configuration& configuration) {
  const auto& name = configuration.name;
  // The search stops at the first zero or at the array's end, so a name that fills the field is
  // read whole and no further. "gw1" followed by zeros gives three characters.
  return {name.begin(), std::find(name.begin(), name.end(), '\0')};
}

}  // namespace

std::shared_ptr<CommSimController> make_gateway_simulation(const gw_configuration& configuration) {
  return std::make_shared<VelaGatewaySim>(configured_name(configuration), 0, &configuration);
}

// Both casts are checked before the gateway is touched, so a refused call leaves it as it was.
void attach_to_gateway_simulation(CommSimController& gateway, std::shared_ptr<CommSimController> controller) {
  auto* const gateway_sim = dynamic_cast<VelaGatewaySim*>(&gateway);
  if (gateway_sim == nullptr) THROW_APP_EXCEPTION(gateway.description(), "is not a gateway simulation");
  auto controller_sim = std::dynamic_pointer_cast<MCSimulation>(controller);
  // The cast yields null for a null controller as well as for one of another type, so the message
  // must not call description() unchecked.
  if (!controller_sim) {
    THROW_APP_EXCEPTION(controller ? controller->description() : std::string("nothing"),
                        "is not a motor-controller simulation");
  }
  gateway_sim->add_vela_mc_sim(std::move(controller_sim), true);
}

// Both functions go in as one pair, since set_mock_gateway_factory empties a pair that lacks
// either.
void install_gateway_simulation_factory() {
  set_mock_gateway_factory({&make_gateway_simulation, &attach_to_gateway_simulation});
}

}  // namespace vela
