// Random and mutated packets of every id sent to a running motor controller over USB, a fixed
// count with a fixed seed: the device drops what it cannot handle, its simulation never stops
// on an error, and it answers a version request afterwards.
#include <gtest/gtest.h>

#include "app_utils/reflexio.h"
#include "app_utils/serial_buffer.h"
#include "mc_firmware_device.h"
#include "test_support/bytes.h"
#include "test_support/fuzz.h"

namespace mc_test {
namespace {

using app_utils::serial::make_buffer;
using vela_test::bytes;
using u8 = std::uint8_t;

// Well-formed packets of the ids with the most fields: each is mutated and cut.
const Packets kSeeds{
    make_buffer(u8{232}, 50.0f, u8{1}),
    make_buffer(u8{240}, 90.0f, u8{1}),
    make_buffer(u8{243}, 0.0f, u8{255}, u8{255}, u8{63}),
    make_buffer(u8{236}, 0.05f, 0.02f, 0.0001f, u8{1}),
    make_buffer(u8{251}, u8{0}, 10.0f),
    make_buffer(u8{253}, u8{0}, u8{4}, 3.0f),
    bytes({252, 0, 116}),
    bytes({13, 0, 17, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xEF, 0xFF, 0x01, 7}),
    bytes({14, 0, 2, 0xFF, 0x0F}),
    bytes({3, 0, 0, 0, 0, 0, 0, 2, 1, 2}),
    bytes({19, 1, 10, 0, 0, 1}),
    bytes({20, 4, 1}),
    bytes({21, 'h', 'e', 'l', 'p', ';', 'x'}),
    bytes({34, 3, 238}),
    bytes({0, 1, 1}),
    bytes({5}),
};

// Resets the device: not part of the storm (a reboot test covers them).
bool resets(std::byte id) { return id == std::byte{1} || id == std::byte{239}; }

TEST(McDispatchFuzz, RandomAndMutatedPacketsLeaveTheDeviceAnswering) {
  // Wrapped packets go out on a bus nobody else listens to.
  comm::can::CANBus bus;
  McFirmwareDevice mc(vela::VelaModel_wrapper_t::VELA_K_110, "m", &bus);
  vela_test::FuzzRng random(4107);
  // The live configuration's byte form: whole records with a few bytes changed are applied.
  Packet record(reflexio::serial_size_v<vela::vela_mc_conf_t>);
  reflexio::to_bytes(live_configuration(mc), record);
  const std::size_t rounds = vela_test::fuzz_rounds(2000);
  for (std::size_t i = 0; i < rounds; ++i) {
    Packet packet;
    if (i % 10 == 5) {
      packet = joined(bytes({13, 0, 0}), record);
      for (std::size_t k = random.uniform(1, 3); k > 0; --k) packet[random.uniform(3, packet.size() - 1)] = random.byte();
    } else if (i % 2 == 0) {
      // Every id in turn, with a random payload of up to 40 bytes (sometimes a long one).
      packet = random.bytes(1 + random.uniform(0, random.one_in(20) ? 500 : 40));
      packet[0] = static_cast<std::byte>(i / 2 % 256);
    } else {
      packet = kSeeds[random.uniform(0, kSeeds.size() - 1)];
      switch (random.uniform(0, 2)) {
        case 0: packet[random.uniform(0, packet.size() - 1)] = random.byte(); break;
        case 1: packet.resize(random.uniform(1, packet.size())); break;
        default: packet.push_back(random.byte()); break;
      }
    }
    if (resets(packet[0])) packet[0] = std::byte{230};
    mc.usb.add_data(vela_test::framed(packet));
    if (i % 8 == 7) mc.run(2ms);
  }
  // A cut or lengthened packet may leave a partial packet in the decoder; the link's receive
  // time-out (1 s) discards it.
  mc.run(1100ms);
  ASSERT_FALSE(mc.had_exception());
  EXPECT_GT(dropped_packets(mc), 0u);

  // Quiet the feed and the sampler, then the device must still answer.
  mc.send(make_buffer(u8{243}, 0.0f, u8{255}, u8{255}, u8{63}), 20ms);
  mc.send(make_buffer(u8{19}, u8{0}, std::int16_t{0}, u8{0}, u8{0}), 20ms);
  const Packets version = mc.exchange(bytes({230}));
  ASSERT_FALSE(version.empty());
  EXPECT_EQ(version.back()[0], std::byte{230});
}

}  // namespace
}  // namespace mc_test
