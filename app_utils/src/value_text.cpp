// Text forms of the member types of described records (see value_text.h).
#include "app_utils/value_text.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

namespace app_utils::strutils {

namespace detail {

// Converts numbers, booleans and angles to text and back. The parsing primitives wrap strtoll and
// strtof and report how many characters they used; the numeric from_string overloads then demand
// that the whole text was used. Those overloads return true or throw, while the angle one can also
// pass on a false from the degree conversion.
long long convert_integer(std::string_view text, std::size_t& consumed, long long lowest,
                          long long highest) {
  // A string_view need not end in a null character, which strtoll relies on, hence the copy.
  const std::string copy(text);
  char* end = nullptr;
  // strtoll does not clear errno on success, so a stale ERANGE would reject good input.
  errno = 0;
  const long long number = std::strtoll(copy.c_str(), &end, 10);
  if (end == copy.c_str()) {
    throw std::invalid_argument("stoi");
  }
  if (errno == ERANGE || number < lowest || number > highest) {
    throw std::out_of_range("stoi");
  }
  // Leading blanks and the sign are counted too; 12ab gives 12 with consumed 2, and the caller
  // decides about the rest.
  consumed = static_cast<std::size_t>(end - copy.c_str());
  return number;
}

float convert_float(std::string_view text, std::size_t& consumed) {
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  const float number = std::strtof(copy.c_str(), &end);
  if (end == copy.c_str()) {
    throw std::invalid_argument("stof");
  }
  // strtof flags a subnormal result as a range error although it holds the number (std::stof
  // refuses it, yet the writer prints such values); only an overflow, or an underflow to zero,
  // is beyond the float's range.
  if (errno == ERANGE && (std::isinf(number) || number == 0.0F)) {
    // 1e39 overflows to infinity and 1e-50 underflows to zero, so both end here, while 1e-40 is
    // kept as a subnormal. The literal text inf raises no ERANGE and passes.
    throw std::out_of_range("stof");
  }
  consumed = static_cast<std::size_t>(end - copy.c_str());
  return number;
}

}  // namespace detail

namespace {

// The number of text stored in value's width; whether it filled the text.
template <class T>
bool store_integer(T& value, std::string_view text) {
  std::size_t consumed = 0;
  value = detail::convert_to_width<T>(text, consumed);
  return consumed == text.size();
}

}  // namespace

std::string to_string(bool value) { return value ? "true" : "false"; }
// The byte is promoted to int, so the value 65 is written as digits and not as the letter A.
std::string to_string(std::uint8_t value) { return std::to_string(value); }
std::string to_string(std::int16_t value) { return std::to_string(value); }
std::string to_string(std::uint16_t value) { return std::to_string(value); }
std::string to_string(std::uint32_t value) { return std::to_string(value); }
std::string to_string(const byte_degree_t& value) { return units::to_string(units::angle::degree_t(value)); }

bool from_string(float& value, std::string_view text) {
  std::size_t consumed = 0;
  // Stored before the length check, so 1.5x throws with 1.5 already in value.
  value = detail::convert_float(text, consumed);
  if (consumed != text.size()) {
    THROW_APP_EXCEPTION("failed converting", text, "to float");
  }
  return true;
}

bool from_string(std::uint8_t& value, std::string_view text) {
  if (!store_integer(value, text)) {
    THROW_APP_EXCEPTION("failed converting", text, "to", "uint8_t");
  }
  return true;
}

bool from_string(std::int16_t& value, std::string_view text) {
  if (!store_integer(value, text)) {
    THROW_APP_EXCEPTION("failed converting", text, "to", "int16_t");
  }
  return true;
}

bool from_string(std::uint16_t& value, std::string_view text) {
  if (!store_integer(value, text)) {
    THROW_APP_EXCEPTION("failed converting", text, "to", "uint16_t");
  }
  return true;
}

bool from_string(std::uint32_t& value, std::string_view text) {
  if (!store_integer(value, text)) {
    THROW_APP_EXCEPTION("failed converting", text, "to", "uint32_t");
  }
  return true;
}

bool from_string(bool& value, std::string_view text) {
  if (text == "true" || text == "false") {
    value = text == "true";
    return true;
  }
  std::size_t consumed = 0;
  // Text other than the two lower-case words must be an integer that turns out to be 0 or 1; value
  // is assigned only after the checks pass.
  const long long number = detail::convert_integer(text, consumed, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max());
  if (consumed != text.size()) {
    THROW_APP_EXCEPTION("failed converting", text, "to bool");
  }
  if (number != 0 && number != 1) {
    THROW_APP_EXCEPTION();
  }
  value = number == 1;
  return true;
}

bool from_string(byte_degree_t& value, std::string_view text) {
  // Empty text counts as success and leaves value as it was.
  if (text.empty()) {
    return true;
  }
  units::angle::degree_t degrees;
  if (!from_string(degrees, text)) {
    return false;
  }
  value = byte_degree_t(degrees);
  return true;
}

}  // namespace app_utils::strutils
