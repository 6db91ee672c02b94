// A hub that connects while its simulated gateway restarts is told so, with the step that ends
// it, and that step works. The gateway is held at the moment every restart passes through: its
// firmware has stopped, the USB cable stays in, and the restarted firmware has not begun.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "mock/vela_gateway/vela_gateway_sim.h"
#include "mock/vela_mc/mc_simulation.h"
#include "test_support/eventually.h"
#include "test_support/thrown_message.h"
#include "vela/mock_port_registry.h"
#include "vela/vela_serial_hub.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using vela_test::thrown_message;

constexpr auto USB = ConnectionType_wrapper_t::USB;

// A gateway that, once armed, holds its next restart after its firmware stopped, until
// released. Built without controllers, so that nothing runs before it is whole; it stops its
// controllers and itself before it goes, so that no simulation thread meets it half gone.
class GatewayHeldInRestart : public VelaGatewaySim {
 public:
  GatewayHeldInRestart() : VelaGatewaySim("held_gw", 0, nullptr) {}
  ~GatewayHeldInRestart() override {
    release();
    for (const auto& controller : get_mock_mc_sims()) controller->stop();
    stop();
  }

  void hold_next_restart() {
    const std::lock_guard lock(mutex);
    holding = true;
  }
  bool wait_until_held() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [this] { return held; });
  }
  void release() {
    {
      const std::lock_guard lock(mutex);
      holding = false;
    }
    changed.notify_all();
  }

  void sim_thread_local_deinit_hook() override {
    VelaGatewaySim::sim_thread_local_deinit_hook();
    std::unique_lock lock(mutex);
    if (!holding) return;
    held = true;
    changed.notify_all();
    changed.wait(lock, [this] { return !holding; });
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;  // mutex
  bool held = false;     // mutex
};

class HubConnectDuringGatewayRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    gateway->init_mock_sim(true, &USB);
    gateway->add_vela_mc_sim(std::make_shared<MCSimulation>("[held_gw]vela_mc_1"), true);
    register_mock_instance(kPort, gateway, USB);
  }
  void TearDown() override {
    hub->disconnect(true);
    gateway->release();
    clear_mock_devices();
  }

  static constexpr const char* kPort = "COM_RESTARTING_GW";
  std::shared_ptr<GatewayHeldInRestart> gateway = std::make_shared<GatewayHeldInRestart>();
  std::shared_ptr<VelaSerialHub> hub = std::make_shared<VelaSerialHub>(kPort);
};

TEST_F(HubConnectDuringGatewayRestart, IsRefusedWithTheStepThatThenConnects) {
  ASSERT_TRUE(hub->connect());
  gateway->hold_next_restart();
  hub->reboot();
  ASSERT_TRUE(gateway->wait_until_held()) << "the gateway did not restart";
  hub->disconnect(true);

  EXPECT_EQ(thrown_message([&] { hub->connect(); }),
            std::string(kPort) +
                ": the device is restarting (its USB link is down during its restart) - connect again once the "
                "device has restarted");
  EXPECT_FALSE(hub->is_connected());

  gateway->release();
  ASSERT_TRUE(eventually([&] { return gateway->has_usb(); })) << "the gateway did not finish its restart";
  EXPECT_TRUE(hub->connect());
  EXPECT_EQ(hub->pull_can_id(), 1);
}

}  // namespace
}  // namespace vela
