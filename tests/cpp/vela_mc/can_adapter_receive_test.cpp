// The CAN transport's receiving side: reassembly of both styles, the end frame's checks and
// their messages, the per-sender buffers and their eviction, the destination filter, the
// packet style taken from received frames, and frames too short for their own header.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "can_test_nodes.h"
#include "test_support/bytes.h"
#include "vela_comm/crc16.h"

namespace {

using comm::can::rx_can_frame_t;
using vela_mc_test::extended_frame;
using vela_mc_test::GatewayNode;
using vela_mc_test::RecordingProcessor;
using vela_mc_test::SingleBufferNode;
using vela_test::bytes;
using Type = CANPacketId_wrapper_t;
using Packets = std::vector<std::vector<std::byte>>;

constexpr std::uint8_t kSender = 7;
constexpr std::uint8_t kReceiver = 3;

std::vector<std::byte> counting_packet(std::size_t size, int seed = 0) {
  std::vector<std::byte> packet(size);
  for (std::size_t i = 0; i < size; ++i) packet[i] = static_cast<std::byte>(i * 13 + static_cast<std::size_t>(seed));
  return packet;
}

// The frames of one packet, from kSender to kReceiver unless said otherwise.
std::vector<rx_can_frame_t> frames_of(std::span<const std::byte> packet, bool new_style,
                                      std::uint8_t sender = kSender, std::uint8_t destination = kReceiver) {
  return vela_mc_test::frames_of(packet, new_style, sender, destination);
}

template <typename Node>
void feed(Node& node, const std::vector<rx_can_frame_t>& frames) {
  for (const rx_can_frame_t& frame : frames) node.process_frame(frame);
}

// What a call writes on the standard output.
template <typename Call>
std::string output_of(Call&& call) {
  testing::internal::CaptureStdout();
  call();
  return testing::internal::GetCapturedStdout();
}

// Runs body(node, processor) on a receiver with the motor controller's one buffer and on one
// with the gateway's sixteen.
template <typename Body>
void on_both_receivers(Body&& body) {
  for (const bool gateway : {false, true}) {
    SCOPED_TRACE(gateway ? "16 buffers" : "1 buffer");
    RecordingProcessor processor;
    SingleBufferNode<> controller(processor, kReceiver);
    GatewayNode bridge(processor, kReceiver);
    body(gateway ? static_cast<CANAdapter&>(bridge) : controller, processor);
  }
}

// The line of a failed length check of kSender's packet at `node`.
std::string size_mismatch_line(const CANAdapter& node) {
  return "ERROR - message size mismatch 7 seen by 3 " + testing::PrintToString(static_cast<const void*>(&node)) +
         "\n";
}

// ---- Reassembly -------------------------------------------------------------------------------

class CanRoundTrip : public testing::TestWithParam<std::tuple<bool, std::size_t>> {};

TEST_P(CanRoundTrip, EveryPacketUpTo512BytesArrivesWholeWithTheAdapterAsReplySender) {
  const auto [new_style, size] = GetParam();
  const auto packet = counting_packet(size);
  on_both_receivers([&](CANAdapter& node, const RecordingProcessor& processor) {
    const std::string log = output_of([&] { feed(node, frames_of(packet, new_style)); });
    EXPECT_EQ(log, "");
    EXPECT_EQ(processor.packets, Packets{packet});
    EXPECT_EQ(processor.senders, std::vector<vela::PacketSender*>{&node});
    EXPECT_EQ(node.get_last_sender_id(), kSender);
    EXPECT_EQ(node.has_new_packet_style(), new_style);
    EXPECT_EQ(node.rx_multi_frame_drop_count() + node.rx_invalid_crc_count(), 0u);
  });
}

INSTANTIATE_TEST_SUITE_P(Sizes, CanRoundTrip,
                         testing::Combine(testing::Bool(),
                                          testing::Values(1, 6, 7, 8, 9, 64, 255, 256, 258, 259, 260, 511, 512)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "new_" : "old_") +
                                  std::to_string(std::get<1>(info.param));
                         });

TEST(CanReceive, BroadcastFramesReachEveryNodeAndOthersAreIgnoredStyleIncluded) {
  RecordingProcessor processor;
  SingleBufferNode<> node(processor, kReceiver);
  const auto packet = counting_packet(20);
  feed(node, frames_of(packet, true, kSender, 255));
  EXPECT_EQ(processor.packets, Packets{packet});

  // Another node's traffic, in the old style, in the middle of a new-style packet from kSender.
  auto ours = frames_of(packet, true, kSender, kReceiver);
  node.process_frame(ours[0]);
  const std::string log = output_of([&] {
    feed(node, frames_of(counting_packet(30, 1), false, 40, 7));
    node.process_frame(extended_frame(40, Type::SINGLE_FRAME_PACKET, 7, {40, 0, 1}));
  });
  EXPECT_EQ(log, "");
  EXPECT_TRUE(node.has_new_packet_style());
  EXPECT_EQ(node.get_last_sender_id(), kSender);
  feed(node, {ours.begin() + 1, ours.end()});
  EXPECT_EQ(processor.packets, (Packets{packet, packet}));
}

TEST(CanReceive, SingleFramesTakeTheirSenderFromTheIdOrTheirFirstByte) {
  RecordingProcessor processor;
  GatewayNode node(processor, kReceiver);
  node.process_frame(extended_frame(12, Type::SINGLE_FRAME, kReceiver, {230, 1, 2}));
  EXPECT_EQ(node.get_last_sender_id(), 12);
  EXPECT_TRUE(node.has_new_packet_style());
  // The old style names its sender in byte 0, whatever the id says.
  node.process_frame(extended_frame(12, Type::SINGLE_FRAME_PACKET, kReceiver, {44, 0, 235}));
  EXPECT_EQ(node.get_last_sender_id(), 44);
  EXPECT_FALSE(node.has_new_packet_style());
  EXPECT_EQ(processor.packets, (Packets{bytes({230, 1, 2}), bytes({235})}));
}

TEST(CanReceive, UnusedFrameTypesOnlySetTheOldStyle) {
  RecordingProcessor processor;
  GatewayNode node(processor, kReceiver);
  for (const int type : {4, 9, 200, 255}) {
    SCOPED_TRACE(type);
    node.set_new_packet_style(true);
    node.process_frame(extended_frame(kSender, type, kReceiver, {1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_FALSE(node.has_new_packet_style());
  }
  EXPECT_TRUE(processor.packets.empty());
  EXPECT_EQ(node.get_last_sender_id(), 0);
}

// ---- End-frame checks -------------------------------------------------------------------------

TEST(CanReceive, AMissingPieceIsASizeMismatch) {
  for (const bool new_style : {false, true}) {
    SCOPED_TRACE(new_style);
    RecordingProcessor processor;
    SingleBufferNode<> node(processor, kReceiver);
    auto frames = frames_of(counting_packet(30), new_style);
    frames.erase(frames.begin() + 1);
    const std::string log = output_of([&] { feed(node, frames); });
    EXPECT_EQ(log, size_mismatch_line(node));
    EXPECT_TRUE(processor.packets.empty());
    EXPECT_EQ(node.rx_multi_frame_drop_count(), 1u);
    EXPECT_EQ(node.get_last_sender_id(), kSender);  // refused end frames still set it
  }
}

// The pieces of a sender's packet of which the receiver got the first `received` bytes before
// the sender was cut off (a restart): no end frame follows.
std::vector<rx_can_frame_t> cut_after(std::span<const std::byte> packet, std::size_t received, bool new_style) {
  auto frames = frames_of(packet, new_style);
  frames.pop_back();
  std::vector<rx_can_frame_t> out;
  for (const rx_can_frame_t& frame : frames) {
    if (received == 0) break;
    const std::size_t header = vela_mc_test::piece_header(frame);
    const std::size_t piece = std::min<std::size_t>(frame.length - header, received);
    out.push_back(frame);
    out.back().length = static_cast<std::uint8_t>(header + piece);
    received -= piece;
  }
  return out;
}

// Feeds `frames` of kSender to both receivers, checks each with check(node, output, delivered
// packets), then the sender's further packet of `next_size` bytes, which must find a clean
// buffer.
template <typename Check>
void feed_then_a_clean_packet(const std::vector<rx_can_frame_t>& frames, bool new_style, std::size_t next_size,
                              Check&& check) {
  on_both_receivers([&](CANAdapter& node, const RecordingProcessor& processor) {
    const std::string log = output_of([&] { feed(node, frames); });
    EXPECT_EQ(node.get_last_sender_id(), kSender);
    check(node, log, processor.packets);
    const auto failures = node.rx_multi_frame_drop_count() + node.rx_invalid_crc_count();
    const auto after = counting_packet(next_size, 4);
    feed(node, frames_of(after, new_style));
    ASSERT_FALSE(processor.packets.empty());
    EXPECT_EQ(processor.packets.back(), after);
    EXPECT_EQ(node.rx_multi_frame_drop_count() + node.rx_invalid_crc_count(), failures);
  });
}

// Bytes the cut sender got out, its style, the length of its next packet.
class CanCutPacket : public testing::TestWithParam<std::tuple<std::size_t, bool, std::size_t>> {
 protected:
  // The cut pieces, then `next`, through feed_then_a_clean_packet.
  template <typename Check>
  void feed_cut_then(const std::vector<rx_can_frame_t>& next, Check&& check) {
    const auto [cut, new_style, next_size] = GetParam();
    auto frames = cut_after(counting_packet(512, 9), cut, new_style);
    frames.insert(frames.end(), next.begin(), next.end());
    feed_then_a_clean_packet(frames, new_style, next_size, check);
  }
};

// A sender cut off mid-packet leaves its pieces in the receiver's buffer; its next packet must
// still arrive, whatever the two lengths, and the cut one is counted as a size mismatch.
TEST_P(CanCutPacket, TheSendersNextPacketArrivesWhole) {
  const auto [cut, new_style, next_size] = GetParam();
  const auto next = counting_packet(next_size, 3);
  feed_cut_then(frames_of(next, new_style), [&](const CANAdapter& node, const std::string& log, const Packets& packets) {
    EXPECT_EQ(packets, Packets{next});
    EXPECT_EQ(log, size_mismatch_line(node));
    EXPECT_EQ(node.rx_multi_frame_drop_count(), 1u);
    EXPECT_EQ(node.rx_invalid_crc_count(), 0u);
  });
}

// A CRC that does not match is still refused, cut pieces before it or not.
TEST_P(CanCutPacket, ACorruptedNextPacketIsRefused) {
  const auto [cut, new_style, next_size] = GetParam();
  auto next = frames_of(counting_packet(next_size, 3), new_style);
  next.front().data[next.front().length - 1] ^= 0x40;
  feed_cut_then(next, [](const CANAdapter& node, const std::string& log, const Packets& packets) {
    EXPECT_EQ(packets, Packets{});
    EXPECT_EQ(log.rfind("ERROR - ", 0), 0u) << log;
    EXPECT_EQ(node.rx_multi_frame_drop_count() + node.rx_invalid_crc_count(), 1u);
  });
}

INSTANTIATE_TEST_SUITE_P(Lengths, CanCutPacket,
                         testing::Combine(testing::Values(1, 7, 60, 500), testing::Bool(),
                                          testing::Values(9, 60, 500, 512)),
                         [](const auto& info) {
                           return "cut_" + std::to_string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "_new_" : "_old_") + std::to_string(std::get<2>(info.param));
                         });

// A sender cut off after three pieces of a packet, then its next packet with one piece lost:
// the last L bytes (L the next packet's length) are the cut packet's last bytes, as many as the
// lost piece held, and the rest of the next packet. Such a mix matches the end frame's CRC-16
// once in 65,536; here two of the cut bytes are chosen so that it does.
struct forged_tail_t {
  const char* name;
  bool new_style;
  std::size_t next_size;
  std::size_t lost_piece;  // index among the next packet's frames
  friend void PrintTo(const forged_tail_t& row, std::ostream* out) { *out << row.name; }
};

class CanForgedTail : public testing::TestWithParam<forged_tail_t> {};

TEST_P(CanForgedTail, ATailThatOnlyTheCrcMatchesIsRefused) {
  const forged_tail_t row = GetParam();
  const auto next = counting_packet(row.next_size, 3);
  auto next_frames = frames_of(next, row.new_style);
  std::size_t lost_offset = 0;
  for (std::size_t i = 0; i < row.lost_piece; ++i) lost_offset += next_frames[i].length - vela_mc_test::piece_header(next_frames[i]);
  const rx_can_frame_t& lost = next_frames[row.lost_piece];
  const std::size_t lost_size = lost.length - vela_mc_test::piece_header(lost);
  next_frames.erase(next_frames.begin() + static_cast<std::ptrdiff_t>(row.lost_piece));

  auto cut_packet = counting_packet(512, 9);
  const std::size_t cut = 3 * (row.new_style ? 8 : 7);
  const std::size_t tail_start = cut - lost_size;  // where the tail starts in the cut packet
  // New-style pieces carry no offsets: the first byte tells this tail from the packet. The
  // old-style tail starts with the packet's first byte, so that only the offsets can tell.
  cut_packet[tail_start] = row.new_style ? ~next[0] : next[0];
  std::vector<std::byte> tail(cut_packet.begin() + static_cast<std::ptrdiff_t>(tail_start),
                              cut_packet.begin() + static_cast<std::ptrdiff_t>(cut));
  tail.insert(tail.end(), next.begin(), next.begin() + static_cast<std::ptrdiff_t>(lost_offset));
  tail.insert(tail.end(), next.begin() + static_cast<std::ptrdiff_t>(lost_offset + lost_size), next.end());
  ASSERT_EQ(tail.size(), next.size());
  // Each value of the two bytes gives another CRC: exactly one gives the packet's.
  const std::uint16_t crc = vela::crc16(next.data(), next.size());
  for (unsigned value = 0; vela::crc16(tail.data(), tail.size()) != crc; ++value) {
    ASSERT_LT(value, 65536u);
    tail[1] = static_cast<std::byte>(value >> 8);
    tail[2] = static_cast<std::byte>(value);
  }
  std::copy_n(tail.begin() + 1, 2, cut_packet.begin() + static_cast<std::ptrdiff_t>(tail_start + 1));
  ASSERT_NE(tail, next);

  auto frames = cut_after(cut_packet, cut, row.new_style);
  frames.insert(frames.end(), next_frames.begin(), next_frames.end());
  feed_then_a_clean_packet(frames, row.new_style, 60, [](const CANAdapter& node, const std::string& log, const Packets& packets) {
    EXPECT_EQ(packets, Packets{});
    EXPECT_EQ(log, size_mismatch_line(node));
    EXPECT_EQ(node.rx_multi_frame_drop_count(), 1u);
    EXPECT_EQ(node.rx_invalid_crc_count(), 0u);
  });
}

INSTANTIATE_TEST_SUITE_P(Styles, CanForgedTail,
                         testing::Values(forged_tail_t{"new", true, 60, 2}, forged_tail_t{"old", false, 60, 2},
                                         // the lost piece is the second one with a two-byte offset
                                         forged_tail_t{"old_xl", false, 300, 38}),
                         [](const auto& info) { return std::string(info.param.name); });

// A packet that fills its buffer is held to the rule of one found after a cut: of a damage that
// keeps the length, the CRC-16 alone would take one in 65,536. Here the end frame matches what
// arrives, as it then would.
struct whole_length_damage_t {
  const char* name;
  bool new_style;
  // The frames of the damaged packet, from the two packets of 60 bytes `a` and `b` sent.
  std::vector<rx_can_frame_t> (*damaged)(const std::vector<rx_can_frame_t>& a, const std::vector<rx_can_frame_t>& b);
  friend void PrintTo(const whole_length_damage_t& row, std::ostream* out) { *out << row.name; }
};

class CanWholeLengthDamage : public testing::TestWithParam<whole_length_damage_t> {};

TEST_P(CanWholeLengthDamage, APacketThatOnlyTheCrcMatchesIsRefused) {
  const whole_length_damage_t row = GetParam();
  auto frames = row.damaged(frames_of(counting_packet(60, 1), row.new_style), frames_of(counting_packet(60, 2), row.new_style));
  vela_mc_test::match_end_crcs_to_what_arrives(frames);
  feed_then_a_clean_packet(frames, row.new_style, 60, [](const CANAdapter& node, const std::string& log, const Packets& packets) {
    EXPECT_EQ(packets, Packets{});
    EXPECT_EQ(log, "ERROR - invalid multi-can-frame packet CRC from 7 seen by 3\n");
    EXPECT_EQ(node.rx_invalid_crc_count(), 1u);
    EXPECT_EQ(node.rx_multi_frame_drop_count(), 0u);
  });
}

using Frames = std::vector<rx_can_frame_t>;

Frames middle_pieces_swapped(const Frames& a, const Frames&) {
  Frames out = a;
  std::swap(out[2], out[3]);
  return out;
}

Frames first_piece_lost_the_second_twice(const Frames& a, const Frames&) {
  Frames out = a;
  out[0] = out[1];
  return out;
}

Frames first_byte_flipped(const Frames& a, const Frames&) {
  Frames out = a;
  out[0].data[vela_mc_test::piece_header(out[0])] ^= 0x01;
  return out;
}

// The end of `a`, its end frame and as many pieces of `b` lost: a full ring, or a restart.
Frames run_lost_across_two_packets(const Frames& a, const Frames& b) {
  Frames out(a.begin(), a.begin() + 3);
  out.insert(out.end(), b.begin() + 3, b.end());
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Damages, CanWholeLengthDamage,
    testing::Values(whole_length_damage_t{"old_middle_pieces_swapped", false, middle_pieces_swapped},
                    whole_length_damage_t{"old_first_piece_lost_the_second_twice", false, first_piece_lost_the_second_twice},
                    whole_length_damage_t{"new_first_piece_lost_the_second_twice", true, first_piece_lost_the_second_twice},
                    whole_length_damage_t{"old_first_byte_flipped", false, first_byte_flipped},
                    whole_length_damage_t{"new_first_byte_flipped", true, first_byte_flipped},
                    // the offsets of the pieces left run from 0 in order: only the first byte tells
                    whole_length_damage_t{"old_run_lost_across_two_packets", false, run_lost_across_two_packets},
                    whole_length_damage_t{"new_run_lost_across_two_packets", true, run_lost_across_two_packets}),
    [](const auto& info) { return std::string(info.param.name); });

// The CRC-16 starts from 0, so leading zero bytes do not change it: a packet that starts with
// zeros, whose end frame's length lost a bit, matches it without them. Old-style pieces say
// where the packet starts; new-style ones do not, and their packets (only the bus scan's start
// with 0, and they are single frames) are left to the first byte and the CRC.
TEST(CanReceive, AnOldStylePacketWhoseLengthLostItsLeadingZerosIsRefused) {
  auto packet = counting_packet(60, 1);
  std::fill_n(packet.begin(), 16, std::byte{0});
  auto frames = frames_of(packet, false);
  frames.back().data[3] ^= 0x08;  // 60 bytes said as 52
  ASSERT_EQ(vela::crc16(packet.data() + 8, 52), vela::crc16(packet.data(), 60));
  feed_then_a_clean_packet(frames, false, 60, [](const CANAdapter& node, const std::string& log, const Packets& packets) {
    EXPECT_EQ(packets, Packets{});
    EXPECT_EQ(log, size_mismatch_line(node));
    EXPECT_EQ(node.rx_multi_frame_drop_count(), 1u);
  });
}

// A sender that turns to the other style after its `turn_after`th frame, as its receive path
// does when a frame of the other style arrives between two pieces of its packet.
class StyleTurningSender : public SingleBufferNode<> {
 public:
  StyleTurningSender(RecordingProcessor& processor, std::size_t turn_after)
      : SingleBufferNode<>(processor, kSender), turn_after(turn_after) {}
  void send_one_frame(std::uint8_t destination, frame_type_t type, const std::byte* data, std::uint8_t length) override {
    SingleBufferNode<>::send_one_frame(destination, type, data, length);
    if (sent.size() == turn_after) set_new_packet_style(!has_new_packet_style());
  }

 private:
  std::size_t turn_after;
};

// Pieces of a cut packet in the buffer (how many and their style), the style the next packet
// starts in.
class CanStyleTurn : public testing::TestWithParam<std::tuple<std::size_t, bool, bool>> {};

// A packet sent whole arrives whatever style each of its pieces has, also after the pieces of a
// cut one.
TEST_P(CanStyleTurn, APacketWhosePiecesTurnStyleArrives) {
  const auto [cut_pieces, cut_new_style, first_new_style] = GetParam();
  const auto packet = counting_packet(60, 3);
  RecordingProcessor unused;
  StyleTurningSender sender(unused, 2);
  sender.set_new_packet_style(first_new_style);
  sender.send_buffer(kReceiver, packet);
  auto frames = cut_after(counting_packet(512, 9), cut_pieces * (cut_new_style ? 8 : 7), cut_new_style);
  for (const auto& frame : sender.sent) frames.push_back(vela_mc_test::received(kSender, frame));
  ASSERT_EQ(frames.back().id >> 8 & 0xFF,
            static_cast<std::uint32_t>(first_new_style ? Type::MULTI_FRAME_PACKET_END : Type::MULTI_FRAME_END));
  feed_then_a_clean_packet(frames, !first_new_style, 60, [&](const CANAdapter& node, const std::string& log, const Packets& packets) {
    EXPECT_EQ(packets, Packets{packet});
    EXPECT_EQ(log, cut_pieces == 0 ? "" : size_mismatch_line(node));
    EXPECT_EQ(node.rx_multi_frame_drop_count(), cut_pieces == 0 ? 0u : 1u);
    EXPECT_EQ(node.rx_invalid_crc_count(), 0u);
  });
}

INSTANTIATE_TEST_SUITE_P(Turns, CanStyleTurn,
                         testing::Combine(testing::Values(0, 1, 3, 6), testing::Bool(), testing::Bool()),
                         [](const auto& info) {
                           return "after_" + std::to_string(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "_new_pieces_" : "_old_pieces_") +
                                  (std::get<2>(info.param) ? "new_then_old" : "old_then_new");
                         });

TEST(CanReceive, ABadCrcIsCountedAndTheSendersNextPacketArrives) {
  for (const bool new_style : {false, true}) {
    SCOPED_TRACE(new_style);
    RecordingProcessor processor;
    GatewayNode node(processor, kReceiver);
    auto corrupted = frames_of(counting_packet(30), new_style);
    corrupted[1].data[3] ^= 0x40;
    const std::string log = output_of([&] { feed(node, corrupted); });
    EXPECT_EQ(log, "ERROR - invalid multi-can-frame packet CRC from 7 seen by 3\n");
    EXPECT_EQ(node.rx_invalid_crc_count(), 1u);
    EXPECT_EQ(node.rx_multi_frame_drop_count(), 0u);
    const auto next = counting_packet(30, 5);
    feed(node, frames_of(next, new_style));
    EXPECT_EQ(processor.packets, Packets{next});
  }
}

// Of a 600-byte packet only the last 512 bytes are kept; the end frame is refused.
TEST(CanReceive, APacketBeyond512BytesIsRefusedAsASizeMismatch) {
  for (const bool new_style : {false, true}) {
    SCOPED_TRACE(new_style);
    RecordingProcessor processor;
    GatewayNode node(processor, kReceiver);
    std::string log = output_of([&] { feed(node, frames_of(counting_packet(600), new_style)); });
    EXPECT_EQ(log.rfind("ERROR - message size mismatch 7 seen by 3 ", 0), 0u) << log;
    EXPECT_TRUE(processor.packets.empty());
    EXPECT_EQ(node.rx_multi_frame_drop_count(), 1u);
    // The buffer is free again for the sender's next packet.
    const auto next = counting_packet(512, 2);
    feed(node, frames_of(next, new_style));
    EXPECT_EQ(processor.packets, Packets{next});
  }
}

TEST(CanReceive, AnEndFrameNamingAnotherSenderThanItsBufferIsInconsistent) {
  RecordingProcessor processor;
  GatewayNode node(processor, kReceiver);
  auto frames = frames_of(counting_packet(20), true);
  frames.back().data[0] = 9;  // the end frame claims sender 9; its id says 7
  const std::string log = output_of([&] { feed(node, frames); });
  EXPECT_EQ(log, "ERROR - inconsistent message buffer 9 vs 7\n");
  EXPECT_EQ(node.rx_multi_frame_drop_count(), 1u);
  EXPECT_EQ(node.get_last_sender_id(), 9);
  EXPECT_TRUE(processor.packets.empty());
}

// ---- Buffers per sender -----------------------------------------------------------------------

TEST(CanReceive, PacketsOfSixteenSendersInterleavedArriveWhole) {
  RecordingProcessor processor;
  GatewayNode node(processor, kReceiver);
  std::vector<std::vector<rx_can_frame_t>> streams;
  for (std::uint8_t s = 0; s < 16; ++s) streams.push_back(frames_of(counting_packet(40, s), true, 10 + s));
  for (std::size_t i = 0; i < streams[0].size(); ++i) {
    for (const auto& stream : streams) node.process_frame(stream[i]);
  }
  ASSERT_EQ(processor.packets.size(), 16u);
  for (std::uint8_t s = 0; s < 16; ++s) EXPECT_EQ(processor.packets[s], counting_packet(40, s));
  EXPECT_EQ(node.rx_multi_frame_drop_count(), 0u);
}

// Nodes answer a gateway in the style it asked in, the old one by default: several nodes
// answering at once must not mix their pieces either.
TEST(CanReceive, OldStylePacketsOfSeveralSendersInterleavedArriveWhole) {
  RecordingProcessor processor;
  GatewayNode node(processor, kReceiver);
  std::vector<std::vector<rx_can_frame_t>> streams;
  for (std::uint8_t s = 0; s < 4; ++s) streams.push_back(frames_of(counting_packet(40, s), false, 10 + s));
  output_of([&] {
    for (std::size_t i = 0; i < streams[0].size(); ++i) {
      for (const auto& stream : streams) node.process_frame(stream[i]);
    }
  });
  ASSERT_EQ(processor.packets.size(), 4u);
  for (std::uint8_t s = 0; s < 4; ++s) EXPECT_EQ(processor.packets[s], counting_packet(40, s));
  EXPECT_EQ(node.rx_multi_frame_drop_count(), 0u);
  EXPECT_EQ(node.get_last_sender_id(), 13);
}

TEST(CanReceive, ASeventeenthSenderEvictsTheLeastRecentlyUsedPartialPacket) {
  RecordingProcessor processor;
  GatewayNode node(processor, kReceiver);
  std::vector<std::vector<rx_can_frame_t>> streams;
  for (std::uint8_t s = 0; s < 17; ++s) streams.push_back(frames_of(counting_packet(40, s), true, 10 + s));
  for (std::uint8_t s = 0; s < 16; ++s) node.process_frame(streams[s][0]);
  node.process_frame(streams[0][1]);  // sender 10 is busy again; sender 11 is now the oldest
  node.process_frame(streams[16][0]);
  EXPECT_EQ(node.rx_multi_frame_drop_count(), 1u);
  // Every sender but 11 completes its packet.
  output_of([&] {
    for (std::uint8_t s = 0; s < 17; ++s) {
      if (s == 1) continue;
      feed(node, {streams[s].begin() + (s == 0 ? 2 : 1), streams[s].end()});
    }
  });
  ASSERT_EQ(processor.packets.size(), 16u);
  EXPECT_EQ(processor.packets.front(), counting_packet(40, 0));
  EXPECT_EQ(processor.packets.back(), counting_packet(40, 16));
  EXPECT_EQ(node.rx_multi_frame_drop_count(), 1u);
}

// With the motor controller's single buffer the pieces of two senders mix.
TEST(CanReceive, InterleavedSendersInOneBufferEndInAnError) {
  for (const bool new_style : {false, true}) {
    SCOPED_TRACE(new_style);
    RecordingProcessor processor;
    SingleBufferNode<> node(processor, kReceiver);
    const auto a = frames_of(counting_packet(20, 1), new_style, 7);
    const auto b = frames_of(counting_packet(20, 2), new_style, 8);
    output_of([&] {
      for (std::size_t i = 0; i < a.size(); ++i) {
        node.process_frame(a[i]);
        node.process_frame(b[i]);
      }
    });
    EXPECT_TRUE(processor.packets.empty());
    EXPECT_EQ(node.rx_multi_frame_drop_count() + node.rx_invalid_crc_count(), 2u);
  }
}

// ---- Malformed frames -------------------------------------------------------------------------

// Frames shorter than their own header, or claiming more data than a frame stores, change
// nothing.
TEST(CanReceive, FramesShorterThanTheirHeaderAreIgnored) {
  struct short_case_t {
    int type;
    std::size_t length;
  };
  const std::vector<short_case_t> cases{
      {Type::SINGLE_FRAME_PACKET, 0}, {Type::SINGLE_FRAME_PACKET, 1}, {Type::MULTI_FRAME_PACKET, 0},
      {Type::MULTI_FRAME_XL, 1},      {Type::MULTI_FRAME_PACKET_XL, 0}, {Type::MULTI_FRAME_END, 5},
      {Type::MULTI_FRAME_PACKET_END, 0}, {Type::SINGLE_FRAME, 65},
  };
  for (const short_case_t& c : cases) {
    SCOPED_TRACE(c.type);
    SCOPED_TRACE(c.length);
    RecordingProcessor processor;
    GatewayNode node(processor, kReceiver);
    node.set_new_packet_style(!(c.type <= 3));
    rx_can_frame_t frame = extended_frame(kSender, c.type, kReceiver, {});
    frame.length = static_cast<std::uint8_t>(c.length);
    frame.data.fill(kSender);
    const std::string log = output_of([&] { node.process_frame(frame); });
    EXPECT_EQ(log, "");
    EXPECT_TRUE(processor.packets.empty());
    EXPECT_EQ(node.has_new_packet_style(), !(c.type <= 3));
    EXPECT_EQ(node.get_last_sender_id(), 0);
    EXPECT_EQ(node.rx_multi_frame_drop_count() + node.rx_invalid_crc_count(), 0u);
  }
}

TEST(CanReceive, AreBufferSame) {
  const std::uint8_t a[] = {1, 2, 3};
  const std::uint8_t b[] = {1, 2, 4};
  EXPECT_TRUE(comm::can::are_buffer_same(a, b, 0));
  EXPECT_TRUE(comm::can::are_buffer_same(a, b, 2));
  EXPECT_FALSE(comm::can::are_buffer_same(a, b, 3));
}

}  // namespace
