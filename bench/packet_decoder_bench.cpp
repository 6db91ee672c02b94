// Throughput of the packet decoder, in bytes per second, for clean streams of one payload
// size and for a stream with damaged frames and stray bytes, fed in runs and byte by byte,
// next to the CRC alone over the same bytes; also proves that decoding
// allocates nothing (the "allocs_per_packet" counter, from the counting operator new of
// vela_allocation_counter).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <span>
#include <vector>

#include "test_support/allocation_counter.h"
#include "vela_comm/crc16.h"
#include "vela_comm/packet_handler.h"

namespace {

class CountingLink : public vela::BufferedPacketHandler<512> {
 public:
  void process_impl(const std::byte* data, std::size_t size) override {
    benchmark::DoNotOptimize(data);
    received_bytes += size;
  }
  std::size_t received_bytes = 0;
};

void append_frame(std::vector<std::byte>& stream, const std::vector<std::byte>& payload) {
  // The sending side of a handler writes the frame; collect it.
  struct Collector : vela::BufferedPacketHandler<512> {
    explicit Collector(std::vector<std::byte>& out) : out(out) {}
    void send_impl(const std::byte* data, std::size_t size) override { out.insert(out.end(), data, data + size); }
    std::vector<std::byte>& out;
  } collector(stream);
  collector.send_packet(payload.data(), payload.size());
}

// About 1 MiB of frames with payloads of `payload_size` bytes; with `noisy`, every other
// frame is damaged and stray bytes sit between frames.
std::vector<std::byte> make_stream(std::size_t payload_size, bool noisy) {
  std::mt19937 rng(1);
  std::vector<std::byte> stream;
  std::vector<std::byte> payload(payload_size);
  while (stream.size() < (1u << 20)) {
    for (auto& b : payload) {
      b = static_cast<std::byte>(rng());
    }
    const std::size_t start = stream.size();
    append_frame(stream, payload);
    if (noisy) {
      if (rng() % 2 == 0) {
        stream[start + 1 + rng() % (stream.size() - start - 1)] ^= std::byte{0x10};
      }
      for (std::uint32_t i = rng() % 8; i > 0; --i) {
        stream.push_back(static_cast<std::byte>(rng()));
      }
    }
  }
  return stream;
}

// How the bytes reach the decoder: one call per byte, or runs of up to 4096 bytes as the
// transport's reader hands over what one read returned.
enum class Feed { Bytewise, Runs };
constexpr std::size_t kRun = 4096;

void decode(benchmark::State& state, bool noisy, Feed feed) {
  const auto stream = make_stream(static_cast<std::size_t>(state.range(0)), noisy);
  CountingLink link;
  const std::size_t allocations_before = vela_test::allocation_count();
  for (auto _ : state) {
    if (feed == Feed::Bytewise) {
      for (std::byte b : stream) {
        link.process_byte(b);
      }
    } else {
      const std::span<const std::byte> all(stream);
      for (std::size_t at = 0; at < all.size(); at += kRun) {
        link.process_bytes(all.subspan(at, std::min(kRun, all.size() - at)));
      }
    }
  }
  const std::size_t allocations = vela_test::allocation_count() - allocations_before;
  const auto packets = link.get_rx_tx_stats().num_rx_packets;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
  state.counters["allocs_per_packet"] = packets == 0 ? 0.0 : static_cast<double>(allocations) / static_cast<double>(packets);
  if (allocations != 0) {
    state.SkipWithError("decoding allocated memory");
  }
}

void BM_DecodeCleanStream(benchmark::State& state) { decode(state, false, Feed::Runs); }
void BM_DecodeNoisyStream(benchmark::State& state) { decode(state, true, Feed::Runs); }
void BM_DecodeCleanStreamBytewise(benchmark::State& state) { decode(state, false, Feed::Bytewise); }
void BM_DecodeNoisyStreamBytewise(benchmark::State& state) { decode(state, true, Feed::Bytewise); }

// The reference: the CRC alone over the same bytes, in one pass. The decoder checks the CRC
// of every payload and does little else, so this bounds what it can reach.
void BM_Crc16SameBytes(benchmark::State& state) {
  const auto stream = make_stream(static_cast<std::size_t>(state.range(0)), false);
  for (auto _ : state) {
    benchmark::DoNotOptimize(vela::crc16(stream.data(), stream.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}

BENCHMARK(BM_Crc16SameBytes)->Arg(64)->Arg(255)->Arg(512);
BENCHMARK(BM_DecodeCleanStream)->Arg(1)->Arg(16)->Arg(64)->Arg(255)->Arg(512);
BENCHMARK(BM_DecodeCleanStreamBytewise)->Arg(16)->Arg(64)->Arg(255)->Arg(512);
BENCHMARK(BM_DecodeNoisyStream)->Arg(16)->Arg(255)->Arg(512);
BENCHMARK(BM_DecodeNoisyStreamBytewise)->Arg(16)->Arg(255)->Arg(512);

}  // namespace

BENCHMARK_MAIN();
