// Writing and reading the byte form of the simulation start state (112 bytes, three nested
// records), whole and under a member mask; the "allocs_per_call" counter, from a counting
// operator new, shows that neither direction allocates.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>

#include "app_utils/reflexio.h"
#include "vela_mc/simulation_records.h"

namespace {
std::atomic<std::size_t> allocation_count{0};
}  // namespace

void* operator new(std::size_t size) {
  allocation_count.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
// GCC pairs the inlined replacement operators with new-expressions and calls free()
// mismatched; these operators are the allocator, so malloc and free do match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using record_t = vela::initial_sim_state_t;

// Leaves out the environment: 80 of the 112 bytes remain.
const reflexio::mask_t<record_t> environment_left_out = ~record_t::make_vars_mask(&record_t::environment);

void report(benchmark::State& state, std::size_t allocations, std::size_t bytes_per_call) {
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  if (bytes_per_call != 0) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_per_call));
  }
}

void BM_ToBytes(benchmark::State& state) {
  const bool masked = state.range(0) != 0;
  const reflexio::mask_t<record_t> mask = masked ? environment_left_out : reflexio::mask_t<record_t>{};
  record_t record;
  std::array<std::byte, 112> buffer{};
  std::size_t written = 0;
  const std::size_t before = allocation_count.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(&record);
    written = reflexio::to_bytes(record, buffer, mask);
    benchmark::DoNotOptimize(buffer.data());
  }
  report(state, allocation_count.load() - before, written);
}
BENCHMARK(BM_ToBytes)->ArgName("masked")->Arg(0)->Arg(1);

void BM_FromBytes(benchmark::State& state) {
  const bool masked = state.range(0) != 0;
  const reflexio::mask_t<record_t> mask = masked ? environment_left_out : reflexio::mask_t<record_t>{};
  record_t record;
  std::array<std::byte, 112> buffer{};
  const std::size_t size = reflexio::to_bytes(record_t{}, buffer, mask);
  std::size_t read = 0;
  const std::size_t before = allocation_count.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(buffer.data());
    read = reflexio::from_bytes(std::span(buffer).first(size), record, mask);
    benchmark::DoNotOptimize(&record);
  }
  report(state, allocation_count.load() - before, read);
}
BENCHMARK(BM_FromBytes)->ArgName("masked")->Arg(0)->Arg(1);

void BM_SerialSize(benchmark::State& state) {
  std::size_t size = 0;
  const std::size_t before = allocation_count.load();
  for (auto _ : state) {
    size = reflexio::serial_size<record_t>(environment_left_out);
    benchmark::DoNotOptimize(size);
  }
  report(state, allocation_count.load() - before, 0);
}
BENCHMARK(BM_SerialSize);

}  // namespace

BENCHMARK_MAIN();
