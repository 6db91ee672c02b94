// Bounded waits for a call under test that runs on another thread. A call that outlasts the
// hang limit ends the test program with a failure naming what was waited for: the hung thread
// still uses the test's objects, so neither the test nor the program can go on without it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <source_location>
#include <string_view>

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
  ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
      << "waited in vain for " << waited_for << " (" << kHangLimit.count() << " s); ending the test program";
  std::fflush(stdout);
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

}  // namespace vela::testing
