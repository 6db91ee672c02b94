// Wall time of one simulated second of closed-loop current control: the controller with its
// PWM timer, ADC and encoder mocks and the VELA_K_110 motor physics at the default 30 kHz, as
// a real-time factor (simulated seconds per wall second; target 20 or more). Beside it the
// bare motor physics over the same 30,000 PWM intervals.
#include <benchmark/benchmark.h>

#include <chrono>

#include "test_support/foc_test_device.h"

namespace {

using namespace std::chrono_literals;

void BM_ClosedLoopCurrentControlOneSecond(benchmark::State& state) {
  double simulated_seconds = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    foc_test::FocTestDevice device;
    device.run_for(40ms);
    device.command([&] {
      device.controller().set_current(units::current::ampere_t(1.0f),
                                      units::current::ampere_t(0.0f));
    });
    state.ResumeTiming();
    device.run_for(1s);
    simulated_seconds += 1.0;
    state.PauseTiming();
    benchmark::DoNotOptimize(device.controller().iq.value());
    device.stop();
    state.ResumeTiming();
  }
  state.counters["real_time_factor"] =
      benchmark::Counter(simulated_seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ClosedLoopCurrentControlOneSecond)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: the motor physics alone over one second of PWM intervals, the bridge holding
// zero voltage (the rotor stays at rest, so no step needs sub-steps).
void BM_MotorPhysicsOnlyOneSecond(benchmark::State& state) {
  vela::motor_model_t model;
  model.init(vela::get_defaults(vela::VelaModel_wrapper_t::VELA_K_110), vela::initial_state_t{},
             vela::env_state_t{});
  model.duty = {0.5f, 0.5f, 0.5f};
  model.bridge_enable = {1.0f, 1.0f, 1.0f};
  double simulated_seconds = 0.0;
  const units::time::microsecond_t interval(1e6f / 30000.0f);
  for (auto _ : state) {
    for (int k = 0; k < 30000; ++k) model.run_motor_simulation(interval, (k & 1) != 0);
    simulated_seconds += 1.0;
    // Read out by value: handed over as one the barrier may rewrite, the live model came back
    // from it corrupted under GCC 12 at -O2 (a current of 1e31 A), and diverged in the next step.
    benchmark::DoNotOptimize(model.iq.value());
  }
  state.counters["real_time_factor"] =
      benchmark::Counter(simulated_seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MotorPhysicsOnlyOneSecond)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
