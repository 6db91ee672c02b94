// A collection waits for the node's sample turn (held here by a collection that nothing waits
// for, whose samples never come) only within the reply time-out: the time-out bounds the turn, as
// a request's bounds its own, and a turn that has not come by then leaves the collection unsent,
// with a text that names the turn and says to ask again.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "../vela_comm/watched_calls.h"
#include "test_support/thrown_message.h"
#include "turns_bench.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using testing::collect;
using testing::eventually;
using testing::finished;
using testing::has_returned;
using testing::Link;
using testing::TurnsBench;

constexpr int kCount = 20;
constexpr auto kStep = 10ms;

std::string outcome_of_collection(VelaClient& client) {
  try {
    return "collected " + std::to_string(collect(client, kCount).size());
  } catch (const app_utils::Exception& error) {
    return vela_test::message_of(error);
  }
}

class CollectionTurnBound : public ::testing::TestWithParam<Link> {
 protected:
  // Moves the clock in steps while `going_on`, each once nothing is in flight, the reader has
  // passed and the watched calls have returned or blocked: they can only be waiting on the clock.
  void run_clock_while(const std::function<bool()>& going_on) {
    const auto give_up = std::chrono::steady_clock::now() + testing::kHangLimit;
    while (going_on()) {
      testing::require_ended(std::chrono::steady_clock::now() <= give_up && eventually([&] { return settled(); }),
                             "the run of the clock to end");
      bench.hub().wait_background_thread(2);
      calls.step_once_blocked(*bench.link.clock, kStep, [&] { return settled(); });
    }
  }
  bool settled() { return testing::nothing_in_flight(bench.hub(), bench.device); }

  TurnsBench bench{GetParam()};
  testing::WatchedCalls calls;
};

TEST_P(CollectionTurnBound, ATurnThatComesTooLateSendsNothingAndNamesTheTurn) {
  // The kept collection holds the turn until its samples came, not until real time ran out under
  // a slow host.
  bench.hub().set_real_time_floor(testing::kHangLimit);
  mc_sample_spec_t spec;
  spec.num_samples = kCount;
  bench.client->collect_samples_async(spec, true);
  ASSERT_TRUE(eventually([&] { return bench.sample_requests_seen() == 1; })) << "the kept collection's request";
  const unsigned long waits = bench.waited_for_samples();
  const auto start = bench.link.clock->current();
  auto other = calls.start([&] { return outcome_of_collection(*bench.client); });
  ASSERT_TRUE(eventually([&] { return bench.waited_for_samples() > waits || has_returned(other); }))
      << "the collection waits for its turn";

  run_clock_while([&] { return bench.link.clock->current() < start + AsyncPacketHandler::default_reply_timeout + kStep; });
  // Its wait ends at the reader's pass past its 500 ms, with no further step of the clock; a
  // woken waiter returns within microseconds, so the bound only turns a hang into a failure.
  const bool returned_in_time = eventually([&] { return has_returned(other); }, 10s);
  EXPECT_TRUE(returned_in_time) << "the collection still waits once the clock ran its 500 ms and a step on";
  if (!returned_in_time) {
    // The kept collection's samples hand it the turn; its own end its wait, so no thread outlives
    // the test.
    bench.send_samples(1, kCount);
    if (eventually([&] { return bench.sample_requests_seen() == 2; })) {
      bench.send_samples(2, kCount);
    }
  }
  const std::string outcome = finished(other, "the collection");
  EXPECT_EQ(bench.sample_requests_seen(), 1U) << "a collection whose turn came too late sent its request";
  const std::string samples_id = bench.hub().reply_id_to_str(bench.hub().samples_exchange_id(testing::kNode));
  EXPECT_EQ(outcome, samples_id + " timed out after 500ms waiting for the turn of " + samples_id +
                         ", which another collection of node 2 or a move of its id holds: no sample request sent - "
                         "ask again once that ended");
}

INSTANTIATE_TEST_SUITE_P(Links, CollectionTurnBound, ::testing::Values(Link::lone, Link::gateway), testing::link_name);

}  // namespace
}  // namespace vela
