// Cost per call of the math on the ADC interrupt path: space-vector modulation, the fast sine
// and cosine, the fast arc tangent and the angle wrap. Inputs cycle through a table so that
// nothing folds to a constant.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstddef>

#include "vela_mc/angle_math.h"
#include "vela_mc/space_vector_modulation.h"

namespace {

constexpr std::size_t kInputs = 1024;  // a power of two, indexed with a mask

struct vector_t {
  float alpha, beta;
};

// Modulation vectors of length 0.8 all around the circle.
const std::array<vector_t, kInputs>& vectors() {
  static const auto table = [] {
    std::array<vector_t, kInputs> v{};
    for (std::size_t i = 0; i < kInputs; ++i) {
      const float angle = static_cast<float>(i) * utils::kTwoPi / kInputs;
      v[i] = {0.8f * std::cos(angle), 0.8f * std::sin(angle)};
    }
    return v;
  }();
  return table;
}

// Angles over one turn, mostly in [-pi, pi) as the controller keeps its phase, with a few
// sums that left the range by up to a turn.
const std::array<utils::radians, kInputs>& angles() {
  static const auto table = [] {
    std::array<utils::radians, kInputs> a{};
    for (std::size_t i = 0; i < kInputs; ++i) {
      const float in_range = -utils::kPi + utils::kTwoPi * static_cast<float>(i) / kInputs;
      a[i] = utils::radians(i % 16 == 0 ? in_range + utils::kTwoPi : in_range);
    }
    return a;
  }();
  return table;
}

void BM_SpaceVectorModulation(benchmark::State& state) {
  const auto& input = vectors();
  std::size_t i = 0;
  for (auto _ : state) {
    unsigned tA = 0, tB = 0, tC = 0, sector = 0;
    const vector_t v = input[i++ & (kInputs - 1)];
    space_vector_modulation(v.alpha, v.beta, 9166, tA, tB, tC, sector);
    benchmark::DoNotOptimize(tA);
    benchmark::DoNotOptimize(tB);
    benchmark::DoNotOptimize(tC);
    benchmark::DoNotOptimize(sector);
  }
}
BENCHMARK(BM_SpaceVectorModulation);

void BM_FastSincos(benchmark::State& state) {
  const auto& input = angles();
  std::size_t i = 0;
  for (auto _ : state) {
    float s = 0.0f, c = 0.0f;
    utils::fast_sincos(input[i++ & (kInputs - 1)], s, c);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_FastSincos);

void BM_FastSincosBetter(benchmark::State& state) {
  const auto& input = angles();
  std::size_t i = 0;
  for (auto _ : state) {
    float s = 0.0f, c = 0.0f;
    utils::fast_sincos_better(input[i++ & (kInputs - 1)], s, c);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_FastSincosBetter);

void BM_FastAtan2(benchmark::State& state) {
  const auto& input = vectors();
  std::size_t i = 0;
  for (auto _ : state) {
    const vector_t v = input[i++ & (kInputs - 1)];
    benchmark::DoNotOptimize(utils::fast_atan2(v.beta, v.alpha));
  }
}
BENCHMARK(BM_FastAtan2);

void BM_NormalizedAngle(benchmark::State& state) {
  const auto& input = angles();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(utils::normalized_angle(input[i++ & (kInputs - 1)]));
  }
}
BENCHMARK(BM_NormalizedAngle);

// The libm references the approximations replace.
void BM_LibmSincos(benchmark::State& state) {
  const auto& input = angles();
  std::size_t i = 0;
  for (auto _ : state) {
    const float x = input[i++ & (kInputs - 1)].value();
    benchmark::DoNotOptimize(std::sin(x));
    benchmark::DoNotOptimize(std::cos(x));
  }
}
BENCHMARK(BM_LibmSincos);

void BM_LibmAtan2(benchmark::State& state) {
  const auto& input = vectors();
  std::size_t i = 0;
  for (auto _ : state) {
    const vector_t v = input[i++ & (kInputs - 1)];
    benchmark::DoNotOptimize(std::atan2(v.beta, v.alpha));
  }
}
BENCHMARK(BM_LibmAtan2);

}  // namespace

BENCHMARK_MAIN();
