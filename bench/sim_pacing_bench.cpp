// Real-time behaviour of the simulation: how long one simulated second takes with pacing on
// (the goal is one second within a few percent), and how soon a simulation waiting for a
// coupled partner goes on once that partner is stopped (the wait's bound is 3 s).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "mock/ChibiOS/ch.h"
#include "mock/simulation_controller.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A 20 kHz interrupt-like fiber: 20,000 steps per simulated second.
void tickEvery50us() {
  for (;;) chThdSleepMicroseconds(50);
}

void BM_PacedSimulatedSecond(benchmark::State& state) {
  double worst_deviation = 0.0;  // |real seconds - 1| of the worst simulated second
  for (auto _ : state) {
    vela::SimulationController sim(tickEvery50us, "paced");
    sim.set_track_real_time(true);
    sim.start();
    const auto begin = Clock::now();
    sim.run(std::chrono::microseconds{1s});
    const std::chrono::duration<double> wall = Clock::now() - begin;
    state.SetIterationTime(wall.count());
    worst_deviation = std::max(worst_deviation, std::abs(wall.count() - 1.0));
    sim.stop();
  }
  state.counters["worst_deviation_percent"] = worst_deviation * 100.0;
}
BENCHMARK(BM_PacedSimulatedSecond)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_PartnerStopWakesTheWaiter(benchmark::State& state) {
  for (auto _ : state) {
    vela::SimulationController waiter(tickEvery50us, "waiter");
    vela::SimulationController partner(tickEvery50us, "partner");
    waiter.sync_with_sim(partner);
    partner.start();  // held at zero: the waiter's second step waits for it
    std::thread run([&waiter] { waiter.run(std::chrono::microseconds{200}); });
    while (partner.get_clock().waiting_threads() == 0) std::this_thread::yield();
    const auto begin = Clock::now();
    partner.stop();
    run.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    waiter.stop();
  }
}
BENCHMARK(BM_PartnerStopWakesTheWaiter)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
