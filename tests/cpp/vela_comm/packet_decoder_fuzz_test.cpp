// Random streams through the decoder: a million random bytes with valid and damaged frames
// between them. The decoder must stay inside its buffer (the heap-buffer handler lets the
// address sanitizer see any stray access) and deliver every valid frame, in order.
#include <gtest/gtest.h>

#include <random>

#include "recording_link.h"
#include "test_support/fuzz.h"

namespace vela {
namespace {

using testing::Bytes;
using testing::frame;
using testing::HeapBufferHandler;
using testing::Recording;
using testing::RecordingLink;

struct Segment {
  Bytes wire;
  bool valid = false;  // wire is one valid frame of payload
  Bytes payload;
};

class StreamMaker {
 public:
  explicit StreamMaker(std::uint64_t seed) : rng_(seed) {}

  std::vector<Segment> make(std::size_t junk_bytes) {
    std::vector<Segment> segments;
    std::size_t junk_left = junk_bytes;
    while (junk_left > 0) {
      const std::size_t n = std::min<std::size_t>(junk_left, uniform(0, 600));
      segments.push_back({random_bytes(n), false, {}});
      junk_left -= n;
      const int kind = static_cast<int>(uniform(0, 9));
      if (kind < 4) {
        segments.push_back(valid_frame());
      } else {
        segments.push_back({damaged_frame(kind), false, {}});
      }
    }
    return segments;
  }

 private:
  std::size_t uniform(std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_); }

  Bytes random_bytes(std::size_t n) {
    Bytes out(n);
    for (auto& b : out) {
      b = static_cast<std::byte>(rng_());
    }
    return out;
  }

  Segment valid_frame() {
    // Mostly short payloads, now and then the largest ones.
    const std::size_t n = uniform(0, 9) == 0 ? uniform(256, 512) : uniform(1, 255);
    Segment s{{}, true, random_bytes(n)};
    s.wire = frame(s.payload, n <= 255 && uniform(0, 3) == 0);
    return s;
  }

  Bytes damaged_frame(int kind) {
    Bytes payload = random_bytes(uniform(1, 300));
    Bytes wire = frame(payload);
    const std::size_t header = wire[0] == std::byte{0x02} ? 2 : 3;
    switch (kind) {
      case 4:  // one flipped bit anywhere
        wire[uniform(0, wire.size() - 1)] ^= static_cast<std::byte>(1u << uniform(0, 7));
        break;
      case 5:  // cut short
        wire.resize(uniform(1, wire.size() - 1));
        break;
      case 6:  // wrong CRC or wrong end byte
        wire[uniform(wire.size() - 3, wire.size() - 1)] ^= std::byte{0x5A};
        break;
      case 7: {  // a length above the receiver's limit
        const std::size_t length = uniform(513, 65535);
        wire[0] = std::byte{0x03};
        wire[1] = static_cast<std::byte>(length >> 8);
        wire.insert(wire.begin() + 2, static_cast<std::byte>(length & 0xFF));
        break;
      }
      default:  // a byte lost or doubled inside the payload
        if (uniform(0, 1) == 0) {
          wire.erase(wire.begin() + static_cast<std::ptrdiff_t>(header + uniform(0, payload.size() - 1)));
        } else {
          const auto at = wire.begin() + static_cast<std::ptrdiff_t>(header + uniform(0, payload.size() - 1));
          wire.insert(at, *at);
        }
        break;
    }
    return wire;
  }

  std::mt19937_64 rng_;
};

// Feeds segments one by one, checking the buffer invariant after every byte and matching the
// delivered payloads against the valid frames in order. Between segments, when every valid
// frame so far has arrived, it now and then lets the receive time-out cut the leftovers.
template <class Link>
struct FuzzRun {
  explicit FuzzRun(Link& link) : link(link) {}

  void feed(const std::vector<Segment>& segments) {
    std::size_t valid_fed = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      for (std::byte b : segments[i].wire) {
        link.process_byte(b);
        ASSERT_LE(link.read_pos(), link.write_pos());
        ASSERT_LE(link.write_pos(), link.buffer_size());
      }
      valid_fed += segments[i].valid ? 1 : 0;
      match(segments);
      if (i % 97 == 0 && next_expected_index == valid_fed) {
        for (int tick = 0; tick <= 1000; ++tick) {
          link.rx_timeout_tick();
        }
      }
    }
    // Silence would leave a frame waiting behind a long false header; filler bytes let the
    // decoder judge everything that is pending.
    for (int i = 0; i < 520; ++i) {
      link.process_byte(std::byte{0});
    }
    match(segments);
  }

  void match(const std::vector<Segment>& segments) {
    for (; checked < link.received.size(); ++checked) {
      while (next_segment < segments.size() && !segments[next_segment].valid) {
        ++next_segment;
      }
      if (next_segment < segments.size() && link.received[checked] == segments[next_segment].payload) {
        ++next_segment;
        ++next_expected_index;
      } else {
        ++extra;  // random bytes that happen to form a valid frame
      }
    }
  }

  Link& link;
  std::size_t checked = 0;
  std::size_t next_segment = 0;
  std::size_t next_expected_index = 0;
  std::size_t extra = 0;
};

std::size_t count_valid(const std::vector<Segment>& segments) {
  return static_cast<std::size_t>(std::count_if(segments.begin(), segments.end(), [](const Segment& s) { return s.valid; }));
}

std::size_t total_bytes(const std::vector<Segment>& segments) {
  std::size_t n = 0;
  for (const auto& s : segments) {
    n += s.wire.size();
  }
  return n;
}

TEST(PacketDecoderFuzz, EveryValidFrameInAMillionRandomBytesIsDelivered) {
  const auto segments = StreamMaker(20231117).make(vela_test::fuzz_rounds(1'000'000));
  const std::size_t valid = count_valid(segments);
  ASSERT_GT(valid, 1000u);
  ASSERT_GT(total_bytes(segments), 1'000'000u);

  Recording<HeapBufferHandler> heap_link(518, 512);
  FuzzRun heap_run(heap_link);
  heap_run.feed(segments);
  EXPECT_EQ(heap_run.next_expected_index, valid);
  EXPECT_LE(heap_run.extra, 2u);
  const auto stats = heap_link.get_rx_tx_stats();
  EXPECT_EQ(stats.num_rx_packets, heap_link.received.size());
  EXPECT_GT(stats.invalid_count, 900'000u);
  EXPECT_GT(stats.num_resets_on_timeout, 0u);
  EXPECT_EQ(stats.rx_max_write_pos, 518u);

  // The handler every link uses decodes the same stream the same way.
  RecordingLink buffered_link;
  FuzzRun buffered_run(buffered_link);
  buffered_run.feed(segments);
  EXPECT_EQ(buffered_link.received, heap_link.received);
  const auto buffered_stats = buffered_link.get_rx_tx_stats();
  EXPECT_EQ(buffered_stats.invalid_count, stats.invalid_count);
  EXPECT_EQ(buffered_stats.num_out_of_space, stats.num_out_of_space);
}

TEST(PacketDecoderFuzz, BuffersSmallerThanTheLargestFrameStayInBounds) {
  const auto segments = StreamMaker(77).make(vela_test::fuzz_rounds(200'000));
  for (std::size_t buffer_size : {1u, 5u, 6u, 64u, 300u}) {
    SCOPED_TRACE(buffer_size);
    Recording<HeapBufferHandler> link(buffer_size, 512);
    FuzzRun run(link);
    run.feed(segments);
    EXPECT_GT(link.get_rx_tx_stats().num_out_of_space, 0u);
    for (const auto& payload : link.received) {
      EXPECT_LE(payload.size() + 5, buffer_size);
    }
  }
}

}  // namespace
}  // namespace vela
