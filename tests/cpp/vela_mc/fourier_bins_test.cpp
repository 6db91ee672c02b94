// Discrete Fourier bins: pure tones land in their bin, and every bin matches a
// double-precision DFT of arbitrary samples, through the dispatch table too.
#include "vela_mc/fourier_bins.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <vector>

namespace {

constexpr std::array<int, 3> kSampleCounts = {8, 16, 32};

struct bin_value_t {
  double re, im;
};

// re = (1/N) sum x cos(2 pi k n / N), im = -(1/N) sum x sin(2 pi k n / N).
bin_value_t reference_bin(const std::vector<float>& x, int k) {
  const double n_total = static_cast<double>(x.size());
  bin_value_t sum{0.0, 0.0};
  for (std::size_t n = 0; n < x.size(); ++n) {
    const double angle = 2.0 * std::numbers::pi * k * static_cast<double>(n) / n_total;
    sum.re += x[n] * std::cos(angle);
    sum.im -= x[n] * std::sin(angle);
  }
  return {sum.re / n_total, sum.im / n_total};
}

std::vector<float> tone(int count, int k, double amplitude, double phase) {
  std::vector<float> x(static_cast<std::size_t>(count));
  for (int n = 0; n < count; ++n) {
    x[static_cast<std::size_t>(n)] =
        static_cast<float>(amplitude * std::cos(2.0 * std::numbers::pi * k * n / count + phase));
  }
  return x;
}

TEST(FourierBins, CosineAndSineOfTheFirstHarmonicOfEightSamples) {
  float re = 1.0f;
  float im = 1.0f;
  utils::fft8_bin1(tone(8, 1, 1.0, 0.0).data(), re, im);
  EXPECT_NEAR(re, 0.5f, 1e-6f);
  EXPECT_NEAR(im, 0.0f, 1e-6f);
  utils::fft8_bin1(tone(8, 1, 1.0, -std::numbers::pi / 2).data(), re, im);  // sin
  EXPECT_NEAR(re, 0.0f, 1e-6f);
  EXPECT_NEAR(im, -0.5f, 1e-6f);
}

TEST(FourierBins, MeanBinGivesTheMeanAndZeroImaginaryPart) {
  for (const int count : kSampleCounts) {
    SCOPED_TRACE(count);
    std::vector<float> x(static_cast<std::size_t>(count));
    for (int n = 0; n < count; ++n) x[static_cast<std::size_t>(n)] = 0.25f * static_cast<float>(n);
    float re = 0.0f;
    float im = 1.0f;
    utils::fft_bin_table[count / 16][0](x.data(), re, im);
    EXPECT_FLOAT_EQ(re, 0.125f * static_cast<float>(count - 1));
    EXPECT_EQ(im, 0.0f);
  }
}

TEST(FourierBins, EveryBinMatchesADoublePrecisionDft) {
  // The table's row is the sample-count index (8, 16, 32 samples) and its column the bin.
  for (std::size_t row = 0; row < utils::kFftSampleCounts; ++row) {
    const int count = kSampleCounts[row];
    std::vector<float> x(static_cast<std::size_t>(count));
    for (int n = 0; n < count; ++n) {  // a mixture of the first harmonics and an offset
      x[static_cast<std::size_t>(n)] = static_cast<float>(
          0.3 + std::sin(0.7 * n) + 0.5 * std::cos(2.0 * std::numbers::pi * 2 * n / count + 0.4));
    }
    for (std::size_t k = 0; k < utils::kFftBins; ++k) {
      SCOPED_TRACE(testing::Message() << count << " samples, bin " << k);
      float re = 0.0f;
      float im = 0.0f;
      utils::fft_bin_table[row][k](x.data(), re, im);
      const bin_value_t expected = reference_bin(x, static_cast<int>(k));
      EXPECT_NEAR(re, expected.re, 2e-6);
      EXPECT_NEAR(im, expected.im, 2e-6);
    }
  }
}

TEST(FourierBins, ATonePhaseShowsInTheBinOfItsHarmonic) {
  for (const int count : kSampleCounts) {
    for (const int k : {1, 2}) {
      SCOPED_TRACE(testing::Message() << count << " samples, harmonic " << k);
      const double phase = 0.6;
      const std::vector<float> x = tone(count, k, 2.0, phase);
      float re = 0.0f;
      float im = 0.0f;
      utils::fft_bin_table[count / 16][k](x.data(), re, im);
      EXPECT_NEAR(re, std::cos(phase), 2e-6);  // half the amplitude, rotated by the phase
      EXPECT_NEAR(im, std::sin(phase), 2e-6);
      const int other = 3 - k;
      utils::fft_bin_table[count / 16][other](x.data(), re, im);
      EXPECT_NEAR(re, 0.0, 2e-6);
      EXPECT_NEAR(im, 0.0, 2e-6);
    }
  }
}

}  // namespace
