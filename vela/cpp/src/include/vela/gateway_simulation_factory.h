// The gateway simulation as the mock-port registry's factory of gateway groups.
#pragma once

#include <memory>

#include "vela/mock_device_factories.h"

namespace vela {

// A gateway simulation named after the configuration (its name text), configured with it and
// without motor controllers; built, not started.
std::shared_ptr<CommSimController> make_gateway_simulation(const gw_configuration& configuration);

// Attaches a motor-controller simulation to a gateway simulation, plugged into CAN;
// app_utils::Exception when either is another kind of simulation.
void attach_to_gateway_simulation(CommSimController& gateway, std::shared_ptr<CommSimController> controller);

// Installs both as the registry's gateway factory. The Python module calls it when it loads;
// tests and programs that register gateway groups call it first.
void install_gateway_simulation_factory();

}  // namespace vela
