// A node's move waits for turns besides its answer's: the node's sample turn before it starts
// (another thread's collection holds it until its samples came), and, after a scan answer from the
// old id, the turn of the question where the node is (another thread's pull of that parameter
// holds it). Each wait counts against a time-out, as a request's turn counts against its own: a
// turn that comes too late leaves the step unsent.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../vela_comm/watched_calls.h"
#include "hub_test_support.h"
#include "test_support/thrown_message.h"
#include "turns_bench.h"
#include "wire_ids.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using namespace testing::wire;
using testing::bytes;
using testing::collect;
using testing::eventually;
using testing::FakeNode;
using testing::FakeVela;
using testing::finished;
using testing::has_returned;
using testing::HubOnFake;
using testing::Link;
using testing::Packet;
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

constexpr std::uint8_t kFirst = 2;
constexpr std::uint8_t kFirstsNewId = 7;

Packet wrapped(std::uint8_t node, const Packet& inner) { return testing::cat(bytes({FakeVela::kWrap, node}), inner); }

// Behind a gateway, a node that answered its move from its old id is asked where it is; another
// thread's pull of its can_bus_id holds that question's turn past the move's time-out. The
// question is not sent: the node told nothing in time, and the move goes on as the code goes on
// after an unanswered question, with its old-style request.
TEST(MoveQuestionTurn, AQuestionWhoseTurnComesTooLateIsNotSent) {
  FakeVela device{1, {FakeNode(kFirst), FakeNode(3)}};
  HubOnFake link{device};
  ASSERT_TRUE(link.connect(2));
  VelaSerialHub& hub = *link.hub;
  // The pull holds the turn for its time-out on the clock, not until real time ran out under a
  // slow host.
  hub.set_real_time_floor(testing::kHangLimit);
  const Packet pull_can_id = bytes({kPullSingleParam, 0, kCanBusId});
  const Packet new_style_move = wrapped(kFirst, bytes({kScanBus, kFirst, kFirstsNewId}));
  const Packet old_style_move = wrapped(kFirst, bytes({kPushSingleParam, 1, kCanBusId, kFirstsNewId}));
  // The node leaves the pull and both moves unanswered: the test answers the new-style move itself.
  device.set_script([&](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
    const Packet sent(packet.begin(), packet.end());
    if (sent == wrapped(kFirst, pull_can_id) || sent == new_style_move || sent == old_style_move) {
      return std::vector<Packet>{};
    }
    return std::nullopt;
  });
  testing::WatchedCalls calls;
  const auto run_clock_while_going = [&](const std::function<bool()>& going_on) {
    run_clock_while(hub, device, *link.clock, calls, going_on);
  };

  auto pull = calls.start([&] {
    try {
      return "answered with " + std::to_string(hub.send_packet_wait_reply(kFirst, pull_can_id, 4 * kTimeOut).size());
    } catch (const app_utils::Exception& error) {
      return vela_test::message_of(error);
    }
  });
  ASSERT_TRUE(eventually([&] { return device.count_received(wrapped(kFirst, pull_can_id)) == 1; }))
      << "the other thread's pull";
  const auto start = link.clock->current();
  auto move = calls.start([&] { return outcome_of([&] { return hub.move_node_id(kFirst, kFirstsNewId); }); });
  ASSERT_TRUE(eventually([&] { return device.count_received(new_style_move) == 1 || has_returned(move); }))
      << "the move is sent";
  const int question_id = AsyncPacketHandler::make_reply_id(kFirst, kPullSingleParam);
  const unsigned long waits = hub.waited_stats()[question_id];
  // The node answers from its old id: the hub asks where it is, in the turn that the pull holds.
  device.port().send_to_host(bytes({kScanBus, kFirst}));
  ASSERT_TRUE(eventually([&] { return hub.waited_stats()[question_id] > waits || has_returned(move); }))
      << "the question waits for its turn";

  run_clock_while_going([&] { return link.clock->current() < start + kTimeOut + kStep; });
  // Its turn given up at the reader's pass past its 500 ms, the move goes on with no further step
  // of the clock; the bound only turns a hang into a failure.
  EXPECT_TRUE(eventually([&] { return device.count_received(old_style_move) == 1 || has_returned(move); }, 10s))
      << "the move still waits for the question's turn once the clock ran its 500 ms and a step on";
  // Run on to the ends of both, so that no thread outlives the test.
  run_clock_while_going([&] { return !has_returned(move) || !has_returned(pull); });
  EXPECT_EQ(device.count_received(wrapped(kFirst, pull_can_id)), 1U) << "the question was sent once its turn came";
  EXPECT_EQ(device.count_received(old_style_move), 1U);
  const std::string outcome = finished(move, "the move");
  EXPECT_NE(outcome.find("may still move to 7 - its client follows it when it confirms"), std::string::npos)
      << outcome;
  const std::string pulled = finished(pull, "the pull");
  // Unanswered, it ends by its time-out, or by real time under a host so slow that the run of the
  // clock outlasted the floor.
  EXPECT_NE(pulled.find("waiting for PullSingleParam[2]"), std::string::npos) << pulled;
}

}  // namespace
}  // namespace vela
