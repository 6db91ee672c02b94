// A call to a simulated controller that runs free, without real-time pacing, whose thread loses
// its core after the call began and before its request went out, as a starved host's thread
// does: the simulation's clock runs on meanwhile, and the reader passes at a time past the
// call's time-out, before the controller gets the request. Held still from then on, the
// simulation lets the call wait from its write; it runs on once the call waits (or gave up),
// and the controller answers at once. Nothing held the call before its write, so its wait runs
// from the write and it takes that answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "live_data_packets.h"
#include "mock/vela/comm_sim_controller.h"
#include "../vela_comm/watched_calls.h"
#include "test_support/eventually.h"
#include "test_support/finished.h"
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
// the reader has passed at a time beyond a time-out from the moment the write was reached; the
// simulation then holds still, its clock with it, until the test lets it run on.
class HubHeldBeforeAWrite : public VelaSerialHub {
 public:
  HubHeldBeforeAWrite(const std::string& port, SimulationController& simulation)
      : VelaSerialHub(port), simulation(simulation) {}

  void hold_next_write() { armed = true; }
  bool held_past_its_time_out() const { return held_past.load(); }

  void validate_message_pre_send(std::span<const std::byte> message) const override {
    VelaSerialHub::validate_message_pre_send(message);
    if (!armed.exchange(false)) {
      return;
    }
    const auto reached = simulation.time_now();
    held_past = eventually([&] { return last_pass_time() > reached + kTimeOut; });
    // Stands at a step's end once the run returns: the controller takes nothing more in.
    const SimulationController::run_turn_t turn(simulation);
    simulation.run(std::uint64_t{1});
  }

 private:
  SimulationController& simulation;
  mutable std::atomic<bool> armed{false};
  mutable std::atomic<bool> held_past{false};
};

// The requests of this reply id that the hub sent.
unsigned long sent_of(const VelaSerialHub& hub, int reply_id) {
  const auto counts = hub.sent_stats();
  const auto entry = counts.find(reply_id);
  return entry == counts.end() ? 0 : entry->second;
}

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
  const int reply_id = hub->to_reply_identifier(stop);
  const unsigned long sent_before = sent_of(*hub, reply_id);
  testing::WatchedCalls calls;
  auto reply = calls.start([&] { return hub->send_bytes_wait_reply(stop, kTimeOut); });
  ASSERT_TRUE(eventually([&] { return sent_of(*hub, reply_id) > sent_before && calls.all_blocked(); }))
      << "the call neither waited for its answer nor returned";
  simulation->resume(true);
  EXPECT_EQ(testing::finished(reply, "the call to return"), bytes({VelaPacketID_wrapper_t::ConfigureStateUpload, 0}));
  EXPECT_TRUE(hub->held_past_its_time_out());
  hub->disconnect(true);
  clear_mock_devices();
  set_mock_controller_factory({});
}

}  // namespace
}  // namespace vela
