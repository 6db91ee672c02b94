// Cost of the state sampler: its share of every control interrupt (trigger check and one
// stored sample) next to the bare store of a ready slot into a ring, and the trace thread's
// work per sent sample (decoding a slot into its CollectSamples packet).
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <limits>
#include <memory>

#include "vela_mc/adc_adapter.h"
#include "vela_mc/foc_controller.h"
#include "vela_mc/state_sampler.h"

namespace {

using Mode = vela::SamplingMode_wrapper_t;
using Send = vela::SampleSendMode_wrapper_t;

// A stream without end that nobody sends: every interrupt stores a sample.
void BM_SamplerInterrupt(benchmark::State& state) {
  vela::ADCAdapter adc;
  vela::foc_controller_t controller;
  auto sampler = std::make_unique<vela::StateSampler>(adc);
  sampler->start_sampling(Mode::Immediate, std::numeric_limits<int>::min(), 1, Send::NoSend,
                          false);
  float amperes = 0.0f;
  for (auto _ : state) {
    amperes += 0.01f;
    controller.phase_currents[0] = units::current::ampere_t(amperes);
    if (sampler->update_sampling_status(true, false, false)) {
      sampler->store_sample(units::frequency::hertz_t(20000.0f), controller,
                            units::current::ampere_t(amperes), units::angle::degree_t(amperes));
    }
    benchmark::DoNotOptimize(sampler->state().write_index);
  }
}
BENCHMARK(BM_SamplerInterrupt);

// Reference: writing an already coded slot into a ring of the same size.
void BM_RingSlotStoreReference(benchmark::State& state) {
  auto ring = std::make_unique<std::array<vela::sample_slot_t, vela::StateSampler::kRingSize>>();
  vela::sample_slot_t slot;
  std::size_t index = 0;
  for (auto _ : state) {
    ++slot.current_u;
    (*ring)[index] = slot;
    index = index + 1 == ring->size() ? 0 : index + 1;
    benchmark::DoNotOptimize(ring->data());
  }
}
BENCHMARK(BM_RingSlotStoreReference);

void BM_SamplePacket(benchmark::State& state) {
  vela::ADCAdapter adc;
  auto sampler = std::make_unique<vela::StateSampler>(adc);
  std::size_t index = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sampler->sample_packet(index++));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(vela::StateSampler::kPacketSize));
}
BENCHMARK(BM_SamplePacket);

}  // namespace

BENCHMARK_MAIN();
