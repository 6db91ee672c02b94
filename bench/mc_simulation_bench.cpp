// Real-time factor of one simulated motor controller (simulated seconds per wall-clock second,
// the "rtf" counter): idling with its USB state feed on at 100 Hz, and streaming the state
// sampler's CollectSamples packets over USB at every control interrupt, next to the same device
// idling with nothing to send.
#include <benchmark/benchmark.h>

#include <vector>

#include "mock/vela_mc/mc_simulation.h"
#include "sim_real_time_factor.h"
#include "vela_mc/state_sampler.h"
#include "vela_mc/vela_mc.h"

namespace {

vela::vela_mc_conf_t configuration(float feed_hz) {
  vela::vela_mc_conf_t conf = vela::get_default_configuration(vela::VelaModel_wrapper_t::VELA_K_110, "bench");
  conf.state_feed_freq = units::frequency::hertz_t(feed_hz);
  return conf;
}

// Started with USB plugged, and spoken to once over USB so its packets go there.
void boot(vela::MCSimulation& sim) {
  sim.get_reply_sender().print_log_texts = false;
  sim.run_until_init_done();
  sim.plug_usb();
  const std::vector<std::byte> heartbeat{std::byte{238}};
  sim.send_to_vela_USB(heartbeat, true);
}

// Reference: the device idling with no feed and nothing to send.
void BM_McSimulationIdleQuiet(benchmark::State& state) {
  vela::MCSimulation sim("bench", vela::get_defaults(vela::VelaModel_wrapper_t::VELA_K_110), configuration(0.0f));
  boot(sim);
  vela::bench::run_sim_slices(state, sim);
}
BENCHMARK(BM_McSimulationIdleQuiet)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_McSimulationIdleStateFeed(benchmark::State& state) {
  vela::MCSimulation sim("bench", vela::get_defaults(vela::VelaModel_wrapper_t::VELA_K_110), configuration(100.0f));
  boot(sim);
  vela::bench::run_sim_slices(state, sim);
}
BENCHMARK(BM_McSimulationIdleStateFeed)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_McSimulationStreamingSamples(benchmark::State& state) {
  vela::MCSimulation sim("bench", vela::get_defaults(vela::VelaModel_wrapper_t::VELA_K_110), configuration(100.0f));
  boot(sim);
  sim.run_custom_task("stream", [] {
    vela::vela_mc.stateSampler().start_sampling(vela::SamplingMode_wrapper_t::Immediate, -1, 1,
                                                vela::SampleSendMode_wrapper_t::ASAP, false);
  }, true, true);
  vela::bench::run_sim_slices(state, sim);
}
BENCHMARK(BM_McSimulationStreamingSamples)->Unit(benchmark::kMillisecond)->UseRealTime();

// The simulation's own recorder (states, faults, phase currents) at every PWM interrupt.
void BM_McSimulationRecordingStates(benchmark::State& state) {
  vela::MCSimulation sim("bench", vela::get_defaults(vela::VelaModel_wrapper_t::VELA_K_110), configuration(100.0f));
  boot(sim);
  sim.start_sampling(0);
  vela::bench::run_sim_slices(state, sim);
}
BENCHMARK(BM_McSimulationRecordingStates)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
