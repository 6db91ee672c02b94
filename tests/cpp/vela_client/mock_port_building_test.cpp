// Registering mock ports from specifications: the simulations come from the factories installed
// per kind of device (test factories building echo boards here), are started and, for a gateway
// group, joined on the gateway's CAN bus; a missing factory or a failing build registers nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mock/vela/can_bus.h"
#include "test_support/echo_board.h"
#include "test_support/thrown_message.h"
#include "vela/mock_device_factories.h"
#include "vela/mock_port_registry.h"

namespace vela {
namespace {

using vela_test::EchoBoard;
using vela_test::thrown_message;
constexpr auto USB = ConnectionType_wrapper_t::USB;

// Test factories building echo boards, recording what they were asked for; removed again after
// each test, as is every registered port.
class MockPortBuilding : public ::testing::Test {
 protected:
  // One call of the gateway factory's attach function: the name of the gateway joined and the
  // controller joined to it. The shared pointer keeps the controller alive for the checks after
  // registration.
  struct Attached {
    std::string gateway;
    std::shared_ptr<EchoBoard> controller;
  };

  // The installed factories capture this fixture, so they must be gone before it is destroyed; a
  // later registration would otherwise call into a dead object.
  void TearDown() override {
    clear_mock_devices();
    set_mock_controller_factory({});
    set_mock_gateway_factory({});
  }

  // Records each plan before building its board, so an empty list of plans proves that the factory
  // was never called. The board takes its name and CAN id from the plan.
  void install_controller_factory() {
    set_mock_controller_factory([this](const mock_controller_plan_t& plan) {
      plans.push_back(plan);
      return std::make_shared<EchoBoard>(plan.name, true, true, plan.configuration.can_bus_id);
    });
  }
  // A gateway factory has two parts: the first builds the gateway, the second joins an already
  // built controller to it. In a group, a controller thus passes from the controller factory to
  // the attach function, which starts it.
  void install_gateway_factory() {
    set_mock_gateway_factory(
        {[this](const gw_configuration& configuration) {
           gateway_names.emplace_back(configuration.name.data());
           auto board = std::make_shared<EchoBoard>(configuration.name.data(), true, false);
           // Kept as a weak pointer, so that recording the gateway does not extend its life and a
           // test can see whether a failed registration released it.
           gateway = board;
           return board;
         },
         [this](CommSimController& on, std::shared_ptr<CommSimController> controller) {
           auto board = std::dynamic_pointer_cast<EchoBoard>(controller);
           // The board takes the gateway's bus before it is started on its CAN link, and then
           // follows the same kind of clock as the gateway.
           board->set_can_bus_from(on);
           const auto can = ConnectionType_wrapper_t::CAN;
           board->init_mock_sim(on.is_tracking_real_time(), &can);
           attached.push_back({on.get_name(), board});
         }});
  }

  std::vector<mock_controller_plan_t> plans;
  std::vector<std::string> gateway_names;
  std::weak_ptr<EchoBoard> gateway;
  std::vector<Attached> attached;
};

TEST_F(MockPortBuilding, AKindWithoutAFactoryIsNamedAndNothingIsBuilt) {
  EXPECT_EQ(thrown_message([] { register_mock_device("P=VELA_K_110:m", true, USB); }),
            "cannot register mock port P: no motor-controller simulation is installed (vela::MCSimulation)");
  install_controller_factory();
  // An empty specification stands for the default group on COM_MOCK, which needs a gateway as well
  // as controllers, so the controller factory alone is not enough.
  EXPECT_EQ(thrown_message([] { register_mock_device("", true, USB); }),
            "cannot register mock port COM_MOCK: no gateway simulation is installed (vela::VelaGatewaySim)");
  EXPECT_TRUE(plans.empty()) << "checked before building";

  // Now the other way round: the gateway could be built, but its controllers could not. The check
  // must cover both kinds first, or a gateway would be built for nothing.
  set_mock_controller_factory({});
  install_gateway_factory();
  EXPECT_EQ(thrown_message([] { register_mock_device("G=VELA_GW:gw+VELA_T_220:a", true, USB); }),
            "cannot register mock port G: no motor-controller simulation is installed (vela::MCSimulation)");
  EXPECT_TRUE(gateway_names.empty()) << "checked before building";
  EXPECT_TRUE(list_mock_ports().empty());
}

TEST_F(MockPortBuilding, OneEntryBuildsAStartedMotorControllerOnTheGivenLink) {
  install_controller_factory();
  // Blanks around '=' and ':' are dropped and the enum prefix is removed, so the port is
  // registered as "SIM" and the controller is named "act".
  MockDeviceHandle& entry = register_mock_device("SIM = VelaModel.VELA_K_330 : act", true, ConnectionType_wrapper_t::UART);
  EXPECT_EQ(entry.port_name, "SIM");
  EXPECT_EQ(entry.connection_type, ConnectionType_wrapper_t::UART);
  EXPECT_FALSE(entry.in_use);
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].model, VelaModel::VELA_K_330);
  EXPECT_EQ(plans[0].name, "act");
  const auto& sim = entry.sim_instance;
  EXPECT_EQ(sim->get_name(), "act");
  EXPECT_TRUE(sim->is_running());
  EXPECT_FALSE(sim->is_paused());
  EXPECT_TRUE(sim->is_tracking_real_time());
  EXPECT_TRUE(sim->is_uart_plugged());
  EXPECT_FALSE(sim->is_usb_plugged());
  EXPECT_EQ(mock_device_state(), "SIM = act simulation\n");

  register_mock_device("OWN=VELA_T_110", false, USB);
  // The second argument of the registration decides the clock: true above tracks real time, false
  // here does not.
  EXPECT_FALSE(get_mock_device_registry().at("OWN").sim_instance->is_tracking_real_time());
  EXPECT_EQ(plans.back().name, "VELA_T_110") << "an entry without a name is named by its model";
}

TEST_F(MockPortBuilding, AGroupStartsTheGatewayOnCanAndAttachesItsControllersByPosition) {
  install_controller_factory();
  install_gateway_factory();
  // The two '+' in a row enclose an empty entry. It builds nothing but takes id 3, so a gets 2 and
  // b gets 4.
  MockDeviceHandle& entry = register_mock_device("G=anything:gw+VELA_T_220:a++VELA_K_110:b", true, USB);
  EXPECT_EQ(gateway_names, std::vector<std::string>{"gw"}) << "the first entry's model is not read";
  const auto& sim = entry.sim_instance;
  // Compares the pointers: the port holds the very board the factory built, and the controllers
  // are reached through it.
  EXPECT_EQ(sim, gateway.lock()) << "the gateway is the registered simulation";
  EXPECT_TRUE(sim->is_usb_plugged());
  EXPECT_TRUE(sim->is_can_plugged());

  ASSERT_EQ(attached.size(), 2u);
  EXPECT_EQ(attached[0].gateway, "gw");
  EXPECT_EQ(attached[0].controller->get_name(), "a");
  EXPECT_EQ(attached[1].controller->get_name(), "b");
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0].configuration.can_bus_id, 2);
  EXPECT_EQ(plans[1].configuration.can_bus_id, 4) << "an empty entry keeps its position";
  EXPECT_EQ(attached[1].controller->get_can_bus(), sim->get_can_bus());
  EXPECT_EQ(sim->get_can_bus()->num_connected_nodes(), 2u) << "the controllers' firmware adapters";
}

TEST_F(MockPortBuilding, AGatewayGroupOverCanIsRefusedBeforeAnythingIsBuilt) {
  install_controller_factory();
  install_gateway_factory();
  // The port name is already taken by another simulation, so the checks at the end also show that
  // a refused registration neither removes nor replaces what was there.
  register_mock_instance("G", EchoBoard::started("keep", &USB, true), USB);
  EXPECT_EQ(thrown_message([] { register_mock_device("G=VELA_GW:gw+VELA_T_220:a", true, ConnectionType_wrapper_t::CAN); }),
            "connection type CAN cannot reach the gateway of mock port G: its CAN link is the bus to its motor "
            "controllers");
  EXPECT_TRUE(gateway_names.empty());
  EXPECT_TRUE(plans.empty());
  EXPECT_EQ(list_mock_ports(), std::vector<std::string>{"G"});
  EXPECT_EQ(get_mock_device_registry().at("G").sim_instance->get_name(), "keep");
}

TEST_F(MockPortBuilding, AFailingBuildRegistersNothingAndReleasesWhatWasBuilt) {
  install_gateway_factory();
  // Fails in two ways, one for each registration below: it throws for the name "bad" and returns
  // null for any other name.
  set_mock_controller_factory([](const mock_controller_plan_t& plan) -> std::shared_ptr<CommSimController> {
    if (plan.name == "bad") THROW_APP_EXCEPTION("cannot simulate", plan.name);
    return nullptr;
  });
  register_mock_instance("KEEP", EchoBoard::started("keep", &USB, true), USB);
  EXPECT_EQ(thrown_message([] { register_mock_device("G=VELA_GW:gw+VELA_T_220:bad", true, USB); }),
            "cannot simulate bad");
  // The gateway is built before its controller fails, so this shows that the exception leaves no
  // owner of it behind.
  EXPECT_TRUE(gateway.expired()) << "the started gateway is released";
  // Registers over the existing KEEP with a factory that returns null; the old simulation must
  // still be in place afterwards, so it may be replaced only once a build has succeeded.
  EXPECT_EQ(thrown_message([] { register_mock_device("KEEP=VELA_T_220:empty", true, USB); }),
            "cannot register mock port KEEP: the motor-controller factory built nothing");
  EXPECT_EQ(list_mock_ports(), std::vector<std::string>{"KEEP"});
  EXPECT_EQ(get_mock_device_registry().at("KEEP").sim_instance->get_name(), "keep");
}

}  // namespace
}  // namespace vela
