// The simulated microcontrollers' unique ids: one per simulation thread, the last byte
// counting the threads of the process. Other tests of this program may have taken ids before,
// so the count is checked from wherever it stands.
#include "vela_mc/unique_id.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <future>
#include <set>
#include <vector>

#include "test_support/finished.h"

namespace {

using id_t = std::array<std::uint8_t, hw::kUniqueIdBytes>;

id_t copy_id(const std::uint8_t* bytes) {
  id_t id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = bytes[i];
  return id;
}

// Each thread's id at its first and second call.
std::pair<id_t, id_t> ids_of_new_thread() {
  return vela::testing::on_new_thread(
      [] { return std::pair{copy_id(hw::getSTM32_UUID()), copy_id(hw::getSTM32_UUID())}; }, "a new thread's ids");
}

TEST(UniqueId, ThreadsGetConsecutiveLastBytesAndKeepTheirId) {
  const std::uint8_t start = ids_of_new_thread().first.back();
  for (std::uint8_t step = 1; step < 4; ++step) {
    const auto [first, second] = ids_of_new_thread();
    EXPECT_EQ(first, (id_t{0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFE, 0xFF, static_cast<std::uint8_t>(start + step)}));
    EXPECT_EQ(second, first);
  }
}

TEST(UniqueId, ThreadsStartingTogetherGetDifferentIds) {
  constexpr int kThreads = 32;
  std::vector<std::uint8_t> last_bytes(kThreads);
  std::vector<std::future<void>> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.push_back(std::async(std::launch::async,
                                 [&last_bytes, i] { last_bytes[i] = hw::getSTM32_UUID()[hw::kUniqueIdBytes - 1]; }));
  }
  for (std::future<void>& thread : threads) vela::testing::finished(thread, "a thread's id");
  const std::set<std::uint8_t> distinct(last_bytes.begin(), last_bytes.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads));
}

}  // namespace
