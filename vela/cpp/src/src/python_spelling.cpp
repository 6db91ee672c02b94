#include "vela/python_spelling.h"

#include <cstdint>
#include <optional>

namespace vela {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void append_hex(std::string& text, std::uint32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    text += kHexDigits[(value >> shift) & 0xFU];
  }
}

// The code point of the UTF-8 sequence at the start of bytes and its length; none when the lead
// byte starts no well-formed sequence (os.fsdecode then escapes that byte alone).
struct CodePoint {
  std::uint32_t value;
  std::size_t length;
};

std::optional<CodePoint> decode_utf8(std::string_view bytes) {
  const auto byte = [&bytes](std::size_t index) { return static_cast<std::uint8_t>(bytes[index]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) {
    return CodePoint{lead, 1};
  }
  // Lead bytes of the sequences of two, three and four bytes, and the smallest value of each.
  struct Form {
    std::uint8_t mask;
    std::uint8_t pattern;
    std::size_t length;
    std::uint32_t smallest;
  };
  static constexpr Form kForms[] = {{0xE0, 0xC0, 2, 0x80}, {0xF0, 0xE0, 3, 0x800}, {0xF8, 0xF0, 4, 0x10000}};
  const Form* form = nullptr;
  for (const Form& candidate : kForms) {
    if ((lead & candidate.mask) == candidate.pattern) {
      form = &candidate;
    }
  }
  if (form == nullptr) {
    return std::nullopt;
  }
  const std::size_t length = form->length;
  const std::uint32_t smallest = form->smallest;
  std::uint32_t value = lead & static_cast<std::uint8_t>(~form->mask);
  if (bytes.size() < length) {
    return std::nullopt;
  }
  for (std::size_t index = 1; index < length; ++index) {
    if ((byte(index) & 0xC0U) != 0x80U) {
      return std::nullopt;
    }
    value = (value << 6U) | (byte(index) & 0x3FU);
  }
  // Overlong forms, surrogates and values past Unicode are no UTF-8.
  if (value < smallest || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
    return std::nullopt;
  }
  return CodePoint{value, length};
}

bool escaped_beyond_ascii(std::uint32_t value) { return value <= 0xA0 || value == 0xAD; }

}  // namespace

std::string python_bool(bool value) { return value ? "True" : "False"; }

std::string python_path_literal(std::string_view path) {
  // repr() takes double quotes only for a text with a single quote and no double one.
  const bool double_quoted =
      path.find('\'') != std::string_view::npos && path.find('"') == std::string_view::npos;
  const char quote = double_quoted ? '"' : '\'';
  std::string text(1, quote);
  while (!path.empty()) {
    const std::optional<CodePoint> point = decode_utf8(path);
    if (!point) {
      text += "\\udc";
      append_hex(text, static_cast<std::uint8_t>(path[0]), 2);
      path.remove_prefix(1);
      continue;
    }
    const std::uint32_t value = point->value;
    if (value == '\\' || value == static_cast<std::uint32_t>(quote)) {
      text += '\\';
      text += static_cast<char>(value);
    } else if (value == '\t') {
      text += "\\t";
    } else if (value == '\n') {
      text += "\\n";
    } else if (value == '\r') {
      text += "\\r";
    } else if (value < 0x20 || value == 0x7F || (value >= 0x80 && escaped_beyond_ascii(value))) {
      text += "\\x";
      append_hex(text, value, 2);
    } else {
      text.append(path.substr(0, point->length));
    }
    path.remove_prefix(point->length);
  }
  text += quote;
  return text;
}

}  // namespace vela
