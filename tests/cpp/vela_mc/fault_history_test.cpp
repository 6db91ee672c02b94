// The fault history's ring and the count rule the host reads with it.
#include "vela_mc/fault_history.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Records faults numbered 1..n by their cycle count; returns the index written for each.
std::vector<std::size_t> record(vela::fault_history_t& history, int n) {
  std::vector<std::size_t> indices;
  for (int i = 1; i <= n; ++i) {
    // A reference to the slot in the ring itself: what is written through it is the stored record,
    // and the call has already counted it.
    vela::fault_context_t& entry = history.next_entry();
    entry.cycles_running = static_cast<std::uint32_t>(i);
    // The distance from the start of the array gives the slot actually used, independent of the
    // count rule under test.
    indices.push_back(static_cast<std::size_t>(&entry - history.entries.data()));
  }
  return indices;
}

TEST(FaultHistory, StartsEmptyWithUnmeasuredEntries) {
  const vela::fault_history_t history;
  EXPECT_EQ(history.count, 0u);
  for (const auto& entry : history.entries) {
    EXPECT_EQ(entry.fault, vela::FaultType_wrapper_t::NoFault);
    EXPECT_EQ(entry.time.value(), 0.0f);
    EXPECT_TRUE(std::isnan(entry.current.value()));
    EXPECT_TRUE(std::isnan(entry.board_temp.value()));
    EXPECT_EQ(entry.cycles_running, 0u);
    EXPECT_EQ(entry.drv8353_fault1, 0u);
  }
}

// The count runs to 49 and then drops to 25, never lower once the ring is full, so 25 or more
// tells the host that all 25 slots are filled. The last slot written is (count - 1) % 25: a count
// of 26 gives slot 0, and 49 gives slot 23.
struct CountCase {
  int faults;
  std::uint64_t count;
  std::size_t last_index;
};

class FaultHistoryCount : public testing::TestWithParam<CountCase> {};

TEST_P(FaultHistoryCount, FollowsTheRingRule) {
  vela::fault_history_t history;
  const auto indices = record(history, GetParam().faults);
  EXPECT_EQ(history.count, GetParam().count);
  EXPECT_EQ(indices.back(), GetParam().last_index);
  // The cycle count doubles as the fault's number, so this proves newest() finds the last one
  // recorded, also after a wrap.
  EXPECT_EQ(history.newest().cycles_running, static_cast<std::uint32_t>(GetParam().faults));
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultHistoryCount,
                         testing::Values(CountCase{1, 1, 0}, CountCase{24, 24, 23},
                                         CountCase{25, 25, 24},
                                         CountCase{26, 26, 0},  // overwrites entry 0
                                         CountCase{49, 49, 23},
                                         CountCase{50, 25, 24},  // back to 25, writes entry 24
                                         CountCase{51, 26, 0}, CountCase{75, 25, 24}));

TEST(FaultHistory, WritesEveryIndexInTurnAcrossTheWrap) {
  vela::fault_history_t history;
  const auto indices = record(history, 100);
  // Steady steps through two counter drops, at faults 50 and 75, show that lowering the count
  // skips or repeats no slot.
  for (std::size_t i = 0; i < indices.size(); ++i) EXPECT_EQ(indices[i], i % 25) << i;
}

TEST(FaultHistory, NewestOfAnEmptyHistoryIsTheFirstSlot) {
  const vela::fault_history_t history;
  // With a count of zero there is no last entry, yet the reference must still point into the
  // array.
  EXPECT_EQ(&history.newest(), &history.entries[0]);
}

}  // namespace
