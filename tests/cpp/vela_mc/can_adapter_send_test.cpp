// The CAN transport's sending side: single frames and multi-frame packets in both styles,
// byte for byte, the switch to two-byte offsets, and the frame ids on the hardware layer.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "can_test_nodes.h"
#include "test_support/bytes.h"

namespace {

using vela_mc_test::RecordingProcessor;
using vela_mc_test::sent_frame_t;
using vela_mc_test::SingleBufferNode;
using vela_test::bytes;
using vela_test::text_bytes;
using Type = CANPacketId_wrapper_t;
using Frames = std::vector<sent_frame_t>;

constexpr std::uint8_t kDestination = 9;

// One row pairs a packet with the exact frames it must become, in order. The test sends each row
// from node 5, which is why a 5 leads the data of old-style single frames and of both styles' end
// frames.
struct send_case_t {
  const char* name;
  // Old-style single frames spend two data bytes on a header and so carry at most six packet
  // bytes; new-style ones use all eight. That is why the rows switch to several frames at seven
  // bytes and at nine.
  bool new_style;
  std::vector<std::byte> packet;
  // An end frame holds the sender, the packet's first byte, its length and its CRC, both high byte
  // first: {5, '1', 0, 9, 0x31, 0xC3} closes the nine bytes "123456789".
  Frames frames;
};

// The CRC-16/XMODEM check value of "123456789" is 0x31C3.
const std::vector<send_case_t> kSendCases{
    {"old_six_bytes_single_frame", false, bytes({1, 2, 3, 4, 5, 6}),
     {{kDestination, Type::SINGLE_FRAME_PACKET, bytes({5, 0, 1, 2, 3, 4, 5, 6})}}},
    {"old_empty_single_frame", false, {}, {{kDestination, Type::SINGLE_FRAME_PACKET, bytes({5, 0})}}},
    // crc16 of 1..7 is 0x26B3 (the bit-wise XMODEM recipe: polynomial 0x1021, initial 0).
    {"old_seven_bytes_piece_and_end", false, bytes({1, 2, 3, 4, 5, 6, 7}),
     {{kDestination, Type::MULTI_FRAME_PACKET, bytes({0, 1, 2, 3, 4, 5, 6, 7})},
      {kDestination, Type::MULTI_FRAME_PACKET_END, bytes({5, 1, 0, 7, 0x26, 0xB3})}}},
    {"old_nine_bytes", false, text_bytes("123456789"),
     {{kDestination, Type::MULTI_FRAME_PACKET, bytes({0, '1', '2', '3', '4', '5', '6', '7'})},
      {kDestination, Type::MULTI_FRAME_PACKET, bytes({7, '8', '9'})},
      {kDestination, Type::MULTI_FRAME_PACKET_END, bytes({5, '1', 0, 9, 0x31, 0xC3})}}},
    {"new_eight_bytes_single_frame", true, bytes({1, 2, 3, 4, 5, 6, 7, 8}),
     {{kDestination, Type::SINGLE_FRAME, bytes({1, 2, 3, 4, 5, 6, 7, 8})}}},
    {"new_empty_single_frame", true, {}, {{kDestination, Type::SINGLE_FRAME, {}}}},
    {"new_nine_bytes", true, text_bytes("123456789"),
     {{kDestination, Type::MULTI_FRAME, text_bytes("12345678")},
      {kDestination, Type::MULTI_FRAME, text_bytes("9")},
      {kDestination, Type::MULTI_FRAME_END, bytes({5, '1', 0, 9, 0x31, 0xC3})}}},
};

class CanSend : public testing::TestWithParam<send_case_t> {};

TEST_P(CanSend, FramesCarryThePacketByteForByte) {
  const send_case_t& c = GetParam();
  RecordingProcessor processor;
  SingleBufferNode<> node(processor, 5);
  // The style has to be set before sending, because a fresh node starts in the old one.
  node.set_new_packet_style(c.new_style);
  node.send_buffer(kDestination, c.packet);
  EXPECT_EQ(node.sent, c.frames);
}

INSTANTIATE_TEST_SUITE_P(Styles, CanSend, testing::ValuesIn(kSendCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Bytes step by 7 and wrap at 256 (3, 10, 17, ...). As 7 is odd, 256 bytes in a row all differ, so
// a lost or swapped piece changes the joined result.
std::vector<std::byte> counting_packet(std::size_t size) {
  std::vector<std::byte> packet(size);
  for (std::size_t i = 0; i < size; ++i) packet[i] = static_cast<std::byte>(i * 7 + 3);
  return packet;
}

// Old style: one-byte offsets up to 252, then pieces with two-byte offsets from 259 on.
TEST(CanSendOldStyle, A512BytePacketTakes37ShortPieces43ExtraLargeOnesAndTheEndFrame) {
  RecordingProcessor processor;
  SingleBufferNode<> node(processor, 5);
  const auto packet = counting_packet(512);
  node.send_buffer(kDestination, packet);
  // A fatal check, because the loop and the look at the last frame below index into this list.
  ASSERT_EQ(node.sent.size(), 37u + 43u + 1u);
  std::vector<std::byte> carried;
  for (std::size_t i = 0; i < 80; ++i) {
    SCOPED_TRACE(i);
    const sent_frame_t& piece = node.sent[i];
    if (i < 37) {
      EXPECT_EQ(piece.type, Type::MULTI_FRAME_PACKET);
      // Seven packet bytes follow each one-byte offset, so piece 36 starts at 252. The next start,
      // 259, no longer fits in one byte.
      EXPECT_EQ(piece.data[0], static_cast<std::byte>(i * 7));
      carried.insert(carried.end(), piece.data.begin() + 1, piece.data.end());
    } else {
      // Two offset bytes leave six for the packet. Piece 79 starts at 259 + 42 * 6 = 511, sent as
      // 0x01 0xFF, and carries the last byte alone.
      const std::size_t offset = 259 + (i - 37) * 6;
      EXPECT_EQ(piece.type, Type::MULTI_FRAME_PACKET_XL);
      EXPECT_EQ(piece.data[0], static_cast<std::byte>(offset >> 8));
      EXPECT_EQ(piece.data[1], static_cast<std::byte>(offset & 0xFF));
      carried.insert(carried.end(), piece.data.begin() + 2, piece.data.end());
    }
  }
  EXPECT_EQ(node.sent[79].data.size(), 2u + 1u);  // 512 - 259 = 253 = 42 * 6 + 1
  EXPECT_EQ(carried, packet);
  const sent_frame_t& end = node.sent.back();
  EXPECT_EQ(end.type, Type::MULTI_FRAME_PACKET_END);
  // Sender 5, first byte 3 and length 0x0200 = 512; the two CRC bytes are not compared here.
  EXPECT_EQ(std::vector(end.data.begin(), end.data.begin() + 4), bytes({5, 3, 0x02, 0x00}));
}

// The receive path may turn the style new between two pieces; pieces that already use
// two-byte offsets keep them and change their type only.
TEST(CanSendOldStyle, StyleTurningNewDuringExtraLargePiecesKeepsTheirOffsets) {
  using Base = SingleBufferNode<>;
  // Changes the style from inside the send, at a fixed frame, so the switch lands between two
  // pieces without a second thread.
  class Flipping : public Base {
   public:
    using Base::Base;
    void send_one_frame(std::uint8_t destination, frame_type_t type, const std::byte* data,
                        std::uint8_t length) override {
      // Recording comes first, so the count tested next already includes this frame.
      Base::send_one_frame(destination, type, data, length);
      // The 40th frame is index 39, the third extra-large piece; index 40 is the first one sent
      // after the switch.
      if (sent.size() == 40) set_new_packet_style(true);
    }
  };
  RecordingProcessor processor;
  Flipping node(processor, 5);
  node.send_buffer(kDestination, counting_packet(300));
  // 37 short pieces, then (300 - 259) / 6 rounded up = 7 extra-large ones, then the end.
  ASSERT_EQ(node.sent.size(), 37u + 7u + 1u);
  EXPECT_EQ(node.sent[39].type, Type::MULTI_FRAME_PACKET_XL);
  EXPECT_EQ(node.sent[40].type, Type::MULTI_FRAME_XL);
  // The fourth extra-large piece starts at 259 + 18 = 277 = 0x0115, so its low byte is 0x15: the
  // offsets run on across the switch.
  EXPECT_EQ(node.sent[40].data[1], static_cast<std::byte>((259 + 3 * 6) & 0xFF));
  EXPECT_EQ(node.sent[43].type, Type::MULTI_FRAME_XL);
  EXPECT_EQ(node.sent.back().type, Type::MULTI_FRAME_END);
}

TEST(CanSend, RepliesGoToTheLastSenderInTheStyleOfTheLastFrameReceived) {
  RecordingProcessor processor;
  SingleBufferNode<> node(processor, 3);
  const auto reply = bytes({230, 0});
  EXPECT_TRUE(node.send_packet(reply.data(), reply.size()));  // fresh: old style, to node 0
  node.process_frame(vela_mc_test::extended_frame(12, Type::SINGLE_FRAME, 3, {230}));
  EXPECT_TRUE(node.send_packet(reply.data(), reply.size()));
  // The frame id names node 12 but the old-style header names 40, and the reply goes to 40. The
  // frame is accepted although it is addressed to 255 and not to node 3.
  node.process_frame(vela_mc_test::extended_frame(12, Type::SINGLE_FRAME_PACKET, 255, {40, 0, 230}));
  EXPECT_TRUE(node.send_packet(reply.data(), reply.size()));
  EXPECT_EQ(node.sent, (Frames{{0, Type::SINGLE_FRAME_PACKET, bytes({3, 0, 230, 0})},
                               {12, Type::SINGLE_FRAME, bytes({230, 0})},
                               {40, Type::SINGLE_FRAME_PACKET, bytes({3, 0, 230, 0})}}));
}

// ---- The default frame send, on the hardware layer ---------------------------------------------

TEST(CanSend, FrameIdsHoldSenderTypeAndDestination) {
  vela_mc_test::RecordingHardware hardware;
  RecordingProcessor processor;
  std::array<comm::can::rx_can_frame_t, 4> frames{};
  std::array<comm::can::multi_frame_rx_buffer_t, 1> buffers{};
  // A plain adapter, not a recording node, so the default frame send runs and its output reaches
  // the hardware layer.
  CANAdapter node(processor, frames, buffers);
  node.set_node_id(5);
  node.set_new_packet_style(true);
  node.send_buffer(255, text_bytes("123456789"));
  // From the high byte down, an id holds sender, type and destination: 0x0502FF is node 5, type 2,
  // to 255. Both pieces share one id, as a new-style piece carries no offset.
  EXPECT_EQ(hardware.ids, (std::vector<std::uint32_t>{0x0500FF, 0x0500FF, 0x0502FF}));
  EXPECT_EQ(hardware.frames, (std::vector{text_bytes("12345678"), text_bytes("9"),
                                          bytes({5, '1', 0, 9, 0x31, 0xC3})}));
}

}  // namespace
