// Latency and throughput of the asynchronous packet transport over the in-memory loopback
// link of its tests, on the wall clock: request/reply round trips (p50 and p99 in
// microseconds), packets read and routed by the background reader, and packets sent.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "../tests/cpp/vela_comm/loopback_transport.h"

namespace {

using vela::testing::Bytes;
using vela::testing::LoopbackTransport;
using milliseconds = vela::AsyncPacketHandler::milliseconds;

Bytes payload_of(std::size_t size, int id) {
  Bytes payload(size, std::byte{0x5A});
  payload[0] = static_cast<std::byte>(id);
  return payload;
}

// The value below which the given fraction of the sorted samples lie.
double percentile(const std::vector<double>& sorted, double fraction) {
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1));
  return sorted[index];
}

// The far end answers each request at once, as a device on a fast link would; the reply
// waits in the link until the background reader's next read.
void BM_RoundTrip(benchmark::State& state) {
  LoopbackTransport link;
  link.keep_written(false);
  link.set_responder([](const Bytes& request, LoopbackTransport& far_end) { far_end.push_packet(request); });
  link.connect();
  const Bytes request = payload_of(static_cast<std::size_t>(state.range(0)), 40);
  std::vector<double> latencies_us;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const Bytes reply = link.send_bytes_wait_reply(request, milliseconds(500));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(reply.data());
    latencies_us.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  state.counters["p50_us"] = percentile(latencies_us, 0.50);
  state.counters["p99_us"] = percentile(latencies_us, 0.99);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTrip)->Arg(2)->Arg(64)->Arg(250)->UseRealTime()->MinTime(2.0);

// Packets that arrive in bursts of 1000 are read, decoded and handed to the receive
// callback on the background thread.
void BM_ReceiveThroughput(benchmark::State& state) {
  constexpr int kBurst = 1000;
  std::atomic<int> received{0};
  LoopbackTransport link([&received](std::span<const std::byte>) {
    received.fetch_add(1, std::memory_order_relaxed);
    return true;
  });
  link.connect();
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  Bytes burst;
  for (int i = 0; i < kBurst; ++i) {
    const Bytes frame = vela::testing::frame(payload_of(size, 41));
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  for (auto _ : state) {
    received = 0;
    link.push_bytes(burst);
    while (received.load(std::memory_order_relaxed) < kBurst) {
      std::this_thread::yield();
    }
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  state.SetBytesProcessed(state.iterations() * kBurst * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_ReceiveThroughput)->Arg(2)->Arg(64)->Arg(250)->UseRealTime();

// Messages sent without a reply: registration, counting, framing and the write (the
// loopback's far end decodes each frame again).
void BM_SendThroughput(benchmark::State& state) {
  LoopbackTransport link;
  link.keep_written(false);
  link.connect();
  const Bytes message = payload_of(static_cast<std::size_t>(state.range(0)), 42);
  for (auto _ : state) {
    benchmark::DoNotOptimize(link.send_bytes(message));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SendThroughput)->Arg(2)->Arg(64)->Arg(250);

}  // namespace

BENCHMARK_MAIN();
