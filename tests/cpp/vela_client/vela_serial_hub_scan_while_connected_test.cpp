// Scans of the serial ports while the hub is connected to one of two simulated controllers that
// run free, without real-time pacing: testing the other port installs that simulation's clock
// (by way of the wall clock) while the hub's reader runs on, and the scan then connects the hub
// to its port again, on the first simulation's clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "mock/vela/comm_sim_controller.h"
#include "vela/mc_simulation_factory.h"
#include "vela/mock_device_factories.h"
#include "vela/mock_port_registry.h"
#include "vela/vela_serial_hub.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using port_info_t = SerialPacketHandler::port_info_t;

// Enough scans to meet the reader in every step of a scan: before the fault, a few in ten were
// lost on an idle machine.
constexpr int kScans = 300;

// Runs the simulation for d of its time, then lets it run on, free.
void run_free(CommSimController& simulation, std::chrono::microseconds d) {
  const SimulationController::run_turn_t turn(simulation);
  simulation.run(d);
  simulation.resume(true);
}

class ScanWhileConnected : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    install_mc_simulation_factory();
    run_free(*register_mock_device("COM_A=VELA_T_220:a", false, ConnectionType_wrapper_t::USB).sim_instance, 1500ms);
    run_free(*register_mock_device("COM_B=VELA_T_220:b", false, ConnectionType_wrapper_t::USB).sim_instance, 200ms);
  }

  void TearDown() override {
    clear_mock_devices();
    set_mock_controller_factory({});
  }
};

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

INSTANTIATE_TEST_SUITE_P(HeartbeatOnAndOff, ScanWhileConnected, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithHeartbeat" : "WithoutHeartbeat";
                         });

}  // namespace
}  // namespace vela
