// Reading identities, version numbers and filter operators.
#include "common/version_text.h"

#include <cctype>
#include <climits>

#include "app_utils/block_indent.h"
#include "app_utils/exception.h"
#include "app_utils/string_utils.h"

namespace vela {
namespace {

namespace strutils = app_utils::strutils;

// The cast matters because std::isdigit is undefined for negative values, which a plain char may
// hold for non-ASCII bytes.
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// The outputs are views into the caller's text, so that text must outlive them; they are assigned
// only after the field count is checked, so a throw leaves them unchanged.
void parse_version(std::string_view text, std::string_view& software, std::string_view& version,
                   std::string_view& platform) {
  const auto parts = strutils::split('|', text, true);
  // A text of '|' characters only has no part: it is an empty identity.
  const std::string_view identity = parts.empty() ? std::string_view{} : parts.front();
  const auto fields = strutils::split('-', identity, true, 2);
  if (fields.size() != 3) {
    THROW_APP_EXCEPTION("bad version format:", identity);
  }
  software = fields[0];
  version = fields[1];
  platform = fields[2];
}

// Whatever precedes the first digit or dot is skipped, so ">=1.2" yields "1" and "2".
std::vector<std::string_view> parse_version_numbers(std::string_view text) {
  const std::size_t first = text.find_first_of("0123456789.");
  if (first == std::string_view::npos) {
    THROW_APP_EXCEPTION("invalid version:", text);
  }
  return strutils::split('.', strutils::strip(text.substr(first)), true);
}

// Reads an optional minus and the leading digits, ignoring what follows: "12rc" gives 12, while
// "+5" throws.
int stoi(std::string_view text) {
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) {
    ++i;
  }
  if (i >= text.size() || !is_digit(text[i])) {
    THROW_APP_EXCEPTION("invalid int:", text);
  }
  // Accumulated as a negative number, whose range includes INT_MIN.
  int value = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    const int digit = text[i] - '0';
    // Division truncates toward zero, so this tests the next step before it can overflow. With a
    // 32-bit int and value -214748364, digit 8 passes and digit 9 throws.
    if (value < (INT_MIN + digit) / 10) {
      THROW_APP_EXCEPTION("invalid int:", text);
    }
    value = value * 10 - digit;
  }
  if (!negative) {
    // INT_MIN has no positive counterpart, so negating it would overflow.
    if (value == INT_MIN) {
      THROW_APP_EXCEPTION("invalid int:", text);
    }
    value = -value;
  }
  return value;
}

// Returns the count of all numbers found, even beyond three; "1.2" sets 1, 2, -1 and returns 2.
int parse_version_Mmp(std::string_view text, int& major, int& minor, int& patch) {
  const auto numbers = parse_version_numbers(text);
  major = minor = patch = -1;
  int* const outputs[] = {&major, &minor, &patch};
  for (std::size_t i = 0; i < numbers.size() && i < 3; ++i) {
    *outputs[i] = vela::stoi(numbers[i]);
  }
  return static_cast<int>(numbers.size());
}

std::string_view parse_operand(std::string_view text) {
  const std::string_view stripped = strutils::strip(text);
  const std::size_t first_digit = stripped.find_first_of("0123456789");
  // Without a digit, first_digit is npos and the whole stripped text is returned.
  return strutils::strip(stripped.substr(0, first_digit));
}

void print_vela_version(std::string_view text) {
  std::string_view software, version, platform;
  parse_version(text, software, version, platform);
  app_utils::BlockIndent{app_utils::make_string("  Software:", software)};
  app_utils::BlockIndent{app_utils::make_string("  Version :", version)};
  app_utils::BlockIndent{app_utils::make_string("  Platform:", platform)};
}

}  // namespace vela
