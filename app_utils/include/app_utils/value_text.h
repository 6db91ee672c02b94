// Text forms of the member types of described records: one writer (to_string) and one reader
// (from_string) per type. The YAML values of members and the text operations of member
// descriptors are built on them.
//
// Readers answer true when the text was accepted and the value set. Only the readers of unit
// values, wrapper enums and byte_degree_t answer false (text not in their form, value
// unchanged); the others accept or raise. Numbers are converted as std::stof and std::stoi do
// (leading white space skipped, a sign allowed, std::invalid_argument "stof"/"stoi" when
// nothing converts, std::out_of_range "stof"/"stoi" beyond float range or beyond what the
// integer's width can hold; unlike std::stof, a subnormal float is read), then the whole text
// must have been consumed.
//
// An integer reads a number in the range of the signed or the unsigned type of its width and
// keeps its low bits: uint16_t "-1" holds 65535 and int16_t "40000" holds -25536, as stored
// files and scripts know them, while uint8_t "300" is out of range instead of silently
// holding 44. A uint32_t reads back every value it prints.
//
// Kept as stored files and scripts know them:
// - the float and integer readers store the number before they find characters after it;
// - a unit value prints with six decimals, zeros cut ("0.0000004 s" prints "0 s");
// - a char array prints as plain text but reads only as a list of 32 numbers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app_utils/byte_degree.h"
#include "app_utils/enumatic.h"
#include "app_utils/exception.h"
#include "app_utils/split_parse.h"
#include "app_utils/string_utils.h"
#include "app_utils/units.h"

namespace app_utils::strutils {

// ---------------------------------------------------------------------------------------
// Writers (never fail). The float writer is to_string(float) of string_utils.h: "%.8g".

std::string to_string(bool value);                  // "true" or "false"
std::string to_string(std::uint8_t value);          // decimal, never a character
std::string to_string(std::int16_t value);
std::string to_string(std::uint16_t value);
std::string to_string(std::uint32_t value);
std::string to_string(const byte_degree_t& value);  // as degrees: "90 deg"

// "%f" of the value with trailing zeros (and a bare decimal point) cut, one blank and the
// abbreviation: "1.5 V", "-0 s", "nan V".
template <class K>
  requires units::has_abbreviation<K>
std::string to_string(const units::unit<K>& value) {
  return units::to_string(value);
}

// The enumerator's name, or "<INVALID ENUM VALUE>".
template <enumatic::wrapper_enum E>
std::string to_string(E value) {
  return std::string(Enumatic<E>::to_string(value));
}

// The characters before the first zero byte, all N when there is none.
template <std::size_t N>
std::string to_string(const std::array<char, N>& value) {
  std::size_t length = 0;
  while (length < N && value[length] != '\0') {
    ++length;
  }
  return std::string(value.data(), length);
}

// "[", the bytes in decimal separated by ", ", "]".
template <std::size_t N>
std::string to_string(const std::array<std::uint8_t, N>& value) {
  std::string text = "[";
  for (std::size_t i = 0; i < N; ++i) {
    if (i != 0) {
      text += ", ";
    }
    text += std::to_string(value[i]);
  }
  return text + "]";
}

// ---------------------------------------------------------------------------------------
// Readers

// One number filling the text; "failed converting <text> to float" otherwise (the number
// read is stored first).
bool from_string(float& value, std::string_view text);
// "failed converting <text> to <type>" when characters follow the number (stored first).
bool from_string(std::uint8_t& value, std::string_view text);
bool from_string(std::int16_t& value, std::string_view text);
bool from_string(std::uint16_t& value, std::string_view text);
bool from_string(std::uint32_t& value, std::string_view text);
// "true", "false" (exactly), or an integer 0 or 1; "failed converting <text> to bool" for
// characters after the number, the location alone for another number. Unchanged on errors.
bool from_string(bool& value, std::string_view text);
// The degrees form the writer gives ("90 deg"); the empty text is accepted and changes
// nothing; anything else answers false.
bool from_string(byte_degree_t& value, std::string_view text);

namespace detail {
// The integer of text in base 10 with the count of characters consumed, as std::stoi reads it
// but within [lowest, highest]: std::invalid_argument "stoi" when nothing converts,
// std::out_of_range "stoi" outside the range.
long long convert_integer(std::string_view text, std::size_t& consumed, long long lowest,
                          long long highest);
// std::stof of text with the count of characters consumed, subnormal results accepted.
float convert_float(std::string_view text, std::size_t& consumed);

// The number of text for an integer of T's width, in its low bits (two's complement): any
// number that the signed or the unsigned type of that width can hold.
template <class T>
T convert_to_width(std::string_view text, std::size_t& consumed) {
  return static_cast<T>(convert_integer(text, consumed, std::numeric_limits<std::make_signed_t<T>>::min(),
                                        std::numeric_limits<std::make_unsigned_t<T>>::max()));
}

template <class T>
constexpr std::string_view element_type_name() {
  return std::is_same_v<T, char> ? "char" : "uint8_t";
}
}  // namespace detail

// A number, one blank and exactly the abbreviation of K ("1.5 V"); false for any other form,
// also a number that does not fill its part ("1.5e V"). An empty number part raises
// std::invalid_argument "stof".
template <class K>
  requires units::has_abbreviation<K>
bool from_string(units::unit<K>& value, std::string_view text) {
  if (text.empty()) {
    return false;
  }
  const std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos || text.substr(blank + 1) != units::abbreviation_v<K>) {
    return false;
  }
  std::size_t consumed = 0;
  const float number = detail::convert_float(text.substr(0, blank), consumed);
  if (consumed != blank) {
    return false;
  }
  value = units::unit<K>(number);
  return true;
}

// An enumerator name, bare or after "<enum name>::" or "<enum name>."; false otherwise.
template <enumatic::wrapper_enum E>
bool from_string(E& value, std::string_view text) {
  const auto parsed = Enumatic<E>::from_string(text);
  if (!parsed) {
    return false;
  }
  value = *parsed;
  return true;
}

// A list of exactly N integers, brackets optional ("[1, 2, ...]"), each element (-128 to 255)
// stored in 8 bits as it is read. The location alone for another count; "failed converting <element>
// to char" (or "to uint8_t") for an element with characters after its number.
template <class T, std::size_t N>
  requires(std::is_same_v<T, char> || std::is_same_v<T, std::uint8_t>)
bool from_string(std::array<T, N>& value, std::string_view text) {
  const std::vector<std::string_view> elements = splitParse(stripBraces(text, "[]"), ',', true);
  if (elements.size() != N) {
    THROW_APP_EXCEPTION();
  }
  for (std::size_t i = 0; i < N; ++i) {
    std::size_t consumed = 0;
    value[i] = detail::convert_to_width<T>(elements[i], consumed);
    if (consumed != elements[i].size()) {
      THROW_APP_EXCEPTION("failed converting", elements[i], "to", detail::element_type_name<T>());
    }
  }
  return true;
}

}  // namespace app_utils::strutils
