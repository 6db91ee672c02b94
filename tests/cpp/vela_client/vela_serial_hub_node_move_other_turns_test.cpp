// A node's move waits for the node's sample turn before it starts (another thread's collection
// holds it until its samples came). The wait counts against the move's time-out, as a request's
// turn counts against its own: a turn that comes too late leaves the move unsent.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "../vela_comm/watched_calls.h"
#include "hub_test_support.h"
#include "test_support/thrown_message.h"
#include "turns_bench.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using testing::collect;
using testing::eventually;
using testing::FakeVela;
using testing::finished;
using testing::has_returned;
using testing::Link;
using testing::TurnsBench;

constexpr auto kTimeOut = AsyncPacketHandler::default_reply_timeout;
constexpr auto kStep = 10ms;
constexpr int kCount = 20;

template <class Fn>
std::string outcome_of(Fn fn) {
  try {
    return fn() ? "moved" : "not moved";
  } catch (const app_utils::Exception& error) {
    return vela_test::message_of(error);
  }
}

// Moves the clock in steps while `going_on`, each once nothing is in flight, the reader has passed
// and every watched call has returned or blocked: they can then only be waiting on the clock.
void run_clock_while(VelaSerialHub& hub, FakeVela& device, testing::ManualClock& clock,
                     const testing::WatchedCalls& calls, const std::function<bool()>& going_on) {
  const auto settled = [&] { return testing::nothing_in_flight(hub, device); };
  const auto give_up = std::chrono::steady_clock::now() + testing::kHangLimit;
  while (going_on()) {
    testing::require_ended(std::chrono::steady_clock::now() <= give_up && eventually(settled),
                           "the run of the clock to end");
    hub.wait_background_thread(2);
    calls.step_once_blocked(clock, kStep, settled);
  }
}

// The sample turn, held by another thread's collection that waits for its samples.
struct SampleTurnRow {
  const char* name;
  std::optional<std::chrono::milliseconds> samples_at;  // when the collection's samples come; none: never
};

class MoveBehindACollection : public ::testing::TestWithParam<std::tuple<Link, SampleTurnRow>> {
 protected:
  void run_clock_to(testing::ManualClock::time_point until) {
    run_clock_while(bench.hub(), bench.device, *bench.link.clock, calls,
                    [&] { return bench.link.clock->current() < until; });
  }

  TurnsBench bench{std::get<0>(GetParam())};
  testing::WatchedCalls calls;
};

TEST_P(MoveBehindACollection, TheWaitForTheSampleTurnCountsAgainstTheMovesTimeOut) {
  const SampleTurnRow& row = std::get<1>(GetParam());
  // The collection holds the turn until its samples came, not until real time ran out under a
  // slow host.
  bench.hub().set_real_time_floor(testing::kHangLimit);
  auto collection = calls.start([&] { return collect(*bench.client, kCount); });
  ASSERT_TRUE(eventually([&] { return bench.sample_requests_seen() == 1; })) << "the collection's request";
  const unsigned long waits = bench.waited_for_samples();
  const auto start = bench.link.clock->current();
  auto move = calls.start([&] { return outcome_of([&] { return bench.push(testing::Road::push_node_id, *bench.client); }); });
  ASSERT_TRUE(eventually([&] { return bench.waited_for_samples() > waits || has_returned(move); }))
      << "the move waits for the sample turn";

  if (row.samples_at) {
    run_clock_to(start + *row.samples_at);
    bench.send_samples(1, kCount);
    EXPECT_EQ(finished(collection, "the collection").size(), static_cast<std::size_t>(kCount));
    ASSERT_TRUE(eventually([&] { return bench.moves_seen() == 1 || has_returned(move); }))
        << "the move is sent once its turn came";
  }
  run_clock_to(start + kTimeOut + kStep);
  // Its wait ends at the reader's pass past its 500 ms, with no further step of the clock; a
  // woken waiter returns within microseconds, so the bound only turns a hang into a failure.
  const bool returned_in_time = eventually([&] { return has_returned(move); }, 10s);
  EXPECT_TRUE(returned_in_time) << "the move still waits once the clock ran its 500 ms and a step on from its start";
  if (!row.samples_at) {
    // The collection's samples end it, and hand the turn on, so that no thread outlives the test.
    bench.send_samples(1, kCount);
    EXPECT_EQ(finished(collection, "the collection").size(), static_cast<std::size_t>(kCount));
  }
  // Run on to its end, so that no thread outlives the test.
  run_clock_while(bench.hub(), bench.device, *bench.link.clock, calls, [&] { return !has_returned(move); });
  const std::string outcome = finished(move, "the move");
  if (row.samples_at) {
    EXPECT_EQ(bench.moves_seen(), 1U);
    EXPECT_NE(outcome.find("after 500ms"), std::string::npos) << outcome;
    EXPECT_NE(outcome.find("may still move to 7 - its client follows it when it confirms"), std::string::npos)
        << outcome;
  } else {
    EXPECT_EQ(bench.moves_seen(), 0U) << "a move whose turn came too late was sent";
    const std::string samples_id = bench.hub().reply_id_to_str(bench.hub().samples_exchange_id(testing::kNode));
    EXPECT_NE(outcome.find(samples_id + " timed out after 500ms waiting for the turn of " + samples_id +
                           ", which a collection of node 2's samples holds: no move sent - ask again once it ended"),
              std::string::npos)
        << outcome;
  }
  EXPECT_EQ(bench.client->get_node_id(), testing::kNode);
}

constexpr SampleTurnRow kSampleTurnRows[] = {
    {"TurnTooLate", std::nullopt},
    {"TurnAfter400ms", 400ms},
};

INSTANTIATE_TEST_SUITE_P(Rows, MoveBehindACollection,
                         ::testing::Combine(::testing::Values(Link::lone, Link::gateway),
                                            ::testing::ValuesIn(kSampleTurnRows)),
                         [](const auto& info) {
                           return testing::name_of(std::get<0>(info.param)) + std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace vela
