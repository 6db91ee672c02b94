// Streams of one sender's packets, damaged as a bus and a full receive ring damage them, against
// the CAN reassembly: the receiver may deliver the sender's packet that follows the damage, but
// never a packet the sender did not send after a failed length check, and never one that the
// end frame's rules (first byte, pieces with an offset from 0 in order) refuse. In a second set
// of streams, with damages that keep a packet's length besides, each end frame's CRC matches
// what it closes, as it does for one damage in 65,536: the rules alone must then decide. Each row prints its counts; VELA_FUZZ_SCALE multiplies its
// streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "can_test_nodes.h"
#include "test_support/fuzz.h"
#include "vela_comm/crc16.h"

namespace {

using comm::can::rx_can_frame_t;
using vela_mc_test::GatewayNode;
using vela_mc_test::RecordingProcessor;
using vela_mc_test::SingleBufferNode;
using vela_test::FuzzRng;
using Packet = std::vector<std::byte>;

constexpr std::uint8_t kSender = 7;
constexpr std::uint8_t kReceiver = 3;

using vela_mc_test::is_end_frame;

// The adapter's log lines (the standard output) go into `text` while this lives.
class LogCatcher {
 public:
  LogCatcher() : previous(std::cout.rdbuf(text.rdbuf())) {}
  ~LogCatcher() { std::cout.rdbuf(previous); }
  LogCatcher(const LogCatcher&) = delete;
  LogCatcher& operator=(const LogCatcher&) = delete;
  bool says(std::string_view words) const { return text.view().find(words) != std::string_view::npos; }
  void clear() { text.str({}); }

 private:
  std::ostringstream text;
  std::streambuf* previous;
};

// Two to four packets of 9 to 512 bytes (half of them 64 bytes at most, so that more of the
// damaged streams hold a packet's worth of bytes); in half of the streams the packets share
// their first byte, as a sender's stream of one packet id does.
std::vector<Packet> random_packets(FuzzRng& rng) {
  std::vector<Packet> packets(rng.uniform(2, 4));
  const bool one_id = rng.one_in(2);
  for (Packet& packet : packets) {
    packet = rng.bytes(rng.uniform(9, rng.one_in(2) ? 64 : 512));
    if (one_id) packet[0] = packets.front()[0];
  }
  return packets;
}

std::ptrdiff_t at(std::size_t index) { return static_cast<std::ptrdiff_t>(index); }

// The index of the end frame that closes the packet of frames[i] (frames.size() when none).
std::size_t end_of_packet(const std::vector<rx_can_frame_t>& frames, std::size_t i) {
  return static_cast<std::size_t>(std::find_if(frames.begin() + at(i), frames.end(), is_end_frame) - frames.begin());
}

// One damage of the frames: a frame duplicated, lost, swapped with the next, a piece cut short,
// bits flipped, or a run lost across two packets (the end of one packet, its end frame and the
// first pieces of the next: a full receive ring, or a sender cut off by a restart). With
// `keeping_length`, three more that keep a packet's length, so that its length check passes: two
// pieces of a packet swapped, a piece replaced by another of its packet (one lost, one doubled),
// and a run lost across two packets that takes as many pieces of the second as the first kept.
void damage(std::vector<rx_can_frame_t>& frames, FuzzRng& rng, bool keeping_length) {
  if (frames.size() < 2) return;
  const std::size_t i = rng.uniform(0, frames.size() - 2);
  switch (rng.uniform(0, keeping_length ? 8 : 5)) {
    case 0: frames.insert(frames.begin() + at(i + 1), frames[i]); return;
    case 1: frames.erase(frames.begin() + at(i)); return;
    case 2: std::swap(frames[i], frames[i + 1]); return;
    case 3: {
      if (is_end_frame(frames[i])) return;
      const std::size_t header = vela_mc_test::piece_header(frames[i]);
      if (frames[i].length > header) frames[i].length = static_cast<std::uint8_t>(rng.uniform(header, frames[i].length - 1U));
      return;
    }
    case 4:
      if (frames[i].length == 0) return;
      for (std::size_t flips = rng.uniform(1, 3); flips > 0; --flips) {
        frames[i].data[rng.uniform(0, frames[i].length - 1U)] ^= static_cast<std::uint8_t>(1U << rng.uniform(0, 7));
      }
      return;
    case 5: {
      // From somewhere in a packet to somewhere before the next packet's end frame.
      const auto end = std::find_if(frames.begin() + at(i), frames.end() - 1, is_end_frame);
      const auto next_end = std::find_if(end + 1, frames.end(), is_end_frame);
      if (end == frames.end() - 1 || next_end == frames.end()) return;
      const auto first = frames.begin() + at(rng.uniform(i, static_cast<std::size_t>(end - frames.begin())));
      frames.erase(first, end + 1 + at(rng.uniform(0, static_cast<std::size_t>(next_end - end - 1))));
      return;
    }
    case 6:
    case 7: {
      const std::size_t end = end_of_packet(frames, i);
      if (end == frames.size() || end == i) return;
      const std::size_t j = rng.uniform(i, end - 1);
      if (rng.one_in(2)) {
        std::swap(frames[i], frames[j]);
      } else {
        frames[i] = frames[j];
      }
      return;
    }
    default: {
      // The first packet keeps its pieces before i; the next one loses as many.
      const std::size_t end = end_of_packet(frames, i);
      std::size_t start = i;
      while (start > 0 && !is_end_frame(frames[start - 1])) --start;
      const std::size_t next_end = end == frames.size() ? end : end_of_packet(frames, end + 1);
      if (next_end == frames.size() || end + 1 + (i - start) > next_end) return;
      frames.erase(frames.begin() + at(i), frames.begin() + at(end + 1 + (i - start)));
      return;
    }
  }
}

// The receiver's rules for an end frame, written apart from the adapter: the pieces of one
// sender since its last end frame, with the offsets they carry, and what an end frame may take
// of them.
class HeldPieces {
 public:
  explicit HeldPieces(bool gateway) : gateway(gateway) {}

  void add(const rx_can_frame_t& piece) {
    const std::size_t header = vela_mc_test::piece_header(piece);
    std::optional<std::size_t> offset;
    if (header == 1) offset = piece.data[0];
    if (header == 2) offset = std::size_t{piece.data[0]} << 8 | piece.data[1];
    pieces.push_back({offset, bytes.size(), piece.length - header});
    bytes.insert(bytes.end(), reinterpret_cast<const std::byte*>(piece.data.data()) + header,
                 reinterpret_cast<const std::byte*>(piece.data.data()) + piece.length);
  }

  // The bytes `end` closes: the last ones, as many as its length field says (none when fewer
  // arrived or more than a receiver holds).
  std::optional<Packet> closed_by(const rx_can_frame_t& end) const {
    const std::size_t length = std::size_t{end.data[2]} << 8 | end.data[3];
    if (length == 0 || length > bytes.size() || length > CANAdapter::RX_BUFFER_SIZE) return std::nullopt;
    return Packet(bytes.end() - at(length), bytes.end());
  }

  // True when the bytes `end` closes can be the packet it describes, its CRC aside: it names the
  // buffer's sender (with a buffer per sender), they start with its first byte, and each piece
  // with an offset among them sits at that offset from their start.
  bool rules_take(const rx_can_frame_t& end) const {
    const std::optional<Packet> packet = closed_by(end);
    if (!packet || (gateway && end.data[0] != kSender) || (*packet)[0] != std::byte{end.data[1]}) return false;
    const std::size_t start = bytes.size() - packet->size();
    return std::all_of(pieces.begin(), pieces.end(), [&](const piece_t& piece) {
      return !piece.offset || piece.place + piece.size <= start ||
             (piece.place >= start && piece.place - start == *piece.offset);
    });
  }

  bool crc_matches(const rx_can_frame_t& end) const {
    const std::optional<Packet> packet = closed_by(end);
    return packet && vela::crc16(packet->data(), packet->size()) == (end.data[4] << 8 | end.data[5]);
  }

  void clear() {
    pieces.clear();
    bytes.clear();
  }

 private:
  struct piece_t {
    std::optional<std::size_t> offset;
    std::size_t place;  // where in `bytes` it starts
    std::size_t size;
  };
  bool gateway;
  std::vector<piece_t> pieces;
  Packet bytes;
};

struct fuzz_row_t {
  bool new_style;
  bool gateway;  // 16 buffers, else the motor controller's one
  std::uint64_t seed;
  // Each end frame's CRC set to match what it closes, and the damages that keep a packet's
  // length added. Without, a CRC-16 that matches by chance after a failed length check gives
  // the first byte alone to tell a new-style packet never sent (about once in 10 million
  // streams with those damages).
  bool crc_matched = false;
  friend void PrintTo(const fuzz_row_t& row, std::ostream* out) {
    *out << (row.new_style ? "new style, " : "old style, ") << (row.gateway ? "16 buffers" : "1 buffer")
         << (row.crc_matched ? ", CRCs matched" : "");
  }
};

// What the end frames of the streams did.
struct outcome_t {
  std::size_t failed_checks = 0;  // end frames whose length check failed
  std::size_t recovered = 0;      // sent packets delivered after a failed length check
  std::size_t never_sent = 0;     // packets never sent, delivered after a failed length check
  std::size_t never_sent_with_first_byte = 0;  // of those, the ones starting with the end frame's first byte
  std::size_t never_sent_whole = 0;  // packets never sent, delivered after a passed length check
  // End frames whose outcome is not the rules' (delivered when they refuse, or refused when they
  // and the CRC take it).
  std::size_t against_rules = 0;
  // End frames closing bytes that are no packet sent, [0] with a passed length check, [1] with
  // a failed one; and of those, the ones the rules take (the CRC aside).
  std::size_t damaged_closings[2] = {0, 0};
  std::size_t taken_by_rules[2] = {0, 0};
  std::vector<std::string> examples;
};

template <typename Node>
void feed_damaged_stream(FuzzRng& rng, const fuzz_row_t& row, outcome_t& outcome, LogCatcher& log) {
  const std::vector<Packet> packets = random_packets(rng);
  std::vector<rx_can_frame_t> frames;
  for (const Packet& packet : packets) {
    const auto sent = vela_mc_test::frames_of(packet, row.new_style, kSender, kReceiver);
    frames.insert(frames.end(), sent.begin(), sent.end());
  }
  for (std::size_t damages = rng.uniform(1, 3); damages > 0; --damages) damage(frames, rng, row.crc_matched);
  if (row.crc_matched) vela_mc_test::match_end_crcs_to_what_arrives(frames);

  RecordingProcessor processor;
  Node node(processor, kReceiver);
  HeldPieces held(row.gateway);
  const auto is_sent = [&](const Packet& packet) { return std::find(packets.begin(), packets.end(), packet) != packets.end(); };
  for (const rx_can_frame_t& frame : frames) {
    const std::size_t delivered = processor.packets.size();
    log.clear();
    node.process_frame(frame);
    if (!is_end_frame(frame)) {
      held.add(frame);
      continue;
    }
    const bool failed_check = log.says("message size mismatch");
    outcome.failed_checks += failed_check ? 1 : 0;
    const std::optional<Packet> closed = held.closed_by(frame);
    const bool rules_take = held.rules_take(frame);
    if (closed && !is_sent(*closed)) {
      ++outcome.damaged_closings[failed_check];
      outcome.taken_by_rules[failed_check] += rules_take ? 1 : 0;
    }
    const bool expected = rules_take && held.crc_matches(frame);
    held.clear();
    const bool delivered_one = processor.packets.size() == delivered + 1 && processor.packets.back() == closed;
    if (processor.packets.size() != delivered + (expected ? 1 : 0) || (expected && !delivered_one)) {
      ++outcome.against_rules;
      if (outcome.examples.size() < 3) {
        outcome.examples.push_back((expected ? "refused, rules take: " : "delivered, rules refuse: ") +
                                   testing::PrintToString(closed));
      }
    }
    for (std::size_t p = delivered; p < processor.packets.size(); ++p) {
      const Packet& packet = processor.packets[p];
      if (is_sent(packet)) {
        outcome.recovered += failed_check ? 1 : 0;
      } else if (!failed_check) {
        ++outcome.never_sent_whole;
      } else {
        ++outcome.never_sent;
        outcome.never_sent_with_first_byte += packet[0] == std::byte{frame.data[1]} ? 1 : 0;
        if (outcome.examples.size() < 3) outcome.examples.push_back(testing::PrintToString(packet));
      }
    }
  }
}

outcome_t feed_damaged_streams(const fuzz_row_t& row, std::size_t streams) {
  FuzzRng rng(row.seed);
  outcome_t outcome;
  LogCatcher log;
  for (std::size_t s = 0; s < streams; ++s) {
    if (row.gateway) {
      feed_damaged_stream<GatewayNode>(rng, row, outcome, log);
    } else {
      feed_damaged_stream<SingleBufferNode<>>(rng, row, outcome, log);
    }
  }
  return outcome;
}

// "taken of closings (share)" for one path.
std::string share(const outcome_t& outcome, bool failed_check) {
  std::ostringstream out;
  const std::size_t closings = outcome.damaged_closings[failed_check];
  out << outcome.taken_by_rules[failed_check] << " of " << closings << " ("
      << std::setprecision(3) << (closings == 0 ? 0.0 : static_cast<double>(outcome.taken_by_rules[failed_check]) / static_cast<double>(closings)) << ")";
  return out.str();
}

void print(const fuzz_row_t& row, std::size_t streams, const outcome_t& outcome) {
  std::cout << testing::PrintToString(row) << ": " << streams << " damaged streams, " << outcome.failed_checks
            << " failed length checks, " << outcome.recovered << " sent packets delivered after one, "
            << outcome.never_sent << " packets never sent delivered after one (" << outcome.never_sent_with_first_byte
            << " with the end frame's first byte), " << outcome.never_sent_whole
            << " never sent with a passed length check; end frames closing bytes never sent that the rules"
            << " take, CRC aside: " << share(outcome, false) << " with a passed length check, " << share(outcome, true)
            << " after a failed one\n";
}

class CanDamagedStreamFuzz : public testing::TestWithParam<fuzz_row_t> {};

TEST_P(CanDamagedStreamFuzz, NoPacketNeverSentIsDeliveredAfterAFailedLengthCheck) {
  const fuzz_row_t row = GetParam();
  const std::size_t streams = vela_test::fuzz_rounds(20000);
  const outcome_t outcome = feed_damaged_streams(row, streams);
  print(row, streams, outcome);
  EXPECT_EQ(outcome.never_sent, 0u) << testing::PrintToString(outcome.examples);
  EXPECT_EQ(outcome.against_rules, 0u) << testing::PrintToString(outcome.examples);
  // The damages reach the recovery both ways: refused, and a sender's next packet mended.
  EXPECT_GT(outcome.failed_checks, streams / 2);
  EXPECT_GT(outcome.recovered, streams / 50);
}

// Every end frame's CRC matches what it closes: a packet never sent is delivered only when the
// rules take it, and a packet the rules take is delivered.
class CanCrcMatchedStreamFuzz : public testing::TestWithParam<fuzz_row_t> {};

TEST_P(CanCrcMatchedStreamFuzz, OnlyPacketsTheRulesTakeAreDelivered) {
  const fuzz_row_t row = GetParam();
  const std::size_t streams = vela_test::fuzz_rounds(10000);
  const outcome_t outcome = feed_damaged_streams(row, streams);
  print(row, streams, outcome);
  EXPECT_EQ(outcome.against_rules, 0u) << testing::PrintToString(outcome.examples);
  // Damages that keep the length reach the checks of a packet that fills its buffer.
  EXPECT_GT(outcome.damaged_closings[0], streams / 10);
  EXPECT_GT(outcome.damaged_closings[1], streams / 10);
}

std::string row_name(const testing::TestParamInfo<fuzz_row_t>& info) {
  return std::string(info.param.new_style ? "new_" : "old_") + (info.param.gateway ? "16_buffers" : "1_buffer");
}

INSTANTIATE_TEST_SUITE_P(Senders, CanDamagedStreamFuzz,
                         testing::Values(fuzz_row_t{false, false, 1}, fuzz_row_t{false, true, 2},
                                         fuzz_row_t{true, false, 3}, fuzz_row_t{true, true, 4}),
                         row_name);

INSTANTIATE_TEST_SUITE_P(Senders, CanCrcMatchedStreamFuzz,
                         testing::Values(fuzz_row_t{false, false, 5, true}, fuzz_row_t{false, true, 6, true},
                                         fuzz_row_t{true, false, 7, true}, fuzz_row_t{true, true, 8, true}),
                         row_name);

}  // namespace
