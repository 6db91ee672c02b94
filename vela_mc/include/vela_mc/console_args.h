// Readers of console arguments. A word is a view into the received packet (not zero-
// terminated); it is read as the C library's scanf would read it, but a value beyond the
// target's range saturates at the nearest end instead of being undefined, and a negative
// number read into an unsigned target reads 0 instead of wrapping around to a huge count.
#pragma once

#include <limits>
#include <string_view>
#include <type_traits>

namespace vela::utils {

namespace console_args {
// The number at the start of the word (leading blanks skipped); false when there is none.
bool read_signed(std::string_view word, long long& value);
bool read_unsigned(std::string_view word, unsigned long long& value);
bool read_float(std::string_view word, float& value);
}  // namespace console_args

// The word as T: int ("%d"), unsigned long ("%zu"), unsigned char ("%hhu"), float or a unit
// value ("%f"); 0 when the word holds no number.
template <class T>
T parsef(std::string_view word) {
  if constexpr (std::is_same_v<T, float>) {
    float value = 0.0f;
    return console_args::read_float(word, value) ? value : 0.0f;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    long long value = 0;
    if (!console_args::read_signed(word, value)) return 0;
    if (value < static_cast<long long>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    if (value > static_cast<long long>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(value);
  } else if constexpr (std::is_integral_v<T>) {
    unsigned long long value = 0;
    if (!console_args::read_unsigned(word, value)) return 0;
    return value > std::numeric_limits<T>::max() ? std::numeric_limits<T>::max() : static_cast<T>(value);
  } else {
    return T(parsef<float>(word));
  }
}

// Reads the word into value as parsef does; value keeps its previous content when the word
// holds no number. True when a number was read.
template <class T>
bool sscanf(std::string_view word, T& value) {
  static_assert(std::is_integral_v<T> && std::is_unsigned_v<T>);
  unsigned long long read = 0;
  if (!console_args::read_unsigned(word, read)) return false;
  value = read > std::numeric_limits<T>::max() ? std::numeric_limits<T>::max() : static_cast<T>(read);
  return true;
}

}  // namespace vela::utils
