// A hub on a simulated controller that runs free, without real-time pacing, whose reader loses
// its core while it routes an answer, as a starved host's reader does. The simulation's time
// stands meanwhile: the reader decides at the time it passed, whatever the simulation thread
// could have done while the reader waited, so no answer is routed, and no time-out judged, a
// slice of the simulation thread late.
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

// Simulated time that a simulation running free covers in a small part of the stall.
constexpr std::chrono::nanoseconds kRunOn = 50ms;
// The reader's stall: real time, far longer than a free simulation needs for kRunOn.
constexpr std::chrono::milliseconds kStall{2000};

// A hub whose reader, once armed, stalls in real time as it routes the first packet of a reply
// id: until the simulation's clock has moved kRunOn, or for kStall at most.
class HubStalledWhileRouting : public VelaSerialHub {
 public:
  HubStalledWhileRouting(const std::string& port, const SimulationController& simulation)
      : VelaSerialHub(port), simulation(simulation) {}

  void stall_on(int reply_id) { stalled_id = reply_id; }
  bool stalled() const { return stall_over.load(); }
  // How far the simulation's clock moved during the stall.
  std::chrono::nanoseconds moved_during_stall() const { return moved.load(); }

  using VelaSerialHub::to_reply_identifier;
  int to_reply_identifier(std::span<const std::byte>& packet, bool strip) const override {
    const int id = VelaSerialHub::to_reply_identifier(packet, strip);
    // Only the reader strips a packet, as it routes it.
    if (strip && id == stalled_id.load() && !stall_begun.exchange(true)) {
      const auto entered = simulation.time_now();
      eventually([&] { return simulation.time_now() >= entered + kRunOn; }, kStall);
      moved = simulation.time_now() - entered;
      stall_over = true;
    }
    return id;
  }

 private:
  const SimulationController& simulation;
  std::atomic<int> stalled_id{-1};
  mutable std::atomic<bool> stall_begun{false};
  mutable std::atomic<bool> stall_over{false};
  mutable std::atomic<std::chrono::nanoseconds> moved{};
};

TEST(FreeRunningReaderStalledWhileRouting, TheSimulationWaitsForTheReader) {
  install_mc_simulation_factory();
  const std::shared_ptr<CommSimController> simulation =
      register_mock_device("COM_STALLED_READER=VELA_T_220:a", false, ConnectionType_wrapper_t::USB).sim_instance;
  {
    const SimulationController::run_turn_t turn(*simulation);
    simulation->run(200ms);
    simulation->resume(true);
  }
  const auto hub = std::make_unique<HubStalledWhileRouting>("COM_STALLED_READER", *simulation);
  ASSERT_TRUE(hub->connect());
  // [ConfigureStateUpload, 0 Hz], answered with [ConfigureStateUpload, 0].
  const auto stop = testing::cat(bytes({VelaPacketID_wrapper_t::ConfigureStateUpload}), testing::f32(0.0F));
  hub->stall_on(hub->to_reply_identifier(stop));
  EXPECT_EQ(hub->send_bytes_wait_reply(stop, 1000ms), bytes({VelaPacketID_wrapper_t::ConfigureStateUpload, 0}));
  ASSERT_TRUE(eventually([&] { return hub->stalled(); })) << "the reader never routed the answer";
  EXPECT_EQ(hub->moved_during_stall(), 0ns)
      << "the simulation ran on while the reader routed an answer: its routing came that late";
  hub->disconnect(true);
  clear_mock_devices();
  set_mock_controller_factory({});
}

}  // namespace
}  // namespace vela
