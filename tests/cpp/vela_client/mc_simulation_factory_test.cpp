// Mock ports of one motor controller are complete motor-controller simulations once their
// factory is installed: started, plugged on the asked link and answering under their name.
#include "vela/mc_simulation_factory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mock/vela_mc/mc_simulation.h"
#include "test_support/bytes.h"
#include "vela/mock_port_registry.h"

namespace vela {
namespace {

// Both the installed factory and the registered ports outlive a test, so SetUp installs the one
// and TearDown drops both. A port left behind would keep its simulation, and a factory left behind
// would serve later registrations.
class McSimulationFactory : public ::testing::Test {
 protected:
  void SetUp() override { install_mc_simulation_factory(); }
  void TearDown() override {
    clear_mock_devices();
    set_mock_controller_factory({});
  }
};

TEST_F(McSimulationFactory, SingleControllerSpecBuildsAStartedSimulation) {
  MockDeviceHandle& handle = register_mock_device("COM_MC=VELA_T_220:motor", false, ConnectionType_wrapper_t::USB);
  // The handle holds a general simulation pointer; the cast gives null for any other kind, and the
  // assertion below then stops the test before it is used.
  auto sim = std::dynamic_pointer_cast<MCSimulation>(handle.sim_instance);
  ASSERT_NE(sim, nullptr);
  EXPECT_EQ(sim->description(), "vela_mc: motor");
  EXPECT_TRUE(sim->is_usb_plugged());
  ASSERT_NE(sim->get_motor_model(), nullptr) << "started";

  while (sim->num_sent_usb_payloads() > 0) sim->pop_sent_usb_payloads();
  sim->send_to_vela_USB(vela_test::bytes({230}), true);
  std::string version;
  // Other packets may share the queue, so it is read until empty and the text is taken from a
  // packet whose first byte is 230, starting after that byte.
  while (sim->num_sent_usb_payloads() > 0) {
    const auto reply = sim->pop_sent_usb_payloads();
    if (reply[0] == std::byte{230}) version.assign(reinterpret_cast<const char*>(reply.data() + 1), reply.size() - 1);
  }
  EXPECT_NE(version.find("|motor|"), std::string::npos) << version;
}

TEST_F(McSimulationFactory, TheFactoryBuildsWithoutStarting) {
  mock_controller_plan_t plan{VelaModel_wrapper_t::VELA_K_110, "x", get_default_configuration(VelaModel_wrapper_t::VELA_K_110, "x"),
                              get_defaults(VelaModel_wrapper_t::VELA_K_110)};
  const auto sim = std::dynamic_pointer_cast<MCSimulation>(make_mc_simulation(plan));
  ASSERT_NE(sim, nullptr);
  // The missing motor model marks a simulation not yet started; the registered one above has it.
  EXPECT_EQ(sim->get_motor_model(), nullptr);
  EXPECT_FALSE(sim->is_sim_init_done());
  EXPECT_EQ(sim->description(), "vela_mc: x");
}

}  // namespace
}  // namespace vela
