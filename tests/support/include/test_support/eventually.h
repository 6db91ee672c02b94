// Bounded real-time waits for another thread's progress: the bound only turns a hang into a
// failure, so it is far longer than any machine needs.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace vela::testing {

// Longer than any machine needs for what the tests wait for; reaching it means a hang.
constexpr auto kHangLimit = std::chrono::seconds(30);

// Polls the condition in real time until it holds (true) or the limit passes (false).
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = kHangLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace vela::testing
