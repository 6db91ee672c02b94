// Mock ports of a gateway group are complete gateway simulations once both factories are
// installed: the gateway named and on CAN id 1, its motor controllers attached on the ids of
// their positions, all running, and the registry's texts naming them.
#include "vela/gateway_simulation_factory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/app_gateway.h"
#include "mock/vela/sim_thread_task.h"
#include "mock/vela_gateway/vela_gateway_sim.h"
#include "mock/vela_mc/mc_simulation.h"
#include "test_support/thrown_message.h"
#include "vela/mc_simulation_factory.h"
#include "vela/mock_port_registry.h"

namespace vela {
namespace {

constexpr auto USB = ConnectionType_wrapper_t::USB;

// The factories and the port registry are reached through free functions and outlast a test, so
// each test installs both factories afresh and leaves neither ports nor factories to the next one.
class GatewaySimulationFactory : public ::testing::Test {
 protected:
  void SetUp() override {
    install_mc_simulation_factory();
    install_gateway_simulation_factory();
  }
  void TearDown() override {
    // The ports go first, while the factories that built their simulations are still installed.
    clear_mock_devices();
    set_mock_controller_factory({});
    set_mock_gateway_factory({});
  }

  static std::shared_ptr<VelaGatewaySim> gateway_of(const MockDeviceHandle& handle) {
    auto gateway = std::dynamic_pointer_cast<VelaGatewaySim>(handle.sim_instance);
    // A helper that returns a value cannot use ASSERT, so a wrong simulation type is recorded here
    // and null is returned; a caller that must stop on it checks again.
    EXPECT_NE(gateway, nullptr) << handle.port_name;
    return gateway;
  }
  // Name and CAN id of each attached controller, in order.
  static std::vector<std::pair<std::string, int>> controllers_of(const VelaGatewaySim& gateway) {
    // The order is kept because the tests compare whole vectors: the same controllers in another
    // order would fail.
    std::vector<std::pair<std::string, int>> found;
    for (const auto& mc : gateway.get_mock_mc_sims()) {
      found.emplace_back(mc->get_name(), mc->get_mc_configuration()->can_bus_id);
    }
    return found;
  }
};

using Controllers = std::vector<std::pair<std::string, int>>;

TEST_F(GatewaySimulationFactory, GroupExamplesBuildTheirGatewayAndControllers) {
  struct Case {
    std::string specification;
    std::string port;
    std::string description;
    Controllers controllers;
  };
  // Ids follow the position in the group, counted from the gateway's 1. In the last case the empty
  // place between the two plus signs still uses up id 2, so the controller after it gets 3, where
  // the same controller directly behind the gateway gets 2. The first two cases leave out the
  // group, or all of it, and get default names and controllers.
  const std::vector<Case> cases = {
      {"", "COM_MOCK", "vela_gw: gateway_1 + vela_mc: actuator_1 + vela_mc: actuator_2",
       {{"actuator_1", 2}, {"actuator_2", 3}}},
      {"COM9", "COM9", "vela_gw: gateway_1 + vela_mc: Vela#1", {{"Vela#1", 2}}},
      {"P=VELA_K_110:g+VELA_K_330:a", "P", "vela_gw: g + vela_mc: a", {{"a", 2}}},
      {"Q=G:g++VELA_K_330:a", "Q", "vela_gw: g + vela_mc: a", {{"a", 3}}},
  };
  // Each case takes a port of its own and none is unregistered, so all four are still there for
  // the listing after the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.specification);
    MockDeviceHandle& handle = register_mock_device(c.specification, false, USB);
    EXPECT_EQ(handle.port_name, c.port);
    const auto gateway = gateway_of(handle);
    ASSERT_NE(gateway, nullptr);
    EXPECT_EQ(gateway->description(), c.description);
    EXPECT_EQ(gateway->usb_vid_pid(), "USB VID:PID=F055:F044");
    EXPECT_TRUE(gateway->is_usb_plugged());
    EXPECT_TRUE(gateway->is_can_plugged());
    int gateway_id = 0;
    // The gateway is already running, so its configuration is read on the simulation's own thread;
    // waiting for the task keeps the captured local in scope until it is written. The initial 0
    // differs from the expected 1, so a task that wrote nothing would show.
    run_on_sim_thread_and_wait(*gateway, [&] { gateway_id = gateway->get_app_gateway().get_configuration().can_bus_id; });
    EXPECT_EQ(gateway_id, 1);
    EXPECT_EQ(controllers_of(*gateway), c.controllers);
    for (const auto& mc : gateway->get_mock_mc_sims()) {
      EXPECT_TRUE(mc->is_can_plugged());
      EXPECT_TRUE(mc->is_running());
      EXPECT_EQ(mc->get_can_bus(), gateway->get_can_bus());
    }
  }
  // One line per port, in the map's order.
  std::vector<std::string> lines;
  std::istringstream state(mock_device_state());
  for (std::string line; std::getline(state, line);) lines.push_back(line);
  // Sorting makes the comparison independent of the map's order. COM9 comes before COM_MOCK
  // because the character 9 sorts before the underscore.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "COM9 = vela_gw: gateway_1 + vela_mc: Vela#1",
                       "COM_MOCK = vela_gw: gateway_1 + vela_mc: actuator_1 + vela_mc: actuator_2",
                       "P = vela_gw: g + vela_mc: a",
                       "Q = vela_gw: g + vela_mc: a",
                   }));
  // getline gives the same lines with or without a final newline, so the newline is checked by
  // itself.
  EXPECT_EQ(mock_device_state().back(), '\n');
}

TEST_F(GatewaySimulationFactory, UnregisteringStopsTheGroup) {
  auto gateway = gateway_of(register_mock_device("G=VELA_GW:gw+VELA_T_220:a", false, USB));
  // This copy of the pointer keeps the controller alive after its gateway is gone, so that its
  // state can still be asked for.
  const auto controller = gateway->get_mock_mc_sims().front();
  unregister_mock_device("G");
  EXPECT_TRUE(gateway->is_running()) << "held here";
  const std::weak_ptr<VelaGatewaySim> watched = gateway;
  gateway.reset();
  // Expiry right after the reset shows that the test held the last reference: neither the registry
  // nor the controller still owns the gateway.
  EXPECT_TRUE(watched.expired());
  EXPECT_FALSE(controller->is_running()) << "stopped with its gateway";
}

TEST_F(GatewaySimulationFactory, AttachingTakesOnlyTheSimulationsItKnows) {
  gw_configuration configuration;
  configuration.name[0] = 'g';
  const auto gateway = make_gateway_simulation(configuration);
  EXPECT_EQ(gateway->description(), "vela_gw: g");
  const auto controller = std::make_shared<MCSimulation>("m");
  // Only the target is wrong here, since a controller is a valid thing to attach; the next two
  // calls have a valid target and a wrong or null second argument. The message names the argument
  // at fault by its description, and a null one as nothing.
  EXPECT_EQ(vela_test::thrown_message([&] { attach_to_gateway_simulation(*controller, controller); }),
            "vela_mc: m is not a gateway simulation");
  EXPECT_EQ(vela_test::thrown_message([&] { attach_to_gateway_simulation(*gateway, gateway); }),
            "vela_gw: g is not a motor-controller simulation");
  EXPECT_EQ(vela_test::thrown_message([&] { attach_to_gateway_simulation(*gateway, nullptr); }),
            "nothing is not a motor-controller simulation");
}

}  // namespace
}  // namespace vela
