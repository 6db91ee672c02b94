// Simulation steps per second of wall time: one firmware fiber sleeping 1 us in a loop, so
// every step is one fiber wake-up. Through the simulation controller (the real step with its
// pause conditions, task and coupling tests, sample and world hooks) and, as the floor, through
// a bare replay clock on the same thread context. The target is 2 million steps per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <thread>

#include "mock/ChibiOS/ch.h"
#include "mock/simulation_controller.h"
#include "mock/thread_sim.h"

namespace {

constexpr std::uint64_t kStepsPerRun = 200000;

void sleepOneMicrosecondForever() {
  for (;;) chThdSleepMicroseconds(1);
}

void BM_ControllerStep(benchmark::State& state) {
  vela::SimulationController sim(sleepOneMicrosecondForever, "bench");
  sim.run(std::uint64_t{1});  // thread start-up outside the measurement
  for (auto _ : state) sim.run(kStepsPerRun);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kStepsPerRun));
  state.counters["steps_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kStepsPerRun), benchmark::Counter::kIsRate);
  sim.stop();
}
BENCHMARK(BM_ControllerStep)->Unit(benchmark::kMillisecond)->UseRealTime();

// Moves to every wake-up time and ends the run after a number of steps.
class CountingClock : public marl::ReplayController {
 public:
  marl::TimePoint time_now() const override { return now_; }
  bool replay_step(marl::TimePoint next) override {
    now_ = next;
    return ++steps_ < limit_;
  }
  void reset(std::uint64_t limit) {
    steps_ = 0;
    limit_ = limit;
  }

 private:
  marl::TimePoint now_{};
  std::uint64_t steps_ = 0;
  std::uint64_t limit_ = 0;
};

void BM_BareContextStep(benchmark::State& state) {
  CountingClock clock;
  for (auto _ : state) {
    state.PauseTiming();
    clock.reset(kStepsPerRun);
    state.ResumeTiming();
    std::thread simulation([&clock] {
      mock::threads::ThreadSimulationContext context(&clock);
      context.bind();
      context.run(sleepOneMicrosecondForever, [] {});
    });
    simulation.join();
  }
  state.counters["steps_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kStepsPerRun), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareContextStep)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
