// Byte sequences written as lists of numbers or as texts, for expected packets and byte forms
// in tests.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace vela_test {

// bytes({0x7E, 1, 2}): each value keeps its low 8 bits.
inline std::vector<std::byte> bytes(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  out.reserve(values.size());
  for (const int value : values) {
    out.push_back(static_cast<std::byte>(value));
  }
  return out;
}

// text_bytes("ab"): the characters of the text, one byte each.
inline std::vector<std::byte> text_bytes(std::string_view text) {
  const auto characters = std::as_bytes(std::span(text));
  return {characters.begin(), characters.end()};
}

}  // namespace vela_test
