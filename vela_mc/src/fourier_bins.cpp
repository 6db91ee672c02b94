// Discrete Fourier bins as fixed dot products over compile-time coefficient tables; the fold
// over an index sequence unrolls every bin completely.
#include "vela_mc/fourier_bins.h"

#include <array>
#include <utility>

namespace utils {
namespace {

// cos(2 pi m / 16), m = 0..15, rounded to six digits as the 8- and 16-sample bins use them.
constexpr std::array<float, 16> kCos16 = {
    1.0f,  0.92388f,  0.707107f,  0.382683f,  0.0f, -0.382683f, -0.707107f, -0.92388f,
    -1.0f, -0.92388f, -0.707107f, -0.382683f, 0.0f, 0.382683f,  0.707107f,  0.92388f};

// cos(2 pi m / 32), m = 0..31, to single precision (quarter turns exact).
constexpr std::array<float, 32> kCos32 = {
    1.0f,          0.980785251f,  0.923879504f,  0.831469595f,  0.707106769f,  0.555570245f,
    0.382683426f,  0.195090324f,  0.0f,          -0.195090324f, -0.382683426f, -0.555570245f,
    -0.707106769f, -0.831469595f, -0.923879504f, -0.980785251f, -1.0f,         -0.980785251f,
    -0.923879504f, -0.831469595f, -0.707106769f, -0.555570245f, -0.382683426f, -0.195090324f,
    0.0f,          0.195090324f,  0.382683426f,  0.555570245f,  0.707106769f,  0.831469595f,
    0.923879504f,  0.980785251f};

// Coefficients of bin K of N samples, read from a table of one turn in M steps (N divides M):
// the angle 2 pi K n / N is step K n M / N; its sine is the cosine a quarter turn earlier.
template <std::size_t N, std::size_t K, std::size_t M>
constexpr std::array<float, N> cosines(const std::array<float, M>& turn) {
  std::array<float, N> out{};
  for (std::size_t n = 0; n < N; ++n) out[n] = turn[(K * n * (M / N)) % M];
  return out;
}
template <std::size_t N, std::size_t K, std::size_t M>
constexpr std::array<float, N> sines(const std::array<float, M>& turn) {
  std::array<float, N> out{};
  for (std::size_t n = 0; n < N; ++n) out[n] = turn[(K * n * (M / N) + 3 * M / 4) % M];
  return out;
}

template <std::size_t N, std::size_t K>
struct BinTable;
template <std::size_t K>
struct BinTable<8, K> {
  static constexpr auto cos = cosines<8, K>(kCos16);
  static constexpr auto sin = sines<8, K>(kCos16);
};
template <std::size_t K>
struct BinTable<16, K> {
  static constexpr auto cos = cosines<16, K>(kCos16);
  static constexpr auto sin = sines<16, K>(kCos16);
};
template <std::size_t K>
struct BinTable<32, K> {
  static constexpr auto cos = cosines<32, K>(kCos32);
  static constexpr auto sin = sines<32, K>(kCos32);
};

template <std::size_t N>
void mean_bin(const float* x, float& re, float& im) {
  re = 0.0f;
  im = 0.0f;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((re += x[I]), ...);
  }(std::make_index_sequence<N>{});
  re *= 1.0f / N;  // 1/N is exact for N = 8, 16 and 32
}

template <std::size_t N, std::size_t K>
void bin(const float* x, float& re, float& im) {
  using table = BinTable<N, K>;
  re = 0.0f;
  im = 0.0f;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((re += x[I] * table::cos[I], im -= x[I] * table::sin[I]), ...);
  }(std::make_index_sequence<N>{});
  re *= 1.0f / N;
  im *= 1.0f / N;
}

static_assert(BinTable<8, 1>::sin[2] == 1.0f && BinTable<8, 2>::cos[1] == 0.0f);
static_assert(BinTable<16, 1>::cos[1] == 0.92388f && BinTable<16, 1>::sin[12] == -1.0f);
static_assert(BinTable<32, 2>::sin[4] == 1.0f && BinTable<32, 1>::cos[3] == 0.831469595f);

}  // namespace

void fft8_bin0(const float* x, float& re, float& im) { mean_bin<8>(x, re, im); }
void fft8_bin1(const float* x, float& re, float& im) { bin<8, 1>(x, re, im); }
void fft8_bin2(const float* x, float& re, float& im) { bin<8, 2>(x, re, im); }
void fft16_bin0(const float* x, float& re, float& im) { mean_bin<16>(x, re, im); }
void fft16_bin1(const float* x, float& re, float& im) { bin<16, 1>(x, re, im); }
void fft16_bin2(const float* x, float& re, float& im) { bin<16, 2>(x, re, im); }
void fft32_bin0(const float* x, float& re, float& im) { mean_bin<32>(x, re, im); }
void fft32_bin1(const float* x, float& re, float& im) { bin<32, 1>(x, re, im); }
void fft32_bin2(const float* x, float& re, float& im) { bin<32, 2>(x, re, im); }

}  // namespace utils
