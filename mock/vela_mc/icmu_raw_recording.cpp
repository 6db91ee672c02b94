// The iC-MU raw track recording of one sensor rotation. The recording starts with the four
// measured pairs below; the rest follows the tracks' nominal slopes over the turn (15 periods
// of the leading track, 16 of the trailing one, 16,384 counts per period).
#include <array>
#include <cstddef>
#include <cstdint>

#include "mock/vela_mc/encoder_bus.h"

namespace vela::mock {
namespace {

using recording_t = std::array<std::uint16_t, kIcmuRawRecordLength>;
constexpr std::uint64_t kCountsPerPeriod = 16384;

constexpr recording_t make_track(std::array<std::uint16_t, 4> measured,
                                 std::uint64_t periods_per_turn) {
  constexpr std::uint64_t n = kIcmuRawRecordLength;
  recording_t track{};
  for (std::size_t i = 0; i < track.size(); ++i) {
    // start + i * periods * 16384 / 5000, rounded, within one period.
    const std::uint64_t scaled = measured[0] * n + i * periods_per_turn * kCountsPerPeriod;
    track[i] = static_cast<std::uint16_t>((scaled + n / 2) / n % kCountsPerPeriod);
  }
  for (std::size_t i = 0; i < measured.size(); ++i) track[i] = measured[i];
  return track;
}

}  // namespace

constinit const recording_t icmu_raw_leading = make_track({12515, 12563, 12616, 12666}, 15);
constinit const recording_t icmu_raw_trailing = make_track({13882, 13934, 13985, 14036}, 16);

}  // namespace vela::mock
