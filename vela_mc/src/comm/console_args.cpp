/*
 * Turns one console word into a number for the caller. Each reader copies the word into a
 * zero-terminated buffer, lets the C library parse the number at its front and writes the result
 * only when it returns true. Text behind the number is ignored, so "12abc" reads as 12.
 */
#include "vela_mc/console_args.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

namespace vela::utils::console_args {
namespace {

// The longest word a text packet can hold.
constexpr std::size_t kMaxNumberText = 511;

struct word_text_t {
  explicit word_text_t(std::string_view word) {
    std::copy_n(word.begin(), std::min(word.size(), kMaxNumberText), text.begin());
  }
  // Zero-filled and one longer than the longest copy, so the text ends in a zero even when the
  // word is cut.
  std::array<char, kMaxNumberText + 1> text{};
};

// Where the number's digits start: after blanks and one sign.
const char* after_sign(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  if (*text == '+' || *text == '-') ++text;
  return text;
}

}  // namespace

bool read_signed(std::string_view word, long long& value) {
  const word_text_t w(word);
  char* end = nullptr;
  errno = 0;
  const long long read = std::strtoll(w.text.data(), &end, 10);
  if (end == w.text.data()) return false;
  value = read;  // saturated by strtoll on overflow
  return true;
}

bool read_unsigned(std::string_view word, unsigned long long& value) {
  const word_text_t w(word);
  const char* digits = after_sign(w.text.data());
  // strtoull would accept a second sign here, so "--5" has to be refused before the call.
  if (*digits < '0' || *digits > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long read = std::strtoull(digits, &end, 10);
  const bool negative = digits != w.text.data() && digits[-1] == '-';
  // A negative number becomes 0: "-5" gives 0 rather than wrapping to a huge value.
  value = negative && read != 0 ? 0 : read;  // saturated by strtoull on overflow
  return true;
}

bool read_float(std::string_view word, float& value) {
  const word_text_t w(word);
  char* end = nullptr;
  const float read = std::strtof(w.text.data(), &end);
  if (end == w.text.data()) return false;
  value = read;
  return true;
}

}  // namespace vela::utils::console_args
