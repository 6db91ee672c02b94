// The application's fault history: 25 entries and a count the command handler sends with them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "vela_mc/fault_context.h"

namespace vela {

struct fault_history_t {
  static constexpr std::size_t kEntries = 25;
  // Once the ring has filled, the count runs from 25 to 49 and then back to 25, so a count
  // of 25 or more tells the host the ring is full while the newest entry stays at
  // (count - 1) mod 25.
  static constexpr std::uint64_t kCountWrap = 2 * kEntries - 1;

  std::array<fault_context_t, kEntries> entries{};
  std::uint64_t count = 0;

  // The entry the next fault is written into (index count mod 25); advances the count.
  fault_context_t& next_entry();
  // The entry written last; entry 0 while nothing has been recorded.
  const fault_context_t& newest() const;
};
static_assert(std::is_standard_layout_v<fault_history_t>);
static_assert(std::is_trivially_copyable_v<fault_history_t>);

}  // namespace vela
