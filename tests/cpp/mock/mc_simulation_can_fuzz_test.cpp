// Random and mutated packets arriving over CAN at a running simulated motor controller, a fixed
// count with a fixed seed: whole packets from the board's own endpoint (single and multi-frame),
// raw frames of every type cutting into them, and frames from a node that is not on the bus.
// The simulation keeps running and answers a version request over CAN afterwards. Packets that
// would reboot, re-address, re-rate or reconfigure the controller are turned into version
// requests, so the storm exercises the input paths and the controller stays reachable.
#include <gtest/gtest.h>

#include <vector>

#include "app_utils/serial_buffer.h"
#include "mc_simulation_device.h"
#include "mock/vela/can_bus.h"
#include "test_support/fuzz.h"
#include "vela_mc/hwconf/vela_profiles.h"

namespace mc_sim_test {
namespace {

using app_utils::serial::make_buffer;
using vela_test::bytes;
using u8 = std::uint8_t;

constexpr std::uint8_t kController = 5;  // the board's own endpoint is node 1
constexpr std::uint8_t kStranger = 9;    // a sender that is not on the bus

std::vector<Packet> seed_packets() {
  return {make_buffer(u8{232}, 100.0f, u8{1}), make_buffer(u8{240}, 90.0f, u8{1}), make_buffer(u8{241}, 1.0f),
          make_buffer(u8{243}, 50.0f, u8{0}, u8{0}, u8{0}), bytes({14}), bytes({15}), bytes({20, 1, 1}),
          bytes({252, 3}), bytes({244}), bytes({235}), bytes({0}), bytes({238}), bytes({21, 'h', 'e', 'l', 'p'}),
          bytes({19, 1, 10, 0, 0, 1}), make_buffer(u8{236}, 1.0f, 2.0f, 3.0f), bytes({237}), bytes({247})};
}

// Ids that reset the controller, change its CAN id or bit rate, or replace its configuration.
bool changes_the_controller(const Packet& packet) {
  switch (std::to_integer<int>(packet[0])) {
    case 0: return packet.size() > 1;  // a scan with an id assigns it
    case 1: case 2: case 3: case 4: case 5: case 13: case 239: case 245: case 248: case 249: case 253:
      return true;
    default: return false;
  }
}

void make_harmless(Packet& packet) {
  if (!packet.empty() && changes_the_controller(packet)) packet[0] = std::byte{230};
}

class McSimulationCanFuzz : public testing::Test {
 protected:
  McSimulationCanFuzz() : sim("m", vela::get_defaults(kModel), configuration()) {
    sim.get_reply_sender().print_log_texts = false;
    boot(sim);
    sim.plug_can();
    sim.run(5ms);
  }

  static constexpr auto kModel = vela::VelaModel_wrapper_t::VELA_K_110;

  static vela::vela_mc_conf_t configuration() {
    vela::vela_mc_conf_t conf = vela::get_default_configuration(kModel, "m");
    conf.can_bus_id = kController;
    return conf;
  }

  // Runs the sends on the simulation's thread, where the bus delivers frames.
  void on_sim_thread(std::function<void()> sends) { sim.run_custom_task("fuzz", std::move(sends), true, true); }

  Packet next_packet(vela_test::FuzzRng& rng, const std::vector<Packet>& seeds) {
    Packet packet;
    if (rng.one_in(2)) {
      packet = rng.pick(std::span<const Packet>(seeds));
      vela_test::mutate_bytes(packet, rng);
    } else {
      // Mostly one or a few frames; now and then longer than the receive buffer.
      packet = rng.bytes(rng.uniform(1, rng.one_in(25) ? 600 : 40));
    }
    if (packet.empty()) packet.push_back(rng.byte());
    make_harmless(packet);
    return packet;
  }

  // A frame of any type and length up to 8, to the controller or to everyone.
  void send_raw_frame(vela_test::FuzzRng& rng, bool from_stranger) {
    Packet data = rng.bytes(rng.uniform(0, 8));
    make_harmless(data);
    const auto type = static_cast<std::uint32_t>(rng.uniform(0, 9));
    const std::uint8_t destination = rng.one_in(4) ? 255 : kController;
    if (from_stranger) {
      static const int sender = 0;
      const std::uint32_t id = (std::uint32_t{kStranger} << 16) | (type << 8) | destination;
      sim.get_can_bus()->publish_frame(
          comm::can::CANBus::make_frame(id, data.data(), static_cast<std::uint8_t>(data.size())), kStranger, &sender,
          CAN_Baudrate_wrapper_t::_1M);
    } else {
      sim.get_can_endpoint().send_one_frame(destination, static_cast<CANAdapter::frame_type_t>(type), data.data(),
                                            static_cast<std::uint8_t>(data.size()));
    }
  }

  // Runs in steps of 1 ms, the endpoint taking the replies after each, so none overflows it.
  void run_taking_replies(std::chrono::milliseconds duration) {
    for (auto ran = 0ms; ran < duration; ran += 1ms) {
      sim.run(1ms);
      sim.process_can();
    }
  }

  vela::MCSimulation sim;
};

TEST_F(McSimulationCanFuzz, RandomPacketsAndFramesLeaveTheControllerAnsweringOverCan) {
  vela_test::FuzzRng rng(0xCA4F);
  const std::vector<Packet> seeds = seed_packets();
  const std::size_t rounds = vela_test::fuzz_rounds(1500);
  testing::internal::CaptureStdout();  // the device's and the bus's log lines
  for (std::size_t round = 0; round < rounds; ++round) {
    const Packet packet = next_packet(rng, seeds);
    const bool raw = rng.one_in(3);
    const bool from_stranger = rng.one_in(2);
    on_sim_thread([&] {
      sim.get_can_endpoint().send_buffer(kController, packet);
      if (raw) send_raw_frame(rng, from_stranger);
    });
    sim.run(std::chrono::microseconds(rng.uniform(100, 3000)));
    sim.process_can();  // the endpoint takes the replies
    ASSERT_FALSE(sim.had_exception()) << "round " << round;
  }
  sim.run(300ms);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(sim.is_running());
  std::size_t refusals = 0;  // the dispatch's error texts
  for (const Packet& reply : sim.received_can_packets()) refusals += !reply.empty() && reply[0] == std::byte{21};
  EXPECT_GT(refusals, 100u) << "the storm reached the controller's checks";

  // Quiet the feed and the sampler (a storm may have asked for a long collection), twice: the
  // first multi-frame packet may complete a piece the storm left in the controller's single
  // reassembly buffer, and be refused with it. Then the controller must answer the endpoint.
  const Packet quiet_feed = make_buffer(u8{243}, 0.0f, u8{0}, u8{0}, u8{0});
  const Packet quiet_sampler = make_buffer(u8{19}, u8{0}, std::int16_t{0}, u8{0}, u8{0});
  for (int k = 0; k < 2; ++k) {
    on_sim_thread([&] {
      sim.get_can_endpoint().send_buffer(kController, quiet_feed);
      sim.get_can_endpoint().send_buffer(kController, quiet_sampler);
    });
    run_taking_replies(100ms);
  }
  const std::size_t before = sim.received_can_packets().size();
  on_sim_thread([&] { sim.get_can_endpoint().send_buffer(kController, bytes({230})); });
  run_taking_replies(20ms);
  const auto& received = sim.received_can_packets();
  bool answered = false;
  for (std::size_t i = before; i < received.size(); ++i) {
    answered = answered || (!received[i].empty() && received[i][0] == std::byte{230});
  }
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace mc_sim_test
