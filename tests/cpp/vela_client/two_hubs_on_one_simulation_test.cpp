// Two hubs on one motor-controller simulation that runs free, without real-time pacing: one on
// its USB link, one on its UART, each asked from a thread of its own. Both hubs' readers hold
// the one simulated clock, each at its own targets: every request is answered within its
// time-out, and the simulation's time moves on while both stay connected.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "mock/vela/comm_sim_controller.h"
#include "test_support/bytes.h"
#include "test_support/eventually.h"
#include "test_support/finished.h"
#include "vela/mc_simulation_factory.h"
#include "vela/mock_device_factories.h"
#include "vela/mock_port_registry.h"
#include "vela/vela_client.h"
#include "vela/vela_serial_hub.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::finished;

// A few rounds from each thread: a starved run pays a reader's turn on the core for every
// millisecond of simulated time, and the whole test stays well within the hang limit.
constexpr int kRounds = 4;
// Simulated time: far more than the controller needs to answer.
constexpr std::chrono::milliseconds kReplyTimeout = 1000ms;
// Simulated time that the clock must pass with both readers holding it: a few of the readers'
// idle steps of 1 ms, each of which a hold never released by its reader would stand still for
// the hold's whole real-time bound (11 s), past the hang limit.
constexpr std::chrono::nanoseconds kRunOn = 5ms;

std::string text_of(const std::vector<std::byte>& packet) {
  return packet.empty() ? std::string() : std::string(reinterpret_cast<const char*>(packet.data() + 1), packet.size() - 1);
}

// kRounds of a name pull and a version request on the hub; what went wrong, or nothing.
std::string ask(const std::shared_ptr<VelaSerialHub>& hub) {
  const std::string port = hub->get_port_name();
  try {
    VelaClient client(hub, 1);
    for (int round = 0; round < kRounds; ++round) {
      const std::string name = client.pull_name(false);
      if (name != "twin") return port + " round " + std::to_string(round) + ": name \"" + name + "\"";
      const std::string version = text_of(hub->send_bytes_wait_reply(vela_test::bytes({230}), kReplyTimeout));
      if (version.find("|twin|") == std::string::npos) {
        return port + " round " + std::to_string(round) + ": version \"" + version + "\"";
      }
    }
  } catch (const std::exception& error) {
    return port + ": " + error.what();
  }
  return "";
}

class TwoHubsOnOneSimulation : public ::testing::Test {
 protected:
  void SetUp() override {
    install_mc_simulation_factory();
    simulation = register_mock_device("COM_TWIN_USB=VELA_K_110:twin", false, ConnectionType_wrapper_t::USB).sim_instance;
    simulation->plug_uart();
    register_mock_instance("COM_TWIN_UART", simulation, ConnectionType_wrapper_t::UART);
  }

  void TearDown() override {
    for (const auto& hub : hubs) hub->disconnect(true);
    hubs.clear();
    simulation.reset();
    clear_mock_devices();
    set_mock_controller_factory({});
  }

  std::shared_ptr<CommSimController> simulation;
  std::vector<std::shared_ptr<VelaSerialHub>> hubs;
};

TEST_F(TwoHubsOnOneSimulation, BothAreAnsweredFromTwoThreadsAndTheClockMovesOn) {
  for (const char* port : {"COM_TWIN_USB", "COM_TWIN_UART"}) {
    hubs.push_back(std::make_shared<VelaSerialHub>(port));
    ASSERT_TRUE(hubs.back()->connect()) << port;
    ASSERT_EQ(hubs.back()->get_time_source().get(), static_cast<const TimeSourceInterface*>(simulation.get()))
        << port << ": the hub's reader does not run on the simulation's clock";
  }
  auto over_usb = std::async(std::launch::async, ask, hubs[0]);
  auto over_uart = std::async(std::launch::async, ask, hubs[1]);
  EXPECT_EQ(finished(over_usb, "the requests over USB"), "");
  EXPECT_EQ(finished(over_uart, "the requests over UART"), "");

  const auto now = simulation->time_now();
  EXPECT_TRUE(eventually([&] { return simulation->time_now() >= now + kRunOn; }))
      << "the simulation's clock stood still with both hubs connected";
}

}  // namespace
}  // namespace vela
