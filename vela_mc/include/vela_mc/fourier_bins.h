// Single discrete Fourier bins (0, 1 and 2 of 8, 16 or 32 samples) for the high-frequency
// injection and the motor identification, called from the ADC interrupt path.
#pragma once

#include <cstddef>

namespace utils {

// Bin k of the N floats at x: re = (1/N) sum x[n] cos(2 pi k n / N) and
// im = -(1/N) sum x[n] sin(2 pi k n / N), accumulated for n = 0 to N-1 in order. Bin 0 gives
// the mean and im = 0. x must hold N floats. The 8- and 16-sample bins use the six-digit
// constants 0.92388, 0.382683 and 0.707107; the 32-sample bins full single-precision tables.
void fft8_bin0(const float* x, float& re, float& im);
void fft8_bin1(const float* x, float& re, float& im);
void fft8_bin2(const float* x, float& re, float& im);
void fft16_bin0(const float* x, float& re, float& im);
void fft16_bin1(const float* x, float& re, float& im);
void fft16_bin2(const float* x, float& re, float& im);
void fft32_bin0(const float* x, float& re, float& im);
void fft32_bin1(const float* x, float& re, float& im);
void fft32_bin2(const float* x, float& re, float& im);

using fft_bin_function = void (*)(const float* x, float& re, float& im);

// The bins by [sample-count index][bin]; the sample-count index is the value of
// vela::hfi_sample_t (0: 8 samples, 1: 16, 2: 32).
inline constexpr std::size_t kFftSampleCounts = 3;
inline constexpr std::size_t kFftBins = 3;
inline constexpr fft_bin_function fft_bin_table[kFftSampleCounts][kFftBins] = {
    {fft8_bin0, fft8_bin1, fft8_bin2},
    {fft16_bin0, fft16_bin1, fft16_bin2},
    {fft32_bin0, fft32_bin1, fft32_bin2},
};

}  // namespace utils
