// A hub on a gateway simulation beside a hub on the UART of a motor controller behind it, both
// running free, without real-time pacing: two simulations on coupled clocks, each held by its
// own hub's reader. Asked from a thread each, every request is answered by the device it was
// meant for within its time-out, and both clocks move on while both hubs stay connected.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "mock/vela_gateway/vela_gateway_sim.h"
#include "mock/vela_mc/mc_simulation.h"
#include "test_support/bytes.h"
#include "test_support/eventually.h"
#include "test_support/finished.h"
#include "vela/gateway_simulation_factory.h"
#include "vela/mc_simulation_factory.h"
#include "vela/mock_port_registry.h"
#include "vela/vela_client.h"
#include "vela/vela_serial_hub.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::finished;

// The node behind the gateway takes the CAN id of its place in the group: the first is 2.
constexpr std::uint8_t kNodeId = 2;
// A few rounds from each thread: a starved run pays a reader's turn on the core for every
// millisecond of simulated time.
constexpr int kRounds = 4;
// Simulated time: far more than either device needs to answer.
constexpr std::chrono::milliseconds kReplyTimeout = 1000ms;
// Simulated time that each clock must pass with both readers holding theirs: a few of the
// readers' idle steps of 1 ms, each of which a hold never released by its reader would stand
// still for the hold's whole real-time bound, past the hang limit.
constexpr std::chrono::nanoseconds kRunOn = 5ms;

// The hubs' waits end by simulated time, which a starved machine runs slowly: the gateway's scan
// at its connection waits for half a second of it without an answer, which took some 15 s of
// real time there, past the transport's own floor of 10 s. This floor only ends a hang, with its
// error, before the test runner's limit of 300 s ends the program.
constexpr std::chrono::milliseconds kRealTimeFloor = 2min;

std::string text_of(const std::vector<std::byte>& packet) {
  return packet.empty() ? std::string() : std::string(reinterpret_cast<const char*>(packet.data() + 1), packet.size() - 1);
}

// kRounds of the node's name, pulled through its client on the hub, and the version of the
// device at the hub's port; what went wrong, or nothing.
std::string ask(const std::shared_ptr<VelaSerialHub>& hub, const std::string& port_device) {
  const std::string port = hub->get_port_name();
  try {
    VelaClient client(hub, kNodeId);
    for (int round = 0; round < kRounds; ++round) {
      const std::string at = port + " round " + std::to_string(round) + ": ";
      const std::string name = client.pull_name(false);
      if (name != "axis") return at + "node name \"" + name + "\"";
      const std::string version = text_of(hub->send_bytes_wait_reply(vela_test::bytes({230}), kReplyTimeout));
      if (version.find("|" + port_device + "|") == std::string::npos) return at + "version \"" + version + "\"";
    }
  } catch (const std::exception& error) {
    return port + ": " + error.what();
  }
  return "";
}

class HubsOnAGatewayAndItsNode : public ::testing::Test {
 protected:
  void SetUp() override {
    install_mc_simulation_factory();
    install_gateway_simulation_factory();
    gateway = std::dynamic_pointer_cast<VelaGatewaySim>(
        register_mock_device("COM_GATE=VELA_GW:gate+VELA_K_110:axis", false, ConnectionType_wrapper_t::USB)
            .sim_instance);
    ASSERT_NE(gateway, nullptr);
    node = gateway->get_mock_mc_sims().at(0);
    node->plug_uart();
    register_mock_instance("COM_AXIS_UART", node, ConnectionType_wrapper_t::UART);
  }

  void TearDown() override {
    for (const auto& hub : hubs) hub->disconnect(true);
    hubs.clear();
    node.reset();
    gateway.reset();
    clear_mock_devices();
    set_mock_controller_factory({});
    set_mock_gateway_factory({});
  }

  std::shared_ptr<VelaGatewaySim> gateway;
  std::shared_ptr<MCSimulation> node;
  std::vector<std::shared_ptr<VelaSerialHub>> hubs;
};

TEST_F(HubsOnAGatewayAndItsNode, EachIsAnsweredByItsOwnDeviceFromTwoThreadsAndBothClocksMoveOn) {
  ASSERT_TRUE(gateway->is_synced_with(node.get())) << "the node's clock is not coupled with the gateway's";
  const std::vector<std::pair<const char*, const CommSimController*>> ports = {{"COM_GATE", gateway.get()},
                                                                             {"COM_AXIS_UART", node.get()}};
  for (const auto& [port, simulation] : ports) {
    hubs.push_back(std::make_shared<VelaSerialHub>(port));
    hubs.back()->set_real_time_floor(kRealTimeFloor);
    ASSERT_TRUE(hubs.back()->connect()) << port;
    ASSERT_EQ(hubs.back()->get_time_source().get(), static_cast<const TimeSourceInterface*>(simulation))
        << port << ": the hub's reader does not run on its device's clock";
  }
  // Each thread's waits end by its hub's clock, which a starved machine runs slowly: a hang is
  // that clock standing still, not a long run.
  const auto clock_of = [](const SimulationController& simulation) {
    return [&simulation] { return static_cast<std::uint64_t>(simulation.simulated_time().count()); };
  };
  auto through_gateway = std::async(std::launch::async, ask, hubs[0], "gate");
  auto over_uart = std::async(std::launch::async, ask, hubs[1], "axis");
  EXPECT_EQ(finished(through_gateway, clock_of(*gateway), "the requests through the gateway"), "");
  EXPECT_EQ(finished(over_uart, clock_of(*node), "the requests over the node's UART"), "");

  for (const CommSimController* simulation : {static_cast<const CommSimController*>(gateway.get()),
                                              static_cast<const CommSimController*>(node.get())}) {
    const auto now = simulation->time_now();
    EXPECT_TRUE(eventually([&] { return simulation->time_now() >= now + kRunOn; }))
        << simulation->get_name() << ": the clock stood still with both hubs connected";
  }
}

}  // namespace
}  // namespace vela
