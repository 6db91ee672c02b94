// Calls of one client on two threads at once whose answers carry nothing to match them by: two
// sample collections, and a collection beside a move of the node's id. Each collection gets
// the samples of its own request, as many as it asked for, and the move is whole; the second
// call waits for the first one's end.
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "turns_bench.h"

namespace vela {
namespace {

using testing::collect;
using testing::finished;
using testing::kMovedTo;
using testing::Link;
using testing::request_numbers;
using testing::Road;
using testing::TurnsBench;

class TwoCollections : public ::testing::TestWithParam<Link> {};

// The node answers each request, in the order they came, with its count of samples. While
// the first collection waits for its samples, a second one is started on another thread: it
// waits for the first one's end, or its request reaches the node first.
TEST_P(TwoCollections, EachGetsTheSamplesOfItsOwnRequest) {
  TurnsBench bench(GetParam());
  auto first = std::async(std::launch::async, [&] { return collect(*bench.client, 20); });
  ASSERT_TRUE(testing::eventually([&] { return bench.sample_requests_seen() == 1; })) << "the first request";
  auto second = std::async(std::launch::async, [&] { return collect(*bench.client, 50); });
  ASSERT_TRUE(testing::eventually([&] { return bench.sample_requests_seen() == 2 || bench.waited_for_samples() == 1; }))
      << "the second collection neither sent its request nor waited for its turn";
  for (int request = 1; request <= 2; ++request) {
    ASSERT_TRUE(testing::eventually([&] { return bench.sample_requests_seen() >= static_cast<std::size_t>(request); }))
        << "request " << request;
    bench.send_samples(request, bench.sample_request(request - 1));
  }
  EXPECT_EQ(request_numbers(finished(first, "the first collection")), std::vector<int>(20, 1));
  EXPECT_EQ(request_numbers(finished(second, "the second collection")), std::vector<int>(50, 2));
}

// One collection at a time behaves as it always did.
TEST_P(TwoCollections, OneAfterTheOtherEachGetsItsSamples) {
  TurnsBench bench(GetParam());
  for (int request = 1; request <= 2; ++request) {
    auto collection = std::async(std::launch::async, [&] { return collect(*bench.client, 10 * request); });
    ASSERT_TRUE(testing::eventually([&] { return bench.sample_requests_seen() == static_cast<std::size_t>(request); }));
    bench.send_samples(request, 10 * request);
    EXPECT_EQ(request_numbers(finished(collection, "the collection")), std::vector<int>(10 * request, request));
  }
  EXPECT_EQ(bench.waited_for_samples(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Links, TwoCollections, ::testing::Values(Link::lone, Link::gateway), testing::link_name);

class CollectionBesideAMove : public ::testing::TestWithParam<Road> {};

// Behind a gateway, a node that moves sends its samples from its new id at once, while its
// client follows it only once the move is acknowledged. The node streams half of the samples,
// takes a move that arrived meanwhile, and streams the rest from its new id: a collection
// that the move overtook would lose them. The move waits for the collection's end instead, or
// the collection starts on the new id.
TEST_P(CollectionBesideAMove, TheCollectionGetsItsCountAndTheClientFollowsTheNode) {
  TurnsBench bench(Link::gateway);
  auto collection = std::async(std::launch::async, [&] { return collect(*bench.client, 20); });
  ASSERT_TRUE(testing::eventually([&] { return bench.sample_requests_seen() == 1; })) << "the sample request";
  auto move = std::async(std::launch::async, [&] { return bench.push(GetParam(), *bench.client); });
  ASSERT_TRUE(testing::eventually([&] { return bench.moves_seen() == 1 || bench.waited_for_samples() == 1; }))
      << "the move neither reached the node nor waited for the collection";
  const bool moved_meanwhile = bench.moves_seen() == 1;
  bench.send_samples(1, 10);
  if (moved_meanwhile) {
    bench.take_move();
  }
  bench.send_samples(1, 10);
  if (moved_meanwhile) {
    bench.acknowledge_move();
  }
  EXPECT_EQ(request_numbers(finished(collection, "the collection")), std::vector<int>(20, 1));
  if (!moved_meanwhile) {
    ASSERT_TRUE(testing::eventually([&] { return bench.moves_seen() == 1; })) << "the move after the collection";
    bench.take_move();
    bench.acknowledge_move();
  }
  EXPECT_TRUE(finished(move, "the move"));
  EXPECT_EQ(bench.client->get_node_id(), kMovedTo);
  // The next collection runs on the node's new id.
  auto next = std::async(std::launch::async, [&] { return collect(*bench.client, 5); });
  ASSERT_TRUE(testing::eventually([&] { return bench.sample_requests_seen() == 2; })) << "the next sample request";
  bench.send_samples(2, 5);
  EXPECT_EQ(request_numbers(finished(next, "the next collection")), std::vector<int>(5, 2));
}

INSTANTIATE_TEST_SUITE_P(Roads, CollectionBesideAMove, ::testing::Values(Road::pushed_can_bus_id, Road::push_node_id),
                         [](const auto& info) {
                           return info.param == Road::push_node_id ? "PushNodeId" : "APushedCanBusId";
                         });

}  // namespace
}  // namespace vela
