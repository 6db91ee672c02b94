// Random and mutated packets from the host and from a node, a fixed count with a fixed seed:
// the gateway drops what it cannot handle and keeps answering both sides.
#include <gtest/gtest.h>

#include <random>

#include "gateway_test_devices.h"
#include "test_support/bytes.h"
#include "test_support/fuzz.h"

namespace gateway_test {
namespace {

using vela_test::bytes;
using vela_test::mutated_packet;
using vela_test::random_packet;

// Packets the gateway handles in every way: each is sent as is, mutated and cut.
const Packets kSeeds{bytes({230}),         bytes({230, 2}),       bytes({34, 2, 232, 1}), bytes({34, 2}),
                     bytes({0}),           bytes({0, 2, 9}),      bytes({5}),             bytes({252, 0, 1}),
                     bytes({253, 0, 1, 4}), bytes({21, 'e', 'c', 'h', 'o'}), bytes({3, 0, 0, 1, 2, 3, 4, 1, 9}),
                     bytes({232, 1, 2, 3})};

// Ids whose packets reset the gateway or install a bootloader: not part of the storm.
bool resets(std::byte id) {
  return id == std::byte{1} || id == std::byte{4} || id == std::byte{239} || id == std::byte{2};
}

TEST(GatewayFuzz, RandomAndMutatedPacketsLeaveTheGatewayAnsweringBothSides) {
  GatewayBus setup{{2}};
  GatewaySim& gw = *setup.gateway;
  mock_test::CanDevice& node = setup.node(0);
  std::mt19937 random(37);
  testing::internal::CaptureStdout();
  for (int i = 0; i < 300; ++i) {
    Packet packet = i % 2 == 0 ? random_packet(random, 40) : mutated_packet(random, kSeeds);
    if (resets(packet[0])) packet[0] = std::byte{230};
    gw.write(framed(packet));
    if (i % 3 == 0) node.send(1, random_packet(random, i % 30 == 0 ? 600 : 20));
    if (i % 10 == 9) setup.run_all(2ms);
  }
  setup.run_all(50ms);
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(gw.had_exception());

  // A bit-rate packet of the storm may have moved the gateway off the node's rate: back to 1M.
  gw.exchange(bytes({5, 3}), 20ms);
  node.on_thread([&] { node.adapter.set_baudrate(CAN_Baudrate_wrapper_t::_1M); });
  gw.host.take();
  const Packets version = gw.exchange(bytes({230}));
  ASSERT_EQ(version.size(), 1u);
  EXPECT_EQ(version[0][0], std::byte{230});
  node.send(1, bytes({230, 5}));
  gw.run(5ms);
  EXPECT_EQ(gw.host.take(), Packets{bytes({34, 2, 230, 5})});
}

}  // namespace
}  // namespace gateway_test
