// The actuator client's live data at speed: a controller played on a pseudo-terminal streams
// fed states and samples, which the hub's background reader decodes, routes and files in the
// client; and packets that nobody takes, which the transport's capped queues hold. Reports
// packets per second, the host's CPU time per packet (the process's CPU time less the
// streaming thread's), and checks that nothing the client consumes is lost and that no queue
// grows past its cap. Beside it, in the same run, the bare reference: the same bytes through
// the same kind of terminal, read and decoded by a thread that only counts the packets.
#include <benchmark/benchmark.h>

#include <time.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../tests/cpp/vela_client/live_data_packets.h"
#include "vela/vela_client.h"

namespace {

using vela::VelaClient;
using vela::VelaSerialHub;
using vela::testing::FakeNode;
using vela::testing::FakeVela;
using vela::testing::Packet;

std::chrono::nanoseconds cpu_time(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

unsigned long count_of(const std::unordered_map<int, unsigned long>& counts, int reply_id) {
  const auto entry = counts.find(reply_id);
  return entry == counts.end() ? 0 : entry->second;
}

unsigned long total_of(const std::unordered_map<int, unsigned long>& counts) {
  unsigned long total = 0;
  for (const auto& [id, count] : counts) {
    total += count;
  }
  return total;
}

// Waits (in real time: this is a benchmark) until the hub has counted `count` packets of the
// id, and the reader has finished the pass that counted the last.
void await_received(VelaSerialHub& hub, int reply_id, unsigned long count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (count_of(hub.received_stats(), reply_id) < count) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("packets were lost on the way to the hub");
    }
    std::this_thread::yield();
  }
  hub.wait_background_thread(1);
}

// A connected client on a controller on its own pseudo-terminal, on the wall clock.
struct ClientOnPort {
  ClientOnPort() {
    if (!client->connect()) {
      throw std::runtime_error("the client did not connect");
    }
  }
  ~ClientOnPort() { hub->disconnect(true); }

  FakeVela device{FakeNode(4)};
  std::shared_ptr<VelaSerialHub> hub = std::make_shared<VelaSerialHub>(device.port_name());
  std::shared_ptr<VelaClient> client = std::make_shared<VelaClient>(hub, 4);
};

// The fed state of the given number, as the client's default mask sends it.
Packet fed_state(std::uint32_t number) {
  vela::feed_state_t fed;
  fed.timestamp = number;
  return vela::testing::state_packet(fed);
}

// Each iteration streams `range(0)` fed states and as many samples, interleaved, in one
// burst. After the run, every state and sample must have been filed in order, the last ones
// being the last sent, and no packet may stay queued or have been dropped.
void BM_FedStatesAndSamples(benchmark::State& state) {
  ClientOnPort port;
  const auto burst = static_cast<std::uint32_t>(state.range(0));
  std::uint32_t sent = 0;
  std::chrono::nanoseconds host_cpu{0};
  std::vector<Packet> burst_packets;
  for (auto _ : state) {
    const auto process_before = cpu_time(CLOCK_PROCESS_CPUTIME_ID);
    const auto streamer_before = cpu_time(CLOCK_THREAD_CPUTIME_ID);
    burst_packets.clear();
    for (std::uint32_t i = 0; i < burst; ++i) {
      ++sent;
      burst_packets.push_back(fed_state(sent));
      burst_packets.push_back(vela::testing::sample_packet(vela::testing::numbered_sample(static_cast<int>(sent))));
    }
    port.device.port().send_burst_to_host(burst_packets);
    await_received(*port.hub, vela::VelaPacketID_wrapper_t::GetState, sent);
    await_received(*port.hub, vela::VelaPacketID_wrapper_t::CollectSamples, sent);
    host_cpu += (cpu_time(CLOCK_PROCESS_CPUTIME_ID) - process_before) - (cpu_time(CLOCK_THREAD_CPUTIME_ID) - streamer_before);
  }

  const auto states = port.client->collected_states();
  const auto samples = port.client->collected_samples();
  bool ordered = states.size() == std::min<std::size_t>(sent, states.capacity()) &&
                 samples.size() == std::min<std::size_t>(sent, samples.capacity());
  for (std::size_t i = 0; ordered && i < states.size(); ++i) {
    ordered = states[i].state.timestamp == sent - states.size() + 1 + i;
  }
  for (std::size_t i = 0; ordered && i < samples.size(); ++i) {
    ordered = samples[i].phase_current_U.value() == static_cast<float>(sent - samples.size() + 1 + i);
  }
  if (!ordered) {
    state.SkipWithError("a state or sample the client consumes was lost or misplaced");
  }
  if (port.hub->received_queues_size() != 0 || total_of(port.hub->dropped_stats()) != 0) {
    state.SkipWithError("packets the client consumes were queued or dropped");
  }
  const double packets = 2.0 * sent;
  state.SetItemsProcessed(static_cast<std::int64_t>(packets));
  state.counters["packets_per_s"] = benchmark::Counter(packets, benchmark::Counter::kIsRate);
  state.counters["host_cpu_ns_per_packet"] = static_cast<double>(host_cpu.count()) / packets;
}
BENCHMARK(BM_FedStatesAndSamples)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Frames payloads into one byte stream, as the device's link does.
class StreamFramer : public vela::BufferedPacketHandler<512> {
 public:
  void send_impl(const std::byte* data, std::size_t size) override { stream.insert(stream.end(), data, data + size); }
  std::vector<std::byte> stream;
};

// Counts the packets it decodes, and nothing else.
class CountingDecoder : public vela::BufferedPacketHandler<512> {
 public:
  void process_impl(const std::byte*, std::size_t) override { count.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<std::uint64_t> count{0};
};

// The bare reference of BM_FedStatesAndSamples: the same bursts through a pseudo-terminal,
// written at once on one side, read with blocking polls and decoded on a thread of the other
// side that only counts the packets (no routing, queues or client).
void BM_BarePtyStream(benchmark::State& state) {
  vela::testing::PseudoTerminal terminal;
  CountingDecoder decoder;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<std::byte> chunk(4096);
    pollfd ready{terminal.slave(), POLLIN, 0};
    while (!stop.load()) {
      if (::poll(&ready, 1, 20) != 1 || (ready.revents & POLLIN) == 0) {
        continue;
      }
      const ssize_t n = ::read(terminal.slave(), chunk.data(), chunk.size());
      if (n > 0) {
        decoder.process_bytes(std::span(chunk).first(static_cast<std::size_t>(n)));
      }
    }
  });
  const auto burst = static_cast<std::uint32_t>(state.range(0));
  std::uint32_t sent = 0;
  StreamFramer framer;
  for (auto _ : state) {
    framer.stream.clear();
    for (std::uint32_t i = 0; i < burst; ++i) {
      ++sent;
      const Packet fed = fed_state(sent);
      const Packet sample = vela::testing::sample_packet(vela::testing::numbered_sample(static_cast<int>(sent)));
      framer.send_packet(fed.data(), fed.size());
      framer.send_packet(sample.data(), sample.size());
    }
    terminal.write_to_port(framer.stream);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (decoder.count.load(std::memory_order_relaxed) < 2ULL * sent) {
      if (std::chrono::steady_clock::now() > deadline) {
        state.SkipWithError("packets were lost in the terminal");
        break;
      }
      std::this_thread::yield();
    }
  }
  stop.store(true);
  reader.join();
  const double packets = 2.0 * sent;
  state.SetItemsProcessed(static_cast<std::int64_t>(packets));
  state.counters["packets_per_s"] = benchmark::Counter(packets, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BarePtyStream)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

// Inductance samples, which the client files and leaves queued for whoever reads the plot
// packets: nobody takes them here, so their queue fills to its cap and then drops its oldest.
void BM_UntakenPacketsStayCapped(benchmark::State& state) {
  ClientOnPort port;
  const auto burst = static_cast<unsigned long>(state.range(0));
  unsigned long sent = 0;
  std::size_t longest_queue = 0;
  std::vector<Packet> packets;
  for (auto _ : state) {
    packets.clear();
    for (unsigned long i = 0; i < burst; ++i) {
      ++sent;
      packets.push_back(vela::testing::cat(vela::testing::bytes({76, static_cast<int>(sent % 32)}), vela::testing::f32(1.0F)));
    }
    port.device.port().send_burst_to_host(packets);
    await_received(*port.hub, vela::VelaPacketID_wrapper_t::PlotData, sent);
    longest_queue = std::max(longest_queue, port.hub->received_queues_size());
  }
  const std::size_t cap = port.hub->get_max_queued_packets();
  const unsigned long dropped = total_of(port.hub->dropped_stats());
  if (longest_queue > cap || dropped + std::min<unsigned long>(sent, cap) != sent ||
      port.client->get_hfi_samples().size() != std::min<std::size_t>(sent, VelaClient::default_hfi_sample_capacity)) {
    state.SkipWithError("the untaken packets were not capped, or drops were miscounted");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  state.counters["packets_per_s"] = benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
  state.counters["longest_queue"] = static_cast<double>(longest_queue);
  state.counters["dropped"] = static_cast<double>(dropped);
}
BENCHMARK(BM_UntakenPacketsStayCapped)->Arg(5000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
