// Scans of the serial ports while the hub is connected to one of two simulated controllers that
// run free, without real-time pacing: testing the other port installs that simulation's clock
// (by way of the wall clock) while the hub's reader runs on, and the scan then connects the hub
// to its port again, on the first simulation's clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "hub_test_support.h"
#include "live_data_packets.h"
#include "mock/vela/comm_sim_controller.h"
#include "vela/mc_simulation_factory.h"
#include "vela/mock_device_factories.h"
#include "vela/mock_port_registry.h"
#include "vela/vela_client.h"
#include "vela/vela_serial_hub.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using port_info_t = SerialPacketHandler::port_info_t;
using testing::bytes;
using testing::eventually;
using units::frequency::hertz_t;

// Enough scans to meet the reader in every step of a scan: before the fault, a few in ten were
// lost on an idle machine.
constexpr int kScans = 300;

// Runs the simulation for d of its time, then lets it run on, free.
void run_free(CommSimController& simulation, std::chrono::microseconds d) {
  const SimulationController::run_turn_t turn(simulation);
  simulation.run(d);
  simulation.resume(true);
}

class TwoFreeControllers : public ::testing::Test {
 protected:
  void SetUp() override {
    install_mc_simulation_factory();
    first = register_mock_device("COM_A=VELA_T_220:a", false, ConnectionType_wrapper_t::USB).sim_instance;
    run_free(*first, 1500ms);
    run_free(*register_mock_device("COM_B=VELA_T_220:b", false, ConnectionType_wrapper_t::USB).sim_instance, 200ms);
  }

  void TearDown() override {
    first.reset();
    clear_mock_devices();
    set_mock_controller_factory({});
  }

  // The simulation behind COM_A.
  std::shared_ptr<CommSimController> first;
};

class ScanWhileConnected : public TwoFreeControllers, public ::testing::WithParamInterface<bool> {};

TEST_P(ScanWhileConnected, EveryScanRecognizesTheOtherControllerAndReconnects) {
  std::string second_version;
  {
    const auto probe = std::make_unique<VelaSerialHub>("COM_B");  // on the heap, as every hub of a test
    ASSERT_TRUE(probe->connect());
    second_version = probe->get_connected_version();
    probe->disconnect(true);
  }
  ASSERT_EQ(second_version.rfind("vela_mc-", 0), 0U) << second_version;
  const port_info_t expected{"COM_B", second_version, true};

  const auto hub = std::make_unique<VelaSerialHub>("COM_A");
  ASSERT_TRUE(hub->connect());
  int misread = 0;
  int not_back = 0;
  for (int scan = 0; scan < kScans; ++scan) {
    if (GetParam()) {
      // Testing the other port disconnects the hub, which stops its heartbeat.
      hub->start_heartbeat();
    }
    const std::vector<port_info_t> ports = hub->scan_vela_serial(true);
    const auto second = std::find_if(ports.begin(), ports.end(), [](const port_info_t& p) { return p.port == "COM_B"; });
    if (second == ports.end() || !(*second == expected)) {
      if (misread++ == 0) {
        ADD_FAILURE() << "scan " << scan << " lists COM_B as \""
                      << (second == ports.end() ? std::string("nothing") : second->version) << "\"";
      }
    }
    if (!hub->is_connected() || hub->get_port_name() != "COM_A") {
      ++not_back;
    }
  }
  EXPECT_EQ(misread, 0) << "of " << kScans << " scans";
  EXPECT_EQ(not_back, 0) << "of " << kScans << " scans";
  hub->disconnect(true);
}

// The age of a client's state feed is measured on the hub's clocks, each while it was installed:
// a scan installs three (the wall clock, the other simulation's, the first one's again), each a
// new start of the transport's time, and a feed that stopped before the scan does not look
// active after it. The first simulation is held still while the scan reconnects to it, so that
// the feed's age is read with no time passed on its clock since the install.
using FeedAcrossAScan = TwoFreeControllers;

TEST_F(FeedAcrossAScan, AFeedThatStoppedBeforeAScanStaysInactiveAfterIt) {
  const auto hub = std::make_shared<VelaSerialHub>("COM_A");
  ASSERT_TRUE(hub->connect());
  const auto client = std::make_unique<VelaClient>(hub, 1);
  ASSERT_TRUE(client->configure_state_feed(hertz_t(100.0F), nullptr));
  ASSERT_TRUE(eventually([&] { return !client->collected_states().empty(); }));
  // The node stops its feed behind the client's back: [ConfigureStateUpload, 0 Hz]. It
  // acknowledges after every state it fed, so none is filed once the answer is in.
  const auto stop = testing::cat(bytes({VelaPacketID_wrapper_t::ConfigureStateUpload}), testing::f32(0.0F));
  ASSERT_EQ(hub->send_bytes_wait_reply(stop, VelaClient::default_reply_timeout),
            bytes({VelaPacketID_wrapper_t::ConfigureStateUpload, 0}));
  ASSERT_TRUE(eventually([&] { return !client->is_state_feed_active(); }));

  first->pause();
  first->wait_until_pause_or_end();
  const auto before_scan = hub->time_since_start();
  auto scan = std::async(std::launch::async, [&] { return hub->scan_vela_serial(true); });
  // Back on the first simulation's clock, whose time stands still since the install: the
  // reconnection's version query waits for the simulation.
  const auto* const first_clock = static_cast<const TimeSourceInterface*>(first.get());
  ASSERT_TRUE(eventually(
      [&] { return hub->get_time_source().get() == first_clock && hub->time_since_start() < before_scan; }));
  EXPECT_FALSE(client->is_state_feed_active()) << "a feed that stopped before the scan";
  first->resume(true);
  testing::finished(scan, "the scan");
  ASSERT_TRUE(hub->is_connected());
  EXPECT_FALSE(client->is_state_feed_active());

  ASSERT_TRUE(client->configure_state_feed(hertz_t(100.0F), nullptr));
  EXPECT_TRUE(eventually([&] { return client->is_state_feed_active(); }));
  client->stop_state_feed();
  hub->disconnect(true);
}

INSTANTIATE_TEST_SUITE_P(HeartbeatOnAndOff, ScanWhileConnected, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithHeartbeat" : "WithoutHeartbeat";
                         });

}  // namespace
}  // namespace vela
