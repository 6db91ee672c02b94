// Bounded waits for a call under test that runs on another thread. A call that outlasts the
// hang limit ends the test program with a failure naming what was waited for: the hung thread
// still uses the test's objects, so neither the test nor the program can go on without it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <source_location>
#include <string_view>
#include <utility>

#include "test_support/eventually.h"

namespace vela::testing {

// Whether the call behind `result` has returned, without waiting.
template <class T>
bool has_returned(const std::future<T>& result) {
  return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Ends the test program unless `ended`, the outcome of a bounded wait, says the wait ended.
inline void require_ended(bool ended, std::string_view waited_for,
                          std::source_location where = std::source_location::current()) {
  if (ended) {
    return;
  }
  // On the error stream: a test may be capturing the standard output.
  std::fprintf(stderr, "%s:%u: Failure\nwaited in vain for %.*s (%lld s); ending the test program\n",
               where.file_name(), static_cast<unsigned>(where.line()), static_cast<int>(waited_for.size()),
               waited_for.data(), static_cast<long long>(kHangLimit.count()));
  std::abort();
}

// What the call behind `result` returned (or its error, thrown again), once it returned.
template <class T>
T finished(std::future<T>& result, std::string_view waited_for,
           std::source_location where = std::source_location::current()) {
  require_ended(result.wait_for(kHangLimit) == std::future_status::ready, waited_for, where);
  return result.get();
}

template <class T>
T finished(std::future<T>&& result, std::string_view waited_for,
           std::source_location where = std::source_location::current()) {
  return finished(result, waited_for, where);
}

// The steps a workload has taken, for the wait below. Counted relaxed: the count orders
// nothing between the workload's threads, so a race between them stays in sight of
// ThreadSanitizer.
class step_count {
 public:
  void step() { count_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t taken() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> count_{0};
};

// The same for a call that takes many steps (a workload on several threads, say), however
// slow the machine: the wait goes on as long as `progress`, a count of the steps taken so far,
// moves within each hang limit.
template <class T>
T finished(std::future<T>& result, const std::function<std::uint64_t()>& progress, std::string_view waited_for,
           std::source_location where = std::source_location::current()) {
  std::uint64_t seen = progress();
  auto moved_at = std::chrono::steady_clock::now();
  while (result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    if (const std::uint64_t now = progress(); now != seen) {
      seen = now;
      moved_at = std::chrono::steady_clock::now();
    }
    require_ended(std::chrono::steady_clock::now() - moved_at <= kHangLimit, waited_for, where);
  }
  return result.get();
}

// Runs body on a new thread (its thread-locals fresh) and returns what it returned, once it
// returned.
template <class Body>
auto on_new_thread(Body&& body, std::string_view waited_for,
                   std::source_location where = std::source_location::current()) {
  return finished(std::async(std::launch::async, std::forward<Body>(body)), waited_for, where);
}

}  // namespace vela::testing
