// Member masks in bytes: bit i of a mask of N bits is bit (i mod 8) of byte i / 8, least
// significant bit first, in ceil(N / 8) bytes (17 for the configuration's 129 members).
#pragma once

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <span>

#include "app_utils/exception.h"

namespace app_utils::serial {

template <std::size_t N>
inline constexpr std::size_t mask_byte_count = (N + 7) / 8;

// Decodes a mask from the first min(ceil(N / 8), size) bytes of data and returns that count.
// Every bit is cleared first; bits whose byte lies beyond size stay clear.
template <std::size_t N>
std::size_t from_bytes(const std::byte* data, std::size_t size, std::bitset<N>& mask) {
  const std::size_t used = std::min(mask_byte_count<N>, size);
  mask.reset();
  for (std::size_t i = 0; i < N && i / 8 < used; ++i) {
    mask[i] = ((std::to_integer<std::uint8_t>(data[i / 8]) >> (i % 8)) & 1u) != 0;
  }
  return used;
}

// Writes the ceil(N / 8) bytes of mask to out and returns that count; the bits of the last byte
// beyond N are 0. Raises app_utils::Exception when out is shorter.
template <std::size_t N>
std::size_t mask_to_bytes(const std::bitset<N>& mask, std::span<std::byte> out) {
  if (out.size() < mask_byte_count<N>) {
    THROW_APP_EXCEPTION("output buffer is not big enough to accommodate object", out.size(), '<',
                        mask_byte_count<N>);
  }
  std::fill_n(out.begin(), mask_byte_count<N>, std::byte{0});
  for (std::size_t i = 0; i < N; ++i) {
    if (mask[i]) {
      out[i / 8] |= std::byte{static_cast<std::uint8_t>(1u << (i % 8))};
    }
  }
  return mask_byte_count<N>;
}

}  // namespace app_utils::serial
