// Which microcontroller parts an update package can target: the table from the device-id code
// in an update header (platform_code) to the names of the parts that share it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace bootlink {

// One device-id code and the part names sharing it, as device version texts spell them.
struct code_parts_t {
  std::uint32_t code;
  std::span<const std::string_view> part_names;
};

namespace detail {
inline constexpr std::array<std::string_view, 1> kF446{"f446"};
inline constexpr std::array<std::string_view, 1> kG474{"g474"};
inline constexpr std::array<std::string_view, 2> kH72x{"h725", "h723"};
}  // namespace detail

// Ordered by code, each code once.
inline constexpr std::array<code_parts_t, 3> name_from_code{{
    {0x421, detail::kF446},
    {0x469, detail::kG474},
    {0x483, detail::kH72x},
}};
static_assert([] {
  for (std::size_t i = 1; i < name_from_code.size(); ++i) {
    if (name_from_code[i - 1].code >= name_from_code[i].code) return false;
  }
  return true;
}());

// The part names listed for code, in table order; nullopt when code is not in the table.
constexpr std::optional<std::span<const std::string_view>> find_part_names(std::uint32_t code) {
  for (const code_parts_t& entry : name_from_code) {
    if (entry.code == code) {
      return entry.part_names;
    }
  }
  return std::nullopt;
}

}  // namespace bootlink
