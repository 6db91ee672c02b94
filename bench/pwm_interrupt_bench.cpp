// Wall time of one simulated second of a device's bare PWM and ADC interrupt path: the timer's
// interrupt task, the ADC readings from the motor model and a regular handler that reads the
// three phase currents, with no controller behind them yet. The work runs on the simulation
// thread, so the rates are per wall-clock second.
#include <benchmark/benchmark.h>

#include <chrono>

#include "../tests/cpp/mock/mc_test_device.h"
#include "vela_mc/adc_adapter.h"
#include "vela_mc/hw_adc.h"
#include "vela_mc/hw_timer.h"

namespace {

using namespace std::chrono_literals;

constinit thread_local long interrupts = 0;
constinit thread_local unsigned current_sum = 0;

void read_phase_currents() {
  const vela::ADCAdapter& adc = vela::mock::MCSimulationSeam::get_tls_sim_handle()->get_adc_adapter();
  current_sum += adc.getInjADCCurrent_U() + adc.getInjADCCurrent_V() + adc.getInjADCCurrent_W();
  ++interrupts;
}

void BM_PwmAdcInterruptPathOneSimulatedSecond(benchmark::State& state) {
  const auto frequency = static_cast<float>(state.range(0));
  long total_interrupts = 0;
  for (auto _ : state) {
    long device_interrupts = 0;
    mock_test::TestMcDevice device([&] {
      vela::ADCAdapter& adc = vela::mock::MCSimulationSeam::get_tls_sim_handle()->get_adc_adapter();
      hw::timer::init(units::frequency::hertz_t(frequency), true, false);
      hw::adc::init(adc.groups, false);
      hw::adc::set_adc_interrupt_handlers(read_phase_currents, nullptr);
      hw::timer::start();
      chThdSleepSeconds(1);
      device_interrupts = interrupts;
      benchmark::DoNotOptimize(current_sum);
    });
    device.run();
    total_interrupts += device_interrupts;
  }
  state.SetItemsProcessed(total_interrupts);
  state.counters["interrupts"] =
      benchmark::Counter(static_cast<double>(total_interrupts) / state.iterations());
}
BENCHMARK(BM_PwmAdcInterruptPathOneSimulatedSecond)
    ->Arg(20000)
    ->Arg(30000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
