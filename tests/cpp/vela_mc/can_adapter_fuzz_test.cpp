// Random CAN frames against the transport: whatever the frames say, nothing is read or written
// outside a frame or a buffer (the sanitizer builds check that), no packet exceeds 512 bytes,
// and random packets of random senders, sent in either style, arrive unchanged.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "can_test_nodes.h"

namespace {

using comm::can::rx_can_frame_t;
using vela_mc_test::GatewayNode;
using vela_mc_test::RecordingProcessor;
using vela_mc_test::SingleBufferNode;

constexpr std::uint8_t kNode = 3;

// Frames that mostly pass the destination filter, with every type, length and content.
rx_can_frame_t random_frame(std::mt19937& random) {
  std::uniform_int_distribution<int> byte(0, 255);
  rx_can_frame_t frame{};
  const int destination = std::array{int{kNode}, 255, byte(random)}[random() % 3];
  const int type = random() % 4 == 0 ? byte(random) : static_cast<int>(random() % 10);
  frame.id = static_cast<std::uint32_t>(byte(random) << 16 | type << 8 | destination);
  frame.id_kind = random() % 20 == 0 ? comm::can::kStandardId : comm::can::kExtendedId;
  frame.length = static_cast<std::uint8_t>(random() % 8 == 0 ? byte(random) : static_cast<int>(random() % 9));
  for (auto& b : frame.data) b = static_cast<std::uint8_t>(byte(random));
  return frame;
}

template <typename Node>
void fuzz(std::uint32_t seed) {
  vela_mc_test::RecordingHardware hardware;  // the self-test frame may come up
  RecordingProcessor processor;
  Node node(processor, kNode);
  std::mt19937 random(seed);
  testing::internal::CaptureStdout();
  for (int i = 0; i < 20000; ++i) {
    // Through the ring in bursts, as the bus driver and the process thread take them.
    node.get_next_blank_frame() = random_frame(random);
    node.can_msg_signals();
    if (random() % 16 == 0) node.process_received();
  }
  node.process_received();
  testing::internal::GetCapturedStdout();
  for (const auto& packet : processor.packets) EXPECT_LE(packet.size(), CANAdapter::RX_BUFFER_SIZE);
}

TEST(CanFuzz, RandomFramesStayInsideFramesAndBuffers) {
  for (std::uint32_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    fuzz<SingleBufferNode<>>(seed);
    fuzz<GatewayNode>(seed);
  }
}

TEST(CanFuzz, RandomPacketsInEitherStyleArriveUnchanged) {
  std::mt19937 random(7);
  RecordingProcessor processor;
  GatewayNode receiver(processor, kNode);
  RecordingProcessor unused;
  std::vector<std::vector<std::byte>> expected;
  for (int i = 0; i < 300; ++i) {
    const std::uint8_t sender = static_cast<std::uint8_t>(10 + random() % 5);
    SingleBufferNode<> node(unused, sender);
    node.set_new_packet_style(random() % 2 == 0);
    std::vector<std::byte> packet(1 + random() % 512);
    for (auto& b : packet) b = static_cast<std::byte>(random());
    node.send_buffer(random() % 2 == 0 ? kNode : 255, packet);
    for (const auto& frame : node.sent) receiver.process_frame(vela_mc_test::received(sender, frame));
    expected.push_back(std::move(packet));
  }
  EXPECT_EQ(processor.packets, expected);
  EXPECT_EQ(receiver.rx_multi_frame_drop_count() + receiver.rx_invalid_crc_count(), 0u);
}

}  // namespace
