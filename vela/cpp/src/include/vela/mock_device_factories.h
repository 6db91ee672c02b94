// How the mock-port registry builds the device simulations of a specification. The simulations
// live in libraries above the firmware (the motor controller's and the gateway's), which the
// client library does not link; each of them hands its factory to the registry here, per kind
// of device, once before specifications are registered (the Python module does so when it
// loads). Static libraries drop objects nobody refers to, so this is an explicit call, not a
// registration by a static object.
//
// Factories run on the registering caller's thread without the registry lock. A factory builds
// its simulation without starting it; the registry starts it (init_mock_sim) and plugs the
// gateway into CAN.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "vela/mock_group_spec.h"

namespace vela {

class CommSimController;

// One motor-controller simulation from its plan (model, name, configuration with the CAN id
// of its position, hardware parameters).
using mock_controller_factory_t = std::function<std::shared_ptr<CommSimController>(const mock_controller_plan_t&)>;

// The gateway simulation of a group and how it takes its motor controllers.
struct mock_gateway_factory_t {
  // A gateway without motor controllers from its configuration.
  std::function<std::shared_ptr<CommSimController>(const gw_configuration&)> make;
  // Gives the (running, CAN-plugged) gateway one more motor controller, built but not started:
  // the gateway keeps it, shares its CAN bus with it and starts it plugged into CAN.
  std::function<void(CommSimController& gateway, std::shared_ptr<CommSimController> controller)> attach;
};

// Installs the factory of that kind, replacing the one there; an empty one (either function of
// the gateway's empty) removes it. Any thread.
void set_mock_controller_factory(mock_controller_factory_t factory);
void set_mock_gateway_factory(mock_gateway_factory_t factory);

// The installed factory; each raises app_utils::Exception "cannot register mock port <port>:
// no <kind> simulation is installed (<class>)" when there is none.
mock_controller_factory_t mock_controller_factory(std::string_view port);
mock_gateway_factory_t mock_gateway_factory(std::string_view port);

}  // namespace vela
