// A call to a simulated controller that runs free, without real-time pacing, whose thread loses
// its core after the call began and before its request went out, as a starved host's thread
// does: the simulation's clock runs on meanwhile, past the call's time-out, and the controller,
// which answers at once, gets the request only then. Nothing held the call before its write, so
// its wait runs from the write and it takes that answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "live_data_packets.h"
#include "mock/vela/comm_sim_controller.h"
#include "test_support/eventually.h"
#include "vela/mc_simulation_factory.h"
#include "vela/mock_device_factories.h"
#include "vela/mock_port_registry.h"
#include "vela/vela_serial_hub.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::eventually;

constexpr std::chrono::milliseconds kTimeOut{100};

// A hub whose next write, once armed, waits in real time (never on the simulation's clock) until
// the simulation's time has passed a time-out beyond the moment the write was reached.
class HubHeldBeforeAWrite : public VelaSerialHub {
 public:
  HubHeldBeforeAWrite(const std::string& port, const SimulationController& simulation)
      : VelaSerialHub(port), simulation(simulation) {}

  void hold_next_write() { armed = true; }
  bool held_past_its_time_out() const { return held_past.load(); }

  void validate_message_pre_send(std::span<const std::byte> message) const override {
    VelaSerialHub::validate_message_pre_send(message);
    if (!armed.exchange(false)) {
      return;
    }
    const auto reached = simulation.time_now();
    held_past = eventually([&] { return simulation.time_now() > reached + kTimeOut; });
  }

 private:
  const SimulationController& simulation;
  mutable std::atomic<bool> armed{false};
  mutable std::atomic<bool> held_past{false};
};

TEST(FreeRunningCallHeldBeforeItsWrite, TakesTheAnswerTheControllerGaveAtOnce) {
  install_mc_simulation_factory();
  const std::shared_ptr<CommSimController> simulation =
      register_mock_device("COM_HELD_WRITE=VELA_T_220:a", false, ConnectionType_wrapper_t::USB).sim_instance;
  {
    const SimulationController::run_turn_t turn(*simulation);
    simulation->run(200ms);
    simulation->resume(true);
  }
  const auto hub = std::make_unique<HubHeldBeforeAWrite>("COM_HELD_WRITE", *simulation);
  ASSERT_TRUE(hub->connect());
  // [ConfigureStateUpload, 0 Hz], answered with [ConfigureStateUpload, 0].
  const auto stop = testing::cat(bytes({VelaPacketID_wrapper_t::ConfigureStateUpload}), testing::f32(0.0F));
  hub->hold_next_write();
  EXPECT_EQ(hub->send_bytes_wait_reply(stop, kTimeOut), bytes({VelaPacketID_wrapper_t::ConfigureStateUpload, 0}));
  EXPECT_TRUE(hub->held_past_its_time_out());
  hub->disconnect(true);
  clear_mock_devices();
  set_mock_controller_factory({});
}

}  // namespace
}  // namespace vela
