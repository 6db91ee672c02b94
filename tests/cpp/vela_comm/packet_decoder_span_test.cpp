// Runs of bytes through the decoder at once: the deliveries, the six counters and the
// receive state must be those of the same bytes given one at a time, however the stream is
// cut, for clean and damaged streams, for the buffer every link uses and for a buffer too
// small for the largest frame.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "recording_link.h"

namespace vela {
namespace {

using testing::bytes;
using testing::Bytes;
using testing::frame;
using testing::HeapBufferHandler;
using testing::Recording;
using testing::RecordingLink;

// Frames of every kind with junk between them; `damaged` sets how often a frame is spoilt
// and junk appears.
Bytes make_stream(std::uint64_t seed, std::size_t size, int damaged_percent) {
  std::mt19937_64 rng(seed);
  const auto uniform = [&rng](std::size_t lo, std::size_t hi) {
    return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
  };
  const auto random_bytes = [&rng](std::size_t n) {
    Bytes out(n);
    for (auto& b : out) {
      // Start and end bytes are frequent, so that false headers are too.
      b = static_cast<std::byte>(rng() % 4 == 0 ? 2 + rng() % 2 : rng());
    }
    return out;
  };
  Bytes stream;
  while (stream.size() < size) {
    const std::size_t n = uniform(0, 9) == 0 ? uniform(256, 512) : uniform(1, 255);
    Bytes wire = frame(random_bytes(n), n <= 255 && uniform(0, 3) == 0);
    if (static_cast<int>(uniform(0, 99)) < damaged_percent) {
      switch (uniform(0, 3)) {
        case 0:
          wire[uniform(0, wire.size() - 1)] ^= std::byte{0x10};
          break;
        case 1:
          wire.resize(uniform(1, wire.size() - 1));
          break;
        case 2:  // a length above the limit
          wire[0] = std::byte{0x03};
          wire[1] = std::byte{0x7F};
          break;
        default: {
          const Bytes junk = random_bytes(uniform(1, 700));
          wire.insert(wire.begin(), junk.begin(), junk.end());
          break;
        }
      }
    }
    stream.insert(stream.end(), wire.begin(), wire.end());
  }
  return stream;
}

template <class Link>
void expect_same_state(const Link& bytewise, const Link& spans) {
  EXPECT_EQ(testing::receive_state_difference(bytewise, spans), "");
}

// Feeds the stream to one link byte by byte and to the other in random runs, comparing after
// every run; then the payloads.
template <class Link>
void compare_runs(Link& bytewise, Link& spans, const Bytes& stream, std::uint64_t seed, std::size_t longest_run) {
  std::mt19937_64 rng(seed);
  std::size_t at = 0;
  while (at < stream.size()) {
    const std::size_t run = std::min<std::size_t>(stream.size() - at, 1 + rng() % longest_run);
    const std::span<const std::byte> piece(stream.data() + at, run);
    bytewise.feed(piece);
    spans.process_bytes(piece);
    at += run;
    expect_same_state(bytewise, spans);
    if (::testing::Test::HasFailure()) {
      FAIL() << "after byte " << at;
    }
  }
  EXPECT_EQ(bytewise.received, spans.received);
}

struct StreamCase {
  const char* name;
  int damaged_percent;
  std::size_t longest_run;
};

TEST(PacketDecoderSpans, DecodeAsByteByByteHoweverTheStreamIsCut) {
  const StreamCase cases[] = {
      {"clean, long runs", 0, 20000},
      {"clean, short runs", 0, 40},
      {"noisy, long runs", 50, 20000},
      {"noisy, runs about a frame long", 50, 600},
      {"all damaged, short runs", 100, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes stream = make_stream(11 + c.damaged_percent, 300'000, c.damaged_percent);
    // A heap buffer of exactly the frame limit lets the address sanitizer see any stray copy.
    Recording<HeapBufferHandler> bytewise(518, 512);
    Recording<HeapBufferHandler> spans(518, 512);
    compare_runs(bytewise, spans, stream, 5, c.longest_run);
    EXPECT_GT(spans.received.size(), 100u);
  }
}

TEST(PacketDecoderSpans, BufferTooSmallForTheLargestFrameCountsAsByteByByte) {
  const Bytes stream = make_stream(3, 100'000, 30);
  for (std::size_t buffer_size : {6u, 64u, 300u}) {
    SCOPED_TRACE(buffer_size);
    Recording<HeapBufferHandler> bytewise(buffer_size, 512);
    Recording<HeapBufferHandler> spans(buffer_size, 512);
    compare_runs(bytewise, spans, stream, 9, 3000);
    EXPECT_GT(spans.get_rx_tx_stats().num_out_of_space, 0u);
  }
}

TEST(PacketDecoderSpans, TimeOutTickBetweenRunsCutsTheSameLeftovers) {
  const Bytes stream = make_stream(21, 50'000, 60);
  RecordingLink bytewise;
  RecordingLink spans;
  std::size_t at = 0;
  for (std::size_t run = 1; at < stream.size(); run = run * 7 % 997 + 1) {
    const std::span<const std::byte> piece(stream.data() + at, std::min(run, stream.size() - at));
    bytewise.feed(piece);
    spans.process_bytes(piece);
    at += piece.size();
    for (int tick = 0; tick <= 1000; ++tick) {
      bytewise.rx_timeout_tick();
      spans.rx_timeout_tick();
    }
    expect_same_state(bytewise, spans);
  }
  EXPECT_GT(spans.get_rx_tx_stats().num_resets_on_timeout, 0u);
  EXPECT_EQ(bytewise.received, spans.received);
}

// Refuses every payload that starts with 0xEE.
class RefusingLink : public RecordingLink {
 public:
  void process_impl(const std::byte* data, std::size_t size) override {
    if (data[0] == std::byte{0xEE}) {
      throw std::runtime_error("refused " + std::to_string(size));
    }
    RecordingLink::process_impl(data, size);
  }
};

TEST(PacketDecoderSpans, ConsumerErrorLeavesTheRestOfTheRunDecodedAndPassesTheFirstOn) {
  Bytes stream = frame(bytes({1, 2}));
  const Bytes refused_3 = frame(bytes({0xEE, 0, 0}));
  const Bytes refused_1 = frame(bytes({0xEE}));
  stream.insert(stream.end(), refused_3.begin(), refused_3.end());
  const Bytes middle = frame(bytes({3}));
  stream.insert(stream.end(), middle.begin(), middle.end());
  stream.insert(stream.end(), refused_1.begin(), refused_1.end());
  const Bytes last = frame(bytes({4, 5, 6}));
  stream.insert(stream.end(), last.begin(), last.end());
  // Half a frame stays for the next run.
  stream.insert(stream.end(), last.begin(), last.begin() + 4);

  for (std::size_t split : {0u, 1u, 9u}) {
    SCOPED_TRACE(split);
    RefusingLink link;
    // A first run that ends inside a frame makes the second start on the byte-wise path.
    link.process_bytes(std::span<const std::byte>(stream).first(split));
    try {
      link.process_bytes(std::span<const std::byte>(stream).subspan(split));
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "refused 3");
    }
    EXPECT_EQ(link.received, (std::vector<Bytes>{bytes({1, 2}), bytes({3}), bytes({4, 5, 6})}));
    EXPECT_EQ(link.get_rx_tx_stats().num_rx_packets, 3u);
    EXPECT_EQ(link.pending(), 4u);
    link.feed(std::span<const std::byte>(last).subspan(4));
    EXPECT_EQ(link.received.back(), bytes({4, 5, 6}));
    EXPECT_EQ(link.received.size(), 4u);
  }
}

TEST(PacketDecoderSpans, EmptyRunChangesNothing) {
  RecordingLink link;
  const Bytes half = {std::byte{0x02}, std::byte{0x05}, std::byte{1}};
  link.feed(half);
  for (int tick = 0; tick < 10; ++tick) {
    link.rx_timeout_tick();
  }
  link.process_bytes({});
  EXPECT_EQ(link.pending(), 3u);
  // The empty run did not count as a received byte: the time-out went on counting down.
  for (int tick = 0; tick <= 990; ++tick) {
    link.rx_timeout_tick();
  }
  EXPECT_EQ(link.get_rx_tx_stats().num_resets_on_timeout, 1u);
}

}  // namespace
}  // namespace vela
