// Text in a fixed buffer of N characters, zero-filled after the text: the form of device names
// in configuration records. A text of exactly N characters has no terminating zero.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "app_utils/exception.h"

template <std::size_t N>
struct fixed_size_string {
  std::array<char, N> chars{};

  // Zero-fills the buffer and copies text into it; a text longer than N characters throws
  // app_utils::Exception "string size must be smaller than" N, leaving the buffer unchanged.
  void assign(std::string_view text) {
    if (text.size() > N) {
      THROW_APP_EXCEPTION("string size must be smaller than", N);
    }
    chars.fill('\0');
    std::copy(text.begin(), text.end(), chars.begin());
  }

  // The text: the characters before the first zero, all N when there is none.
  std::string_view view() const {
    const auto end = std::find(chars.begin(), chars.end(), '\0');
    return std::string_view(chars.data(), static_cast<std::size_t>(end - chars.begin()));
  }

  // Copies the whole buffer into destination, which must hold at least N characters (else
  // app_utils::Exception "destination size must be greater than" N "not" and its size);
  // returns the text's length.
  std::size_t copy_to(std::span<char> destination) const {
    if (destination.size() < N) {
      THROW_APP_EXCEPTION("destination size must be greater than", N, "not", destination.size());
    }
    std::copy(chars.begin(), chars.end(), destination.begin());
    return view().size();
  }
};
