// Runs a simulated device in slices of simulated time for a benchmark and reports its real-time
// factor (simulated seconds per wall-clock second, the "rtf" counter) and the packets it sent
// to the host's USB queue per simulated second ("packets_per_sim_s").
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

#include "mock/vela/comm_sim_controller.h"

namespace vela::bench {

inline constexpr std::chrono::milliseconds kSimSlice{10};

// Packets queued before the first slice are dropped uncounted.
inline void run_sim_slices(benchmark::State& state, CommSimController& sim) {
  std::uint64_t packets = 0;
  while (sim.num_sent_usb_payloads() > 0) sim.pop_sent_usb_payloads();
  const auto start = sim.simulated_time();
  for (auto _ : state) {
    sim.run(kSimSlice);
    while (sim.num_sent_usb_payloads() > 0) {
      sim.pop_sent_usb_payloads();
      ++packets;
    }
  }
  const double simulated = std::chrono::duration<double>(sim.simulated_time() - start).count();
  state.counters["rtf"] = benchmark::Counter(simulated, benchmark::Counter::kIsRate);
  state.counters["packets_per_sim_s"] = static_cast<double>(packets) / simulated;
}

}  // namespace vela::bench
