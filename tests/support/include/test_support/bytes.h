// Byte sequences written as lists of numbers, for expected packets and byte forms in tests.
#pragma once

#include <cstddef>
#include <initializer_list>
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

}  // namespace vela_test
