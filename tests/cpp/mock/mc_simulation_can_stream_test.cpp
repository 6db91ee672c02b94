// A simulated motor controller streaming samples over CAN faster than the bus carries them
// keeps answering there: a version request gets its (multi-frame) reply while the stream runs,
// and a stop request ends the stream; a simulation ended mid-stream frees every frame sent. In
// both packet styles: the reply's frames and the samples' share the controller's one send path.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app_utils/serial_buffer.h"
#include "mc_simulation_device.h"
#include "mock/vela/can_bus.h"
#include "vela_mc/hwconf/vela_profiles.h"

namespace mc_sim_test {
namespace {

using app_utils::serial::make_buffer;
using vela_test::bytes;
using u8 = std::uint8_t;

constexpr std::uint8_t kController = 5;  // the board's own endpoint is node 1
constexpr std::byte kSampleId{19};
constexpr std::byte kVersionId{230};

// CollectSamples: mode, count (little-endian), decimation, send mode.
// Immediate without end, every interrupt, sent at once: more samples than CAN carries, so the
// controller always has a backlog to send (up to a ring of them, about a second's worth).
const Packet kEndlessStream = make_buffer(u8{19}, u8{1}, std::int16_t{-1}, u8{0}, u8{1});
// Off, sending only the latest sample: the backlog is dropped and the stream ends.
const Packet kStopStream = make_buffer(u8{19}, u8{0}, std::int16_t{1}, u8{0}, u8{1});

class McSimulationCanStream : public testing::TestWithParam<bool> {
 protected:
  McSimulationCanStream() : sim(device.emplace("m", vela::get_defaults(kModel), configuration())) {
    sim.get_reply_sender().print_log_texts = false;
    boot(sim);
    sim.plug_can();
    sim.run(5ms);
    sim.get_can_endpoint().set_new_packet_style(GetParam());
  }

  static constexpr auto kModel = vela::VelaModel_wrapper_t::VELA_K_110;

  static vela::vela_mc_conf_t configuration() {
    vela::vela_mc_conf_t conf = vela::get_default_configuration(kModel, "m");
    conf.can_bus_id = kController;
    return conf;
  }

  void send(const Packet& packet) {
    sim.run_custom_task("endpoint", [&] { sim.get_can_endpoint().send_buffer(kController, packet); }, true, true);
  }

  // Runs in steps of 1 ms, the endpoint taking the replies after each; counts what came back
  // with the given id meanwhile.
  std::size_t run_counting(std::chrono::milliseconds duration, std::byte id) {
    const std::size_t before = sim.received_can_packets().size();
    for (auto ran = 0ms; ran < duration; ran += 1ms) {
      sim.run(1ms);
      sim.process_can();
    }
    const auto& received = sim.received_can_packets();
    std::size_t count = 0;
    for (std::size_t i = before; i < received.size(); ++i) count += !received[i].empty() && received[i][0] == id;
    return count;
  }

  // Held apart so that a test can end the simulation while it streams.
  std::optional<vela::MCSimulation> device;
  vela::MCSimulation& sim;
};

TEST_P(McSimulationCanStream, AnswersAVersionRequestAndStopsTheStreamWhileItRuns) {
  send(kEndlessStream);
  ASSERT_GT(run_counting(20ms, kSampleId), 10u) << "the stream runs";

  send(bytes({230}));
  EXPECT_EQ(run_counting(20ms, kVersionId), 1u) << "the version reply gets through the stream";

  send(kStopStream);
  run_counting(5ms, kSampleId);
  EXPECT_EQ(run_counting(20ms, kSampleId), 0u) << "the stream has stopped";

  send(bytes({230}));
  EXPECT_EQ(run_counting(20ms, kVersionId), 1u);
}

// The stream's sender spends most of its time asleep waiting for a transmit mailbox. A
// simulation ended then leaves that fiber's stack as it is, so the frame it sent last must not
// be held there.
TEST_P(McSimulationCanStream, EndingTheSimulationMidStreamFreesEveryFrameSent) {
  send(kEndlessStream);
  ASSERT_GT(run_counting(5ms, kSampleId), 2u);
  sim.run(1ms);  // frames the endpoint has not taken yet
  const std::shared_ptr<comm::can::CANBus> bus = sim.get_can_bus();
  std::vector<std::weak_ptr<const comm::can::rx_can_frame_t>> frames;
  for (const auto& entry : bus->take_history()) frames.push_back(entry.frame);
  ASSERT_FALSE(frames.empty());
  device.reset();
  std::size_t held = 0;
  for (const auto& frame : frames) held += !frame.expired();
  EXPECT_EQ(held, 0u);
}

INSTANTIATE_TEST_SUITE_P(BothPacketStyles, McSimulationCanStream, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& style) { return style.param ? "New" : "Old"; });

}  // namespace
}  // namespace mc_sim_test
