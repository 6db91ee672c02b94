// Writing and reading the byte form of the simulation start state (112 bytes, three nested
// records), whole and under a member mask; the "allocs_per_call" counter, from a counting
// operator new, shows that neither direction allocates.
#include <benchmark/benchmark.h>

#include <array>

#include "app_utils/reflexio.h"
#include "test_support/allocation_counter.h"
#include "vela_mc/simulation_records.h"

namespace {

using record_t = vela::initial_sim_state_t;

// Leaves out the environment: 80 of the 112 bytes remain.
const reflexio::mask_t<record_t> environment_left_out = ~record_t::make_vars_mask(&record_t::environment);

// Shared tail of the three benchmarks. The allocation count covers the whole timed loop, and
// kAvgIterations divides it by the iterations, so 2000 allocations in 1000 iterations show as 2
// per call.
void report(benchmark::State& state, std::size_t allocations, std::size_t bytes_per_call) {
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  // Zero means that the benchmark moves no bytes, so no throughput is reported.
  if (bytes_per_call != 0) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_per_call));
  }
}

void BM_ToBytes(benchmark::State& state) {
  const bool masked = state.range(0) != 0;
  const reflexio::mask_t<record_t> mask = masked ? environment_left_out : reflexio::mask_t<record_t>{};
  record_t record;
  // Sized for the whole record; the masked run fills only the first 80 bytes.
  std::array<std::byte, 112> buffer{};
  std::size_t written = 0;
  const std::size_t before = vela_test::allocation_count();
  for (auto _ : state) {
    // Handing out the address makes the compiler assume the record may have changed, so the
    // encoding cannot be hoisted out of the loop.
    benchmark::DoNotOptimize(&record);
    written = reflexio::to_bytes(record, buffer, mask);
    benchmark::DoNotOptimize(buffer.data());
  }
  // Record type and mask stay fixed during the loop, so the size from the last call stands for
  // each of them.
  report(state, vela_test::allocation_count() - before, written);
}
BENCHMARK(BM_ToBytes)->ArgName("masked")->Arg(0)->Arg(1);

void BM_FromBytes(benchmark::State& state) {
  const bool masked = state.range(0) != 0;
  const reflexio::mask_t<record_t> mask = masked ? environment_left_out : reflexio::mask_t<record_t>{};
  record_t record;
  std::array<std::byte, 112> buffer{};
  // Encoded once before the allocation count is taken, so only decoding is measured.
  const std::size_t size = reflexio::to_bytes(record_t{}, buffer, mask);
  std::size_t read = 0;
  const std::size_t before = vela_test::allocation_count();
  for (auto _ : state) {
    benchmark::DoNotOptimize(buffer.data());
    // The span ends where the encoded bytes do, 80 under the mask, and decoding takes the same
    // mask that wrote them.
    read = reflexio::from_bytes(std::span(buffer).first(size), record, mask);
    benchmark::DoNotOptimize(&record);
  }
  report(state, vela_test::allocation_count() - before, read);
}
BENCHMARK(BM_FromBytes)->ArgName("masked")->Arg(0)->Arg(1);

void BM_SerialSize(benchmark::State& state) {
  std::size_t size = 0;
  const std::size_t before = vela_test::allocation_count();
  for (auto _ : state) {
    size = reflexio::serial_size<record_t>(environment_left_out);
    benchmark::DoNotOptimize(size);
  }
  report(state, vela_test::allocation_count() - before, 0);
}
BENCHMARK(BM_SerialSize);

}  // namespace

BENCHMARK_MAIN();
