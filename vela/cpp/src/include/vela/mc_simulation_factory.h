// The motor-controller simulation as the mock-port registry's factory of motor controllers.
#pragma once

#include <memory>

#include "vela/mock_device_factories.h"

namespace vela {

// A motor-controller simulation of the plan's hardware and configuration (named after the
// configuration), built and not started.
std::shared_ptr<CommSimController> make_mc_simulation(const mock_controller_plan_t& plan);

// Installs make_mc_simulation as the registry's motor-controller factory. The Python module
// calls it when it loads; tests and programs that register mock ports call it first.
void install_mc_simulation_factory();

}  // namespace vela
