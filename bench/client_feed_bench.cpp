// The actuator client's live data at speed: a controller played on a pseudo-terminal streams
// fed states and samples, which the hub's background reader decodes, routes and files in the
// client; and packets that nobody takes, which the transport's capped queues hold. Reports
// packets per second, the host's CPU time per packet (the process's CPU time less the
// streaming thread's), and checks that nothing the client consumes is lost and that no queue
// grows past its cap.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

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

// Each iteration streams `range(0)` fed states and as many samples, interleaved. After the
// run, every state and sample must have been filed in order, the last ones being the last
// sent, and no packet may stay queued or have been dropped.
void BM_FedStatesAndSamples(benchmark::State& state) {
  ClientOnPort port;
  const auto burst = static_cast<std::uint32_t>(state.range(0));
  std::uint32_t sent = 0;
  std::chrono::nanoseconds host_cpu{0};
  for (auto _ : state) {
    const auto process_before = cpu_time(CLOCK_PROCESS_CPUTIME_ID);
    const auto streamer_before = cpu_time(CLOCK_THREAD_CPUTIME_ID);
    for (std::uint32_t i = 0; i < burst; ++i) {
      ++sent;
      vela::feed_state_t fed;
      fed.timestamp = sent;
      port.device.port().send_to_host(vela::testing::state_packet(fed));
      port.device.port().send_to_host(vela::testing::sample_packet(vela::testing::numbered_sample(static_cast<int>(sent))));
    }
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

// Inductance samples, which the client files and leaves queued for whoever reads the plot
// packets: nobody takes them here, so their queue fills to its cap and then drops its oldest.
void BM_UntakenPacketsStayCapped(benchmark::State& state) {
  ClientOnPort port;
  const auto burst = static_cast<unsigned long>(state.range(0));
  unsigned long sent = 0;
  std::size_t longest_queue = 0;
  for (auto _ : state) {
    for (unsigned long i = 0; i < burst; ++i) {
      ++sent;
      port.device.port().send_to_host(vela::testing::cat(vela::testing::bytes({76, static_cast<int>(sent % 32)}),
                                                         vela::testing::f32(1.0F)));
    }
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
