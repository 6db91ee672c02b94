// Random streams through the decoder in runs and byte by byte side by side: frames of every
// length (over the limit too), refused payloads, junk, false headers and cut frames, then
// random edits; buffers and payload limits of random sizes; random cuts, time-out ticks and
// resets between runs. After every run both must have delivered the same payloads, raised
// the same first refusal, and hold the same counters and receive state.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "recording_link.h"
#include "test_support/fuzz.h"

namespace vela {
namespace {

using testing::Bytes;
using testing::frame;
using testing::HeapBufferHandler;
using testing::Recording;
using vela_test::FuzzRng;

constexpr std::byte kRefused{0xEE};

// Refuses every payload that starts with 0xEE, naming its length and its second byte.
class RefusingLink : public Recording<HeapBufferHandler> {
 public:
  using Recording::Recording;

  void process_impl(const std::byte* data, std::size_t size) override {
    if (data[0] == kRefused) {
      throw std::runtime_error("refused " + std::to_string(size) + "/" +
                               std::to_string(size > 1 ? std::to_integer<int>(data[1]) : -1));
    }
    Recording::process_impl(data, size);
  }
};

// A byte that is often a start or end byte, so that false headers are frequent.
std::byte framing_heavy_byte(FuzzRng& rng) { return rng.one_in(3) ? std::byte(rng.uniform(2, 3)) : rng.byte(); }

// Mostly short, now and then long or at the edges of the one-byte length and of the limit.
Bytes random_payload(FuzzRng& rng, std::size_t max_payload) {
  const std::size_t edges[] = {255, 256, max_payload - 1, max_payload, max_payload + 1};
  const std::size_t size = rng.one_in(8)    ? rng.uniform(256, 600)
                           : rng.one_in(10) ? rng.pick(std::span<const std::size_t>(edges))
                                            : rng.uniform(0, 40);
  Bytes payload = rng.bytes(size);
  if (!payload.empty() && rng.one_in(5)) {
    payload[0] = kRefused;
  }
  return payload;
}

Bytes make_stream(FuzzRng& rng, std::size_t max_payload) {
  Bytes stream;
  const std::size_t pieces = rng.uniform(1, 8);
  for (std::size_t i = 0; i < pieces; ++i) {
    Bytes piece;
    switch (rng.uniform(0, 4)) {
      case 0:
      case 1: {
        const Bytes payload = random_payload(rng, max_payload);
        piece = frame(payload, payload.size() <= 255 && rng.one_in(4));
        break;
      }
      case 2:
        piece.resize(rng.uniform(0, 64));
        for (std::byte& b : piece) {
          b = framing_heavy_byte(rng);
        }
        break;
      case 3:  // a header with any length
        piece = {std::byte(rng.uniform(2, 3)), rng.byte(), rng.byte()};
        break;
      default:  // a frame cut short
        piece = frame(random_payload(rng, max_payload));
        piece.resize(rng.uniform(1, piece.size() - 1));
        break;
    }
    stream.insert(stream.end(), piece.begin(), piece.end());
  }
  if (rng.one_in(2)) {
    vela_test::mutate_bytes(stream, rng, 6);
  }
  return stream;
}

// The text of the first refusal among the bytes given one at a time (each refusal ends only
// its own byte's call, as for a caller that reads byte by byte); empty when none.
std::string feed_bytewise(RefusingLink& link, std::span<const std::byte> run) {
  std::string first;
  for (const std::byte b : run) {
    try {
      link.process_byte(b);
    } catch (const std::runtime_error& error) {
      if (first.empty()) {
        first = error.what();
      }
    }
  }
  return first;
}

std::string feed_run(RefusingLink& link, std::span<const std::byte> run) {
  try {
    link.process_bytes(run);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return {};
}

// One stream through a fresh pair of links; the first difference found, or success.
::testing::AssertionResult decode_alike(FuzzRng& rng) {
  const std::size_t buffer_size = rng.one_in(3) ? rng.uniform(1, 600) : 518;
  const std::size_t max_payload = rng.one_in(4) ? rng.uniform(1, 600) : 512;
  const Bytes stream = make_stream(rng, max_payload);
  RefusingLink bytewise(buffer_size, max_payload);
  RefusingLink runs(buffer_size, max_payload);
  const std::size_t longest_run = rng.one_in(2) ? 16 : stream.size() + 1;
  for (std::size_t at = 0; at < stream.size();) {
    const std::span<const std::byte> run(stream.data() + at, std::min(stream.size() - at, rng.uniform(1, longest_run)));
    at += run.size();
    const std::string refused_bytewise = feed_bytewise(bytewise, run);
    const std::string refused_in_run = feed_run(runs, run);
    const auto where = [&] {
      return " after byte " + std::to_string(at) + " of " + testing::hex(stream) + " (buffer " +
             std::to_string(buffer_size) + ", limit " + std::to_string(max_payload) + ")";
    };
    if (refused_bytewise != refused_in_run) {
      return ::testing::AssertionFailure() << "refusals \"" << refused_bytewise << "\" vs \"" << refused_in_run << '"'
                                           << where();
    }
    if (const std::string difference = testing::receive_state_difference(bytewise, runs); !difference.empty()) {
      return ::testing::AssertionFailure() << difference << where();
    }
    if (bytewise.received != runs.received) {
      return ::testing::AssertionFailure() << "different payloads" << where();
    }
    if (rng.one_in(8)) {
      for (std::size_t tick = rng.uniform(0, 1100); tick > 0; --tick) {
        bytewise.rx_timeout_tick();
        runs.rx_timeout_tick();
      }
    }
    if (rng.one_in(50)) {
      bytewise.clear_rx_buffer();
      runs.clear_rx_buffer();
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(PacketDecoderSpanFuzz, RunsDecodeAsByteByByte) {
  FuzzRng rng(20261213);
  const std::size_t rounds = vela_test::fuzz_rounds(3000);
  for (std::size_t round = 0; round < rounds; ++round) {
    ASSERT_TRUE(decode_alike(rng)) << "round " << round;
  }
}

}  // namespace
}  // namespace vela
