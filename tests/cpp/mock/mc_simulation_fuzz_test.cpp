// Random and mutated packets of every id sent over USB to a running simulated motor controller:
// whatever they ask (motion, configuration, firmware data, reboots), the simulation keeps
// running and answers a version request afterwards.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "app_utils/serial_buffer.h"
#include "mc_simulation_device.h"
#include "test_support/fuzz.h"

namespace mc_sim_test {
namespace {

using app_utils::serial::make_buffer;
using vela_test::bytes;
using u8 = std::uint8_t;

// Well-formed requests the mutations start from.
std::vector<Packet> seed_packets() {
  return {make_buffer(u8{232}, 100.0f, u8{1}), make_buffer(u8{240}, 90.0f, u8{1}), make_buffer(u8{241}, 1.0f),
          make_buffer(u8{243}, 50.0f, u8{0}, u8{0}, u8{0}), bytes({14}), bytes({15}), bytes({20, 1, 1}),
          bytes({252, 3}), make_buffer(u8{253}, u8{3}, 1.0f), bytes({244}), bytes({235}), bytes({0, 1, 2}),
          bytes({34, 2, 230}), bytes({21, 'h', 'e', 'l', 'p'}), bytes({5}), make_buffer(u8{236}, 1.0f, 2.0f, 3.0f)};
}

TEST(McSimulationFuzz, RandomPacketsOfEveryIdLeaveTheDeviceAnswering) {
  vela::MCSimulation sim("m", vela::VelaModel_wrapper_t::VELA_K_110);
  sim.get_reply_sender().print_log_texts = false;
  boot(sim);
  vela_test::FuzzRng rng(0x5EED36);
  const std::vector<Packet> seeds = seed_packets();
  const std::size_t rounds = vela_test::fuzz_rounds(2048);
  testing::internal::CaptureStdout();  // the device's log lines
  for (std::size_t round = 0; round < rounds; ++round) {
    Packet packet;
    if (rng.one_in(2)) {
      packet = rng.pick(std::span<const Packet>(seeds));
      vela_test::mutate_bytes(packet, rng);
    } else {
      packet = rng.bytes(rng.uniform(0, 40));
    }
    if (packet.empty()) packet.push_back(std::byte{0});
    packet[0] = static_cast<std::byte>(round % 256);  // every id in turn
    sim.send_to_vela_USB(packet, false);
    sim.run(std::chrono::microseconds(rng.uniform(100, 3000)));
    ASSERT_FALSE(sim.had_exception()) << "round " << round;
  }
  sim.run(300ms);  // through any restart the last packets asked for
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(sim.is_running());

  take_usb_payloads(sim);
  sim.send_to_vela_USB(bytes({230}), true);
  sim.run(5ms);
  bool answered = false;
  for (const Packet& reply : take_usb_payloads(sim)) answered = answered || reply[0] == std::byte{230};
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace mc_sim_test
