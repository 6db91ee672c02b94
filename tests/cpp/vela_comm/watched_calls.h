// Calls under test on threads of their own, watched by a test that moves a manual clock while
// they wait: a step is taken only once every such call has returned or blocked, and never under a
// call that read the clock since the driver looked (to take the start of its reply wait, say).
// A call that has yet to get a core, or to take its next step after a reply, so lets no time
// pass, and a wait that a call starts is met by its answer before the clock moves under it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "manual_clock.h"
#include "test_support/eventually.h"
#include "test_support/finished.h"
#include "test_support/thread_state.h"

namespace vela::testing {

class WatchedCalls {
 public:
  // Runs fn on a new thread, watched until it returns, and returns its result (or its error) as
  // a future.
  template <class Fn>
  auto start(Fn fn) {
    auto call = std::make_shared<Call>();
    {
      const std::lock_guard lock(mutex);
      calls.push_back(call);
    }
    return std::async(std::launch::async, [call, fn = std::move(fn)]() mutable {
      call->thread.store(std::this_thread::get_id());
      call->tid.store(gettid());
      const Ending ending{*call};
      return fn();
    });
  }

  // Moves clock by step once every watched call has returned or blocked, if `settled` then
  // holds (nothing on its way to a waiter, say: a call that blocked in its reply wait may then
  // only be waiting on the clock). Returns whether it stepped: it does not when settled fails,
  // nor when a call read the clock after the look at its thread, which then goes first.
  bool step_once_blocked(ManualClock& clock, std::chrono::nanoseconds step, const std::function<bool()>& settled) const {
    require_ended(eventually([this] { return all_blocked(); }), "the calls on other threads to block or return");
    std::vector<std::thread::id> threads;
    {
      const std::lock_guard lock(mutex);
      for (const std::shared_ptr<Call>& call : calls) {
        threads.push_back(call->thread.load());
      }
    }
    const std::size_t reads = clock.reads_by(threads);
    // Looked at after the count of reads: a call woken since the first look shows here, or its
    // read shows at the step.
    return all_blocked() && settled() && clock.advance_unless_read(threads, reads, step);
  }

  // Whether every call has returned or sleeps, blocked.
  bool all_blocked() const {
    const std::lock_guard lock(mutex);
    return std::all_of(calls.begin(), calls.end(), [](const std::shared_ptr<Call>& call) {
      const pid_t tid = call->tid.load();
      return call->returned.load() || (tid != 0 && is_sleeping(tid));
    });
  }

 private:
  struct Call {
    std::atomic<std::thread::id> thread{};
    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false};
  };
  // Marks the call returned however fn ends, by a value or an error.
  struct Ending {
    Call& call;
    ~Ending() { call.returned.store(true); }
  };

  mutable std::mutex mutex;
  std::vector<std::shared_ptr<Call>> calls;  // mutex
};

}  // namespace vela::testing
