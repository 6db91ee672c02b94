// The checker of the transport's promise, whatever carries its node: several threads call one
// client with random requests and random time-outs (seeded) while the node is disturbed, and on
// after it answers promptly again; then every call is judged. A call breaks the promise with a
// value that answers another request (or no checker request at all), by outlasting its time-out
// by more than a few reader passes on the transport's clock, or by any refusal or error once the
// node has answered promptly for a settling while. Some calls give up quietly (a negative
// time-out). While the node is disturbed the link may fail every write of a call: that call must
// raise the write's error, never return a value or give up quietly; a thread connects the link
// again when it is down. The clock moves only while every thread sleeps
// (QuietProcessClock), so a thread that lacks a core lengthens no call.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app_utils/exception.h"
#include "vela_comm/async_packet_handler.h"
#include "promise_checking_node.h"
#include "quiet_process_clock.h"
#include "test_support/thrown_message.h"

namespace vela::testing::promise {

using milliseconds = std::chrono::milliseconds;

constexpr int kThreads = 4;
constexpr auto kStep = 1ms;
// A wait ends at the reader's first pass after its time-out, and the reader passes at every
// step of the clock: a few steps are the margin.
constexpr auto kMargin = 5 * kStep;
constexpr milliseconds kShortestTimeout{20};
constexpr milliseconds kLongestTimeout{300};
// Once the node answers promptly, what it still owed comes within its longest delay; a frame cut
// before is decided within the receive gap (1 s); calls that waited through both end within their
// time-outs. Calls that start later must all get their answers.
constexpr milliseconds kSettling{2500};
// The clock steps only once every thread slept, so a starved process moves it slowly: a reply
// wait's real-time floor, which only turns a hang into an error, must outlast such a run.
constexpr milliseconds kRealTimeFloor{std::chrono::minutes(10)};

// While the clock stands still, a thread asleep on it looks at its conditions again after this
// much real time. The driver steps as soon as every thread sleeps, and a step wakes every sleeper:
// the slice only catches a change nobody notifies. A shorter one wakes the sleepers for nothing,
// and in a starved process each thread so woken waits milliseconds for a core, during which the
// clock cannot step: the run then no longer ends within a test's limit.
constexpr std::chrono::milliseconds kStandstillSlice{5};
inline std::shared_ptr<ManualClock> checker_clock() {
  return std::make_shared<ManualClock>(ManualClock::time_point(std::chrono::hours(1)), kStandstillSlice);
}

// A seed draws each thread's requests and time-outs and how the node answers each request it
// receives; the threads' interleaving is not the seed's, so a seed draws the same requests and
// answers, not the same run. The test command runs the fixed seeds of each case; the long run
// scales the phases' counts of calls (VELA_PROMISE_CHECK_SCALE, a whole number; 1 when unset) and
// shifts the seeds (VELA_PROMISE_CHECK_SEEDS_FROM: seed 1 becomes 1 + that number).
inline int run_scale() {
  const char* text = std::getenv("VELA_PROMISE_CHECK_SCALE");
  return text == nullptr ? 1 : std::max(1, std::atoi(text));
}
inline std::uint32_t shifted_seed(std::uint32_t seed) {
  const char* text = std::getenv("VELA_PROMISE_CHECK_SEEDS_FROM");
  return seed + (text == nullptr ? 0 : static_cast<std::uint32_t>(std::atol(text)));
}

// A run's length is counted in calls, each thread's, not in time: a starved process moves the
// clock slowly, and a run bounded by the clock would outlast a test's limit. The node is disturbed
// for the first calls, then answers promptly; a thread calls on through the settling while only
// up to its share, and sleeps on the clock for the rest of it; the last calls are checked.
constexpr std::uint32_t kDisturbedCallsPerThread = 6;
constexpr int kSettlingCallsPerThread = 40;
constexpr int kQuietCallsPerThread = 40;

// A share of the calls give up quietly: a negative time-out, an empty reply when no answer came.
constexpr int kQuietPercent = 20;

struct call_t {
  int thread = 0;
  std::uint32_t number = 0;
  std::size_t kind = 0;
  milliseconds timeout{};  // negative: the call gives up quietly
  clock_time start, end;
  std::variant<Packet, std::string> outcome;  // the reply, or the error's message
  bool write_failed = false;                  // the link failed one of its writes
};

// The seam through which the links fail a call's writes: each link calls
// fail_write_if_chosen() on the writing thread before a write goes out, and it throws for
// every write of a call that the checker chose to fail (on that call's thread).
constexpr const char* kWriteError = "the checker's link failed this write";
inline thread_local bool writes_fail = false;
inline thread_local bool a_write_failed = false;
inline void fail_write_if_chosen() {
  if (writes_fail) {
    a_write_failed = true;
    THROW_APP_EXCEPTION(kWriteError);
  }
}

// The link under check: how it tells that nothing is on its way between threads, how it
// connects (when it is down) and disconnects, and how a thread asks through the client.
struct checked_link_t {
  std::function<bool()> nothing_in_flight;
  std::function<void()> connect;
  std::function<Packet(const Packet& request, milliseconds timeout)> ask;
  std::function<void()> disconnect;
};

struct promise_run_t {
  std::vector<call_t> calls;
  clock_time quiet_from;  // calls that start from here on must all get their answers
  std::vector<std::string> connect_errors;  // of the connections after failed writes
};

// Connects the link again, when it is down, before a call, as its user would: a failed write
// takes the link down, and so may a write that another thread's failure refused while this thread
// connected. Another thread's failed write may take the link down while it connects, which the
// connection may raise, and the device's answer to the connection's question may come late, behind
// its late answers: the next attempt connects it. The errors are kept for the summary.
inline void connect_again(const checked_link_t& link, std::vector<std::string>& errors) {
  constexpr int kAttempts = 20;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    try {
      link.connect();
      return;
    } catch (const app_utils::Exception& error) {
      errors.push_back(vela_test::message_of(error));
    } catch (const std::exception& error) {
      errors.push_back(error.what());
    }
  }
}

// Where a run stands: the node turns prompt when the first call past the disturbed ones starts.
class run_phases_t {
 public:
  enum phase_t { disturbed, settling, quiet };

  run_phases_t(PromiseCheckingNode& node, std::uint32_t disturbed_calls) : node(node), disturbed_calls(disturbed_calls) {}

  phase_t of_call(std::uint32_t number, clock_time now) {
    const std::lock_guard lock(mutex);
    if (number <= disturbed_calls) return disturbed;
    if (!quiet_from) {
      node.answer_promptly();
      quiet_from = now + kSettling;
    }
    return now < *quiet_from ? settling : quiet;
  }
  // Once a call past the disturbed ones has started.
  clock_time quiet_from_time() const {
    const std::lock_guard lock(mutex);
    return quiet_from.value();
  }

 private:
  PromiseCheckingNode& node;
  const std::uint32_t disturbed_calls;
  mutable std::mutex mutex;
  std::optional<clock_time> quiet_from;  // mutex
};

inline promise_run_t run_promise_check(const std::shared_ptr<ManualClock>& clock, PromiseCheckingNode& node,
                                       const disturbance_t& disturbance, std::uint32_t seed,
                                       const checked_link_t& link) {
  const int scale = run_scale();
  run_phases_t phases(node, static_cast<std::uint32_t>(scale * kThreads) * kDisturbedCallsPerThread);
  std::vector<std::vector<call_t>> calls(kThreads);
  std::vector<std::string> connect_errors;  // under `connecting` below
  {
    QuietProcessClock driver(clock, kStep, link.nothing_in_flight, [&] { node.on_clock(); });
    link.connect();
    node.disturb(disturbance);
    std::mutex connecting;  // one thread at a time connects the link again
    std::atomic<std::uint32_t> numbers{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 random(seed * 131 + static_cast<std::uint32_t>(t));
        int settling_calls = 0;
        int quiet_calls = 0;
        for (;;) {
          call_t call;
          call.thread = t;
          call.number = ++numbers;
          run_phases_t::phase_t phase = phases.of_call(call.number, clock->current());
          if (phase == run_phases_t::settling && ++settling_calls > scale * kSettlingCallsPerThread) {
            const clock_time quiet_from = phases.quiet_from_time();
            while (clock->current() < quiet_from) clock->sleep_until(quiet_from);
            phase = run_phases_t::quiet;
          }
          if (phase == run_phases_t::quiet && ++quiet_calls > scale * kQuietCallsPerThread) break;
          call.kind = std::uniform_int_distribution<std::size_t>(0, request_kinds().size() - 1)(random);
          call.timeout = milliseconds(
              std::uniform_int_distribution<long>(kShortestTimeout.count(), kLongestTimeout.count())(random));
          std::uniform_int_distribution<int> percent(0, 99);
          if (percent(random) < kQuietPercent) call.timeout = -call.timeout;
          const bool fail_writes =
              phase == run_phases_t::disturbed && percent(random) < disturbance.failed_write_percent;
          const Packet request = request_of(request_kinds()[call.kind], call.number);
          {
            const std::lock_guard lock(connecting);
            connect_again(link, connect_errors);
          }
          writes_fail = fail_writes;  // the call's own writes, not the connection's
          a_write_failed = false;
          call.start = clock->current();
          try {
            call.outcome = link.ask(request, call.timeout);
          } catch (const app_utils::Exception& error) {
            call.outcome = vela_test::message_of(error);
          } catch (const std::exception& error) {
            call.outcome = std::string(error.what());
          }
          call.end = clock->current();
          call.write_failed = a_write_failed;
          writes_fail = false;
          calls[t].push_back(std::move(call));
        }
      });
    }
    threads.clear();  // joins
    link.disconnect();
  }
  promise_run_t run{{}, phases.quiet_from_time(), std::move(connect_errors)};
  for (auto& of_thread : calls) run.calls.insert(run.calls.end(), of_thread.begin(), of_thread.end());
  return run;
}

enum class broken_t { other_answer, failed_when_prompt, outlasted, write_error_lost };

struct broken_promise_t {
  broken_t how;
  const call_t* call;
  std::string text;
};

// Every broken promise, with a line that tells it.
inline std::vector<broken_promise_t> broken_promises(const promise_run_t& run) {
  std::map<std::uint32_t, const call_t*> by_number;
  for (const call_t& call : run.calls) by_number[call.number] = &call;
  std::vector<broken_promise_t> found;
  for (const call_t& call : run.calls) {
    const auto lasted = std::chrono::duration_cast<milliseconds>(call.end - call.start);
    std::ostringstream head;
    head << "thread " << call.thread << " call " << call.number << " (" << request_kinds()[call.kind].name
         << ", time-out " << call.timeout.count() << " ms, from " << (call.start.time_since_epoch() / 1ms) << " ms, "
         << lasted.count() << " ms long): ";
    const auto* error = std::get_if<std::string>(&call.outcome);
    const auto* reply = std::get_if<Packet>(&call.outcome);
    if (call.write_failed && (error == nullptr || error->find(kWriteError) == std::string::npos)) {
      found.push_back({broken_t::write_error_lost, &call,
                       head.str() + "a write of the call failed, and the call " +
                           (error != nullptr        ? "raised another error: " + *error
                            : reply->empty() ? std::string("gave up quietly")
                                             : std::string("returned a value"))});
    }
    const bool gave_up_quietly = reply != nullptr && reply->empty() && call.timeout < 0ms;
    if (gave_up_quietly) {
      if (call.start >= run.quiet_from) {
        found.push_back({broken_t::failed_when_prompt, &call, head.str() + "gave up quietly after the node answered promptly again"});
      }
    } else if (reply != nullptr) {
      const std::optional<answered_t> answered = answered_by(request_kinds()[call.kind], *reply);
      if (!answered) {
        found.push_back({broken_t::other_answer, &call,
                         head.str() + "a value of no such request's form: " + std::to_string(reply->size()) +
                             " bytes, packet id " +
                             (reply->empty() ? "-" : std::to_string(std::to_integer<int>(reply->front())))});
      } else if (answered->call != call.number) {
        const auto other = by_number.find(answered->call);
        found.push_back({broken_t::other_answer, &call,
                         head.str() + "the value answers call " + std::to_string(answered->call) +
                             (other == by_number.end() ? ""
                                                       : std::string(" (") + request_kinds()[other->second->kind].name + ")") +
                             ", the node's request " + std::to_string(answered->serial)});
      }
    } else if (call.start >= run.quiet_from) {
      found.push_back({broken_t::failed_when_prompt, &call, head.str() + "failed after the node answered promptly again: " + *error});
    }
    if (call.end - call.start > std::chrono::abs(call.timeout) + kMargin) {
      found.push_back({broken_t::outlasted, &call, head.str() + "outlasted its time-out: " + (error != nullptr ? *error : "answered")});
    }
  }
  return found;
}

// Fails on every broken promise, showing the first ones. A run that breaks none passes: the
// threads' interleaving is not the seed's, so a run may miss a finding that another finds.
inline void expect_promise_kept(const promise_run_t& run, std::uint32_t seed) {
  std::size_t quiet_calls = 0;
  std::size_t failed_writes = 0;
  for (const call_t& call : run.calls) {
    quiet_calls += call.start >= run.quiet_from ? 1 : 0;
    failed_writes += call.write_failed ? 1 : 0;
  }
  ASSERT_GT(quiet_calls, 0u) << "no call after the node answered promptly again: the run checks nothing";
  const std::vector<broken_promise_t> found = broken_promises(run);
  std::ostringstream shown;
  for (std::size_t i = 0; i < std::min<std::size_t>(found.size(), 12); ++i) shown << "\n  " << found[i].text;
  std::cout << "[ checked  ] " << run.calls.size() << " calls, " << quiet_calls
            << " after the node answered promptly, " << failed_writes << " with a failed write, " << found.size()
            << " broken promises, " << run.connect_errors.size() << " errors of connections after failed writes"
            << (run.connect_errors.empty() ? "" : " (the first: " + run.connect_errors.front() + ")") << "\n";
  EXPECT_TRUE(found.empty()) << found.size() << " broken promises in " << run.calls.size() << " calls (seed " << seed
                              << "):" << shown.str();
}

// The ways the node and its link are disturbed in the runs.
struct disturbance_case_t {
  const char* name;
  disturbance_t disturbance;
};
inline const disturbance_case_t kLateOrNever{"LateOrNever", {30, 15, 0, 600ms, 300ms}};
inline const disturbance_case_t kCut{"LateNeverOrCut", {20, 10, 10, 600ms, 300ms}};
inline const disturbance_case_t kFailedWrites{"LateNeverOrFailedWrite", {30, 15, 0, 600ms, 300ms, 10}};

}  // namespace vela::testing::promise
