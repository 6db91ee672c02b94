// app_utils::EnumBitset: a set of flags named by the enumerators of a wrapper enum, held in
// one 64-bit word (the flag of an enumerator is 1 shifted left by its value).
#pragma once

#include <cstdint>
#include <initializer_list>

#include "app_utils/enumatic.h"
#include "app_utils/exception.h"

namespace app_utils {

template <enumatic::wrapper_enum E>
class EnumBitset {
  static constexpr bool values_fit_a_word() {
    for (const auto& entry : Enumatic<E>::enum_value_details) {
      if (entry.value < 0 || entry.value >= 64) return false;
    }
    return true;
  }
  static_assert(values_fit_a_word(), "EnumBitset needs enumerator values from 0 to 63");

 public:
  constexpr EnumBitset() = default;

  constexpr EnumBitset(std::initializer_list<E> flags) {
    for (const E flag : flags) set(flag);
  }

  // Every enumerator's flag.
  static constexpr EnumBitset all() {
    EnumBitset bits;
    for (const auto& entry : Enumatic<E>::enum_value_details) bits.word_ |= bit(entry.value);
    return bits;
  }

  // Sets or clears the flag of one value; a value without a flag in the word is an error.
  constexpr EnumBitset& set(E flag, bool on = true) {
    const std::int64_t value = number(flag);
    if (value < 0 || value >= 64) {
      THROW_APP_EXCEPTION("no flag for the value", value, "of", Enumatic<E>::name);
    }
    word_ = on ? word_ | bit(value) : word_ & ~bit(value);
    return *this;
  }

  constexpr EnumBitset& reset() {
    word_ = 0;
    return *this;
  }

  // Whether the flag of a value is set; a value without a flag never is.
  constexpr bool test(E flag) const {
    const std::int64_t value = number(flag);
    return value >= 0 && value < 64 && (word_ & bit(value)) != 0;
  }

  constexpr bool any() const { return word_ != 0; }
  constexpr bool none() const { return word_ == 0; }
  constexpr std::uint64_t word() const { return word_; }

  friend constexpr bool operator==(const EnumBitset&, const EnumBitset&) = default;

 private:
  static constexpr std::int64_t number(E flag) {
    return static_cast<std::int64_t>(static_cast<std::underlying_type_t<E>>(flag));
  }
  static constexpr std::uint64_t bit(std::int64_t value) { return std::uint64_t{1} << value; }

  std::uint64_t word_ = 0;
};

}  // namespace app_utils
