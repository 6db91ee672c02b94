// A sample collection started without waiting, off the hub's reader, keeps the node's sample
// turn until its samples came: a collection another thread starts meanwhile waits for them, or
// it would restart the node's sampler and take the first collection's samples for its own. A
// move of the node's id does not wait for them, and goes before a collection queued for them.
// A restart ends the collection it cuts, whether a thread waits for it or not.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "test_support/thrown_message.h"
#include "turns_bench.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using testing::collect;
using testing::eventually;
using testing::finished;
using testing::Link;
using testing::request_numbers;
using testing::TurnsBench;

constexpr int kCount = 20;

class AsyncCollectionTurn : public ::testing::TestWithParam<Link> {
 protected:
  void collect_without_waiting() {
    mc_sample_spec_t spec;
    spec.num_samples = kCount;
    bench.client->collect_samples_async(spec, true);
  }

  TurnsBench bench{GetParam()};
};

TEST_P(AsyncCollectionTurn, AnotherThreadsCollectionWaitsUntilItsSamplesCame) {
  collect_without_waiting();
  ASSERT_TRUE(eventually([&] { return bench.sample_requests_seen() == 1; })) << "the collection's request";
  auto other = std::async(std::launch::async, [&] { return collect(*bench.client, kCount); });
  ASSERT_TRUE(eventually([&] { return bench.waited_for_samples() == 1 || bench.sample_requests_seen() == 2; }))
      << "the other collection neither waited for its turn nor sent its request";
  EXPECT_EQ(bench.sample_requests_seen(), 1U) << "the other collection did not wait for the first one's samples";
  bench.send_samples(1, kCount);
  ASSERT_TRUE(eventually([&] { return bench.sample_requests_seen() == 2; })) << "the other collection's request";
  EXPECT_EQ(request_numbers(bench.client->collected_samples().as_vector()), std::vector<int>(kCount, 1));
  bench.send_samples(2, kCount);
  EXPECT_EQ(request_numbers(finished(other, "the other collection")), std::vector<int>(kCount, 2));
}

TEST_P(AsyncCollectionTurn, AloneItCollectsItsSamples) {
  collect_without_waiting();
  ASSERT_TRUE(eventually([&] { return bench.sample_requests_seen() == 1; })) << "the collection's request";
  EXPECT_EQ(bench.sample_request(0), kCount);
  bench.send_samples(1, kCount);
  ASSERT_TRUE(eventually([&] { return bench.client->collected_samples().size() == kCount; }));
  EXPECT_EQ(request_numbers(bench.client->collected_samples().as_vector()), std::vector<int>(kCount, 1));
}

// The thread that started the collection replaces it with its next one, as it always could.
TEST_P(AsyncCollectionTurn, ItsOwnThreadsNextCollectionReplacesIt) {
  collect_without_waiting();
  auto node = std::async(std::launch::async, [&] {
    if (eventually([&] { return bench.sample_requests_seen() == 2; })) {
      bench.send_samples(2, kCount);
    }
  });
  EXPECT_EQ(request_numbers(collect(*bench.client, kCount)), std::vector<int>(kCount, 2));
  node.get();
  EXPECT_EQ(bench.sample_requests_seen(), 2U);
}

// Samples that never come keep the turn only as long as a collection's wait would last.
TEST_P(AsyncCollectionTurn, ItsTurnLapsesWhenItsSamplesDoNotCome) {
  bench.hub().set_real_time_floor(100ms);
  collect_without_waiting();
  // The other collection's own wait must not end at that floor.
  bench.hub().set_real_time_floor(testing::kHangLimit);
  auto other = std::async(std::launch::async, [&] { return collect(*bench.client, kCount); });
  ASSERT_TRUE(eventually([&] { return bench.sample_requests_seen() == 2; })) << "the other collection's request";
  bench.send_samples(2, kCount);
  EXPECT_EQ(request_numbers(finished(other, "the other collection")), std::vector<int>(kCount, 2));
}

// A move that ends the kept turn takes the node's sample turn itself, ahead of a collection
// queued for it: handed to that collection, the turn would let its request restart the sampler
// while the kept collection's samples still come, and they would count as its own.
TEST_P(AsyncCollectionTurn, AMoveEndingItGoesBeforeACollectionQueuedForItsTurn) {
  collect_without_waiting();
  ASSERT_TRUE(eventually([&] { return bench.sample_requests_seen() == 1; })) << "the kept collection's request";
  auto queued = std::async(std::launch::async, [&] { return collect(*bench.client, kCount); });
  ASSERT_TRUE(eventually([&] { return bench.waited_for_samples() == 1; })) << "the other collection never queued";
  auto move = std::async(std::launch::async, [&] { return bench.push(testing::Road::push_node_id, *bench.client); });
  ASSERT_TRUE(eventually([&] { return bench.moves_seen() == 1 || bench.sample_requests_seen() == 2; }))
      << "neither the move nor the queued collection went on";
  EXPECT_EQ(bench.sample_requests_seen(), 1U) << "the queued collection went before the move";
  // The rest of the kept collection's samples, before the node restarts its sampler.
  bench.send_samples(1, kCount / 2);
  ASSERT_TRUE(eventually([&] { return bench.client->collected_samples().size() == kCount / 2; }));
  EXPECT_EQ(request_numbers(bench.client->collected_samples().as_vector()), std::vector<int>(kCount / 2, 1));
  if (bench.moves_seen() == 1) {
    bench.take_move();
    bench.acknowledge_move();
  }
  ASSERT_TRUE(eventually([&] { return bench.sample_requests_seen() == 2; })) << "the queued collection's request";
  bench.send_samples(2, kCount);
  EXPECT_EQ(request_numbers(finished(queued, "the queued collection")), std::vector<int>(kCount, 2));
  if (bench.moves_seen() == 0) {
    ASSERT_TRUE(eventually([&] { return bench.moves_seen() == 1; })) << "the move after the queued collection";
    bench.take_move();
    bench.acknowledge_move();
  }
  EXPECT_TRUE(finished(move, "the move"));
  EXPECT_EQ(bench.client->get_node_id(), testing::kMovedTo);
}

INSTANTIATE_TEST_SUITE_P(Links, AsyncCollectionTurn, ::testing::Values(Link::lone, Link::gateway), testing::link_name);

// A move of the node's id beside a collection that nothing waits for, started on the moving
// thread or another: the move ends the kept turn and leaves at once, as it did before turns
// were kept, and the client follows the node. Waiting for the samples would hold it until the
// turn lapses, past its own time-out; on its own thread the turn would refuse it.
struct MoveRow {
  const char* name;
  bool on_the_collecting_thread;
  std::function<bool(TurnsBench&)> move;
};

const MoveRow kMoveRows[] = {
    {"HubPushCanIdOfTheCollectingThread", true,
     [](TurnsBench& bench) { return bench.hub().push_can_id(testing::kNode, testing::kMovedTo); }},
    {"HubPushCanIdOfAnotherThread", false,
     [](TurnsBench& bench) { return bench.hub().push_can_id(testing::kNode, testing::kMovedTo); }},
    {"PushNodeIdOfTheCollectingThread", true,
     [](TurnsBench& bench) { return bench.push(testing::Road::push_node_id, *bench.client); }},
    {"PushNodeIdOfAnotherThread", false,
     [](TurnsBench& bench) { return bench.push(testing::Road::push_node_id, *bench.client); }},
    {"PushedCanBusIdOfTheCollectingThread", true,
     [](TurnsBench& bench) { return bench.push(testing::Road::pushed_can_bus_id, *bench.client); }},
    {"PushedCanBusIdOfAnotherThread", false,
     [](TurnsBench& bench) { return bench.push(testing::Road::pushed_can_bus_id, *bench.client); }},
};

void PrintTo(const MoveRow& row, std::ostream* out) { *out << row.name; }

class MoveBesideAKeptCollection : public ::testing::TestWithParam<std::tuple<Link, MoveRow>> {};

// What the move returned, or its error's message.
std::string outcome_of(std::future<bool>& move) {
  try {
    return finished(move, "the move") ? "moved" : "not moved";
  } catch (const app_utils::Exception& error) {
    return vela_test::message_of(error);
  }
}

TEST_P(MoveBesideAKeptCollection, TheMoveLeavesAtOnceAndTheClientFollowsTheNode) {
  const auto& [link, row] = GetParam();
  TurnsBench bench(link);
  // The kept turn lapses only well past the wait below: a move that waits for it is seen.
  bench.hub().set_real_time_floor(10 * testing::kHangLimit);
  mc_sample_spec_t spec;
  spec.num_samples = kCount;
  std::future<bool> move;
  if (row.on_the_collecting_thread) {
    move = std::async(std::launch::async, [&] {
      bench.client->collect_samples_async(spec, true);
      return row.move(bench);
    });
  } else {
    bench.client->collect_samples_async(spec, true);
    move = std::async(std::launch::async, [&] { return row.move(bench); });
  }
  ASSERT_TRUE(eventually([&] {
    return bench.moves_seen() == 1 || testing::has_returned(move) || bench.waited_for_samples() > 0;
  })) << "the move neither left, nor returned, nor waited for the sample turn";
  const bool left = bench.moves_seen() == 1;
  EXPECT_TRUE(left) << "the move waited for the kept collection's samples or was refused";
  EXPECT_EQ(bench.sample_requests_seen(), 1U);
  if (!left && !testing::has_returned(move)) {
    bench.send_samples(1, kCount);  // ends the turn the move waits for, so the test ends
    ASSERT_TRUE(eventually([&] { return bench.moves_seen() == 1; })) << "the move after the samples";
  }
  if (bench.moves_seen() == 1) {
    bench.take_move();
    bench.acknowledge_move();
  }
  EXPECT_EQ(outcome_of(move), "moved");
  EXPECT_EQ(bench.client->get_node_id(), testing::kMovedTo);
  bench.hub().set_real_time_floor(AsyncPacketHandler::default_real_time_floor);
  // A collection of another thread on the new id is not held by the ended turn.
  auto next = std::async(std::launch::async, [&] { return collect(*bench.client, 5); });
  ASSERT_TRUE(eventually([&] { return bench.sample_requests_seen() == 2; })) << "the next sample request";
  bench.send_samples(2, 5);
  EXPECT_EQ(request_numbers(finished(next, "the next collection")), std::vector<int>(5, 2));
}

INSTANTIATE_TEST_SUITE_P(Moves, MoveBesideAKeptCollection,
                         ::testing::Combine(::testing::Values(Link::lone, Link::gateway),
                                            ::testing::ValuesIn(kMoveRows)),
                         [](const auto& info) {
                           return name_of(std::get<0>(info.param)) + std::get<1>(info.param).name;
                         });

// A collection that a thread waits for (as Python's collect_samples_async does), cut by the node's
// restart: its samples stop coming, and the wait ends with what came, so that nothing waits for
// them, a move of the node's id among them. A request after which the node does not restart (a
// jump into the application it runs) cuts nothing. On a lone link the hub's restart of the
// controller on the port cuts it too.
struct CutRow {
  const char* name;
  std::function<void(TurnsBench&)> restart;
  bool cuts;
};

void PrintTo(const CutRow& row, std::ostream* out) { *out << row.name; }

const CutRow kCutRows[] = {
    {"Reboot", [](TurnsBench& bench) { bench.client->reboot(); }, true},
    {"JumpToTheBootloader",
     [](TurnsBench& bench) { bench.client->jump_to_bootloader(bootlink::BootKey::update_app); }, true},
    {"JumpToTheRunningApplication",
     [](TurnsBench& bench) { bench.client->jump_to_bootloader(bootlink::BootKey::run_app); }, false},
};

const CutRow kHubCutRows[] = {
    {"HubReboot", [](TurnsBench& bench) { bench.hub().reboot(); }, true},
    {"HubJumpToTheBootloader",
     [](TurnsBench& bench) { bench.hub().jump_to_bootloader(bootlink::BootKey::update_app); }, true},
};

class CollectionCutByARestart : public ::testing::TestWithParam<std::tuple<Link, CutRow>> {};

TEST_P(CollectionCutByARestart, EndsWithTheRestartAndAMoveDoesNotWaitForIt) {
  const auto& [link, row] = GetParam();
  TurnsBench bench(link);
  // Only the restart may end the wait: a wait that lasts until its floor shows.
  bench.hub().set_real_time_floor(10 * testing::kHangLimit);
  auto collection = std::async(std::launch::async, [&] { return collect(*bench.client, kCount); });
  ASSERT_TRUE(eventually([&] { return bench.sample_requests_seen() == 1; })) << "the collection's request";
  row.restart(bench);
  if (!row.cuts) {
    EXPECT_FALSE(testing::has_returned(collection)) << "a request that restarts nothing ended the collection";
    bench.send_samples(1, kCount);
    EXPECT_EQ(request_numbers(finished(collection, "the collection")), std::vector<int>(kCount, 1));
    return;
  }
  const bool ended = eventually([&] { return testing::has_returned(collection); });
  EXPECT_TRUE(ended) << "the collection the restart cut still waits for its samples";
  if (!ended) {
    bench.hub().disconnect(true);  // ends the wait, so the test ends
    return;
  }
  EXPECT_EQ(request_numbers(finished(collection, "the collection")), std::vector<int>{});
  auto move = std::async(std::launch::async, [&] { return bench.push(testing::Road::push_node_id, *bench.client); });
  ASSERT_TRUE(eventually([&] { return bench.moves_seen() == 1; })) << "the move never left";
  bench.take_move();
  bench.acknowledge_move();
  EXPECT_TRUE(finished(move, "the move"));
  EXPECT_EQ(bench.client->get_node_id(), testing::kMovedTo);
}

INSTANTIATE_TEST_SUITE_P(Links, CollectionCutByARestart,
                         ::testing::Combine(::testing::Values(Link::lone, Link::gateway), ::testing::ValuesIn(kCutRows)),
                         [](const auto& info) {
                           return testing::name_of(std::get<0>(info.param)) + std::get<1>(info.param).name;
                         });
INSTANTIATE_TEST_SUITE_P(HubRestarts, CollectionCutByARestart,
                         ::testing::Combine(::testing::Values(Link::lone), ::testing::ValuesIn(kHubCutRows)),
                         [](const auto& info) {
                           return testing::name_of(std::get<0>(info.param)) + std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace vela
