// Streams of one sender's packets, damaged as a bus and a full receive ring damage them, against
// the CAN reassembly: after a failed length check the receiver may deliver the sender's packet
// that follows the damage, but never a packet the sender did not send. Each row prints its
// counts; VELA_FUZZ_SCALE multiplies its streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "can_test_nodes.h"
#include "test_support/fuzz.h"

namespace {

using comm::can::rx_can_frame_t;
using vela_mc_test::GatewayNode;
using vela_mc_test::RecordingProcessor;
using vela_mc_test::SingleBufferNode;
using vela_test::FuzzRng;
using Packet = std::vector<std::byte>;

constexpr std::uint8_t kSender = 7;
constexpr std::uint8_t kReceiver = 3;

bool is_end_frame(const rx_can_frame_t& frame) {
  const auto type = static_cast<int>(frame.id >> 8 & 0xFF);
  return type == CANPacketId_wrapper_t::MULTI_FRAME_END || type == CANPacketId_wrapper_t::MULTI_FRAME_PACKET_END;
}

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

// One damage of the frames: a frame duplicated, lost, swapped with the next, a piece cut short,
// bits flipped, or a run lost across two packets (the end of one packet, its end frame and the
// first pieces of the next: a full receive ring, or a sender cut off by a restart).
void damage(std::vector<rx_can_frame_t>& frames, FuzzRng& rng) {
  if (frames.size() < 2) return;
  const std::size_t i = rng.uniform(0, frames.size() - 2);
  switch (rng.uniform(0, 5)) {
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
    default: {
      // From somewhere in a packet to somewhere before the next packet's end frame.
      const auto end = std::find_if(frames.begin() + at(i), frames.end() - 1, is_end_frame);
      const auto next_end = std::find_if(end + 1, frames.end(), is_end_frame);
      if (end == frames.end() - 1 || next_end == frames.end()) return;
      const auto first = frames.begin() + at(rng.uniform(i, static_cast<std::size_t>(end - frames.begin())));
      frames.erase(first, end + 1 + at(rng.uniform(0, static_cast<std::size_t>(next_end - end - 1))));
      return;
    }
  }
}

struct fuzz_row_t {
  bool new_style;
  bool gateway;  // 16 buffers, else the motor controller's one
  std::uint64_t seed;
  friend void PrintTo(const fuzz_row_t& row, std::ostream* out) {
    *out << (row.new_style ? "new style, " : "old style, ") << (row.gateway ? "16 buffers" : "1 buffer");
  }
};

// What the end frames of the streams did.
struct outcome_t {
  std::size_t failed_checks = 0;  // end frames whose length check failed
  std::size_t recovered = 0;      // sent packets delivered after a failed length check
  std::size_t never_sent = 0;     // packets never sent, delivered after a failed length check
  std::size_t never_sent_with_first_byte = 0;  // of those, the ones starting with the end frame's first byte
  std::size_t never_sent_whole = 0;  // packets never sent, delivered after a passed length check
  std::vector<std::string> examples;
};

template <typename Node>
void feed_damaged_stream(FuzzRng& rng, bool new_style, outcome_t& outcome, LogCatcher& log) {
  const std::vector<Packet> packets = random_packets(rng);
  std::vector<rx_can_frame_t> frames;
  for (const Packet& packet : packets) {
    const auto sent = vela_mc_test::frames_of(packet, new_style, kSender, kReceiver);
    frames.insert(frames.end(), sent.begin(), sent.end());
  }
  for (std::size_t damages = rng.uniform(1, 3); damages > 0; --damages) damage(frames, rng);

  RecordingProcessor processor;
  Node node(processor, kReceiver);
  for (const rx_can_frame_t& frame : frames) {
    const std::size_t delivered = processor.packets.size();
    log.clear();
    node.process_frame(frame);
    const bool failed_check = log.says("message size mismatch");
    outcome.failed_checks += failed_check ? 1 : 0;
    for (std::size_t p = delivered; p < processor.packets.size(); ++p) {
      const Packet& packet = processor.packets[p];
      const bool sent = std::find(packets.begin(), packets.end(), packet) != packets.end();
      if (sent) {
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

class CanDamagedStreamFuzz : public testing::TestWithParam<fuzz_row_t> {};

TEST_P(CanDamagedStreamFuzz, NoPacketNeverSentIsDeliveredAfterAFailedLengthCheck) {
  const fuzz_row_t row = GetParam();
  const std::size_t streams = vela_test::fuzz_rounds(20000);
  FuzzRng rng(row.seed);
  outcome_t outcome;
  {
    LogCatcher log;
    for (std::size_t s = 0; s < streams; ++s) {
      if (row.gateway) {
        feed_damaged_stream<GatewayNode>(rng, row.new_style, outcome, log);
      } else {
        feed_damaged_stream<SingleBufferNode<>>(rng, row.new_style, outcome, log);
      }
    }
  }
  std::cout << testing::PrintToString(row) << ": " << streams << " damaged streams, " << outcome.failed_checks
            << " failed length checks, " << outcome.recovered << " sent packets delivered after one, "
            << outcome.never_sent << " packets never sent delivered after one (" << outcome.never_sent_with_first_byte
            << " with the end frame's first byte), " << outcome.never_sent_whole
            << " never sent with a passed length check (the CRC's own chance)\n";
  EXPECT_EQ(outcome.never_sent, 0u) << testing::PrintToString(outcome.examples);
  // The damages reach the recovery both ways: refused, and a sender's next packet mended.
  EXPECT_GT(outcome.failed_checks, streams / 2);
  EXPECT_GT(outcome.recovered, streams / 50);
}

INSTANTIATE_TEST_SUITE_P(Senders, CanDamagedStreamFuzz,
                         testing::Values(fuzz_row_t{false, false, 1}, fuzz_row_t{false, true, 2},
                                         fuzz_row_t{true, false, 3}, fuzz_row_t{true, true, 4}),
                         [](const auto& info) {
                           return std::string(info.param.new_style ? "new_" : "old_") +
                                  (info.param.gateway ? "16_buffers" : "1_buffer");
                         });

}  // namespace
