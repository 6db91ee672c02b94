// Behind a gateway a node's answer is evidence that it is there, and a missed answer evidence of
// nothing. An id a node answered from since the link came up stays taken for every other node's
// move, the gateway and other nodes' restarts, though a scan misses the node and its client points
// elsewhere, until the node moves away or the link is connected again. A move from an id that no
// node answered from since the link came up ends at its time-out and holds nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "busy_node_bench.h"
#include "vela/vela_client.h"
#include "wire_ids.h"

namespace vela {
namespace {

using testing::answered_id_refusal;
using testing::BusyNodeBench;
using testing::kBeside;
using testing::kBusy;
using testing::MoveRoad;
using testing::take_id;

constexpr std::uint8_t kTypo = 7;  // where no node is
constexpr std::uint8_t kMeant = 12;

std::string unanswered_move(int old_id, int new_id) {
  return "no node answered from id " + std::to_string(old_id) + " since the link came up, nor the move from id " +
         std::to_string(old_id) + " to " + std::to_string(new_id) + " in time: the move is not kept, and holds no id";
}

// No two nodes share an id, and a scan finds each once.
void each_node_on_an_id_of_its_own(BusyNodeBench& bench) {
  const std::vector<std::uint8_t> ids = bench.live_ids();
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "two nodes share an id";
  EXPECT_EQ(bench.scan(ids.size()), ids);
}

// ---- A move from an id where no node is --------------------------------------------------------

// The roads of take_id a test takes, by name; none: the test's own road.
const std::vector<std::pair<std::optional<MoveRoad>, const char*>> kRoadNames{
    {MoveRoad::push_node_id, "PushNodeId"}, {MoveRoad::stored_push, "StoredPush"},
    {MoveRoad::unstored_push, "UnstoredPush"}, {MoveRoad::gateway_id, "GatewayId"},
    {MoveRoad::new_client, "NewClient"}};

std::string road_name(std::optional<MoveRoad> road, const char* own) {
  const auto named = std::ranges::find(kRoadNames, road, &std::pair<std::optional<MoveRoad>, const char*>::first);
  return named == kRoadNames.end() ? own : named->second;
}

// What comes between the move from the mistyped id and the user's mend of the client's id.
enum class Between { nothing, a_scan, a_reconnection };

// Who takes one of the move's ids then: the other node, the gateway or a new client by a road of
// take_id, or (none) the node itself by push_node_id; and whether it is the move's new id, else
// its old one.
using typo_param_t = std::tuple<Between, std::optional<MoveRoad>, bool>;

class MoveFromAnUnansweredId : public ::testing::TestWithParam<typo_param_t> {};

// The client pointed at an id where no node is moves "its" node: the move ends at its time-out,
// saying so, and holds neither id, whatever comes between; once the user points the client back at
// its node, every road may take either id.
TEST_P(MoveFromAnUnansweredId, HoldsNeitherId) {
  const auto [between, taker, to_new_id] = GetParam();
  BusyNodeBench bench;
  bench.busy = false;
  bench.moving->set_node_id(kTypo);
  EXPECT_EQ(bench.call([&] { bench.moving->push_node_id(kMeant); }), unanswered_move(kTypo, kMeant));
  if (between == Between::a_scan) {
    EXPECT_EQ(bench.scan(2), (std::vector<std::uint8_t>{kBusy, kBeside}));
  } else if (between == Between::a_reconnection) {
    ASSERT_TRUE(bench.reconnect(2));
  }
  bench.moving->set_node_id(kBusy);
  const std::uint8_t id = to_new_id ? kMeant : kTypo;
  const std::string outcome =
      bench.call([&] { EXPECT_TRUE(taker ? take_id(bench, *taker, id) : bench.moving->push_node_id(id)); });
  EXPECT_EQ(outcome, "");
  EXPECT_EQ(bench.moving->get_node_id(), taker ? kBusy : id);
  each_node_on_an_id_of_its_own(bench);
}

std::string typo_row_name(const ::testing::TestParamInfo<typo_param_t>& info) {
  constexpr std::array kBetween{"", "AfterAScan", "AfterAReconnection"};
  const auto [between, taker, to_new_id] = info.param;
  return road_name(taker, "OwnPushNodeId") + (to_new_id ? "ToItsNewId" : "ToItsOldId") +
         kBetween.at(static_cast<std::size_t>(between));
}

INSTANTIATE_TEST_SUITE_P(Roads, MoveFromAnUnansweredId,
                         ::testing::Combine(::testing::Values(Between::nothing, Between::a_scan,
                                                              Between::a_reconnection),
                                            ::testing::Values(MoveRoad::push_node_id, MoveRoad::stored_push,
                                                              MoveRoad::unstored_push, MoveRoad::gateway_id,
                                                              MoveRoad::new_client, std::nullopt),
                                            ::testing::Bool()),
                         typo_row_name);

// A node busy through the reconnection did not answer since the link came up: its move is not
// kept, and nothing holds its new id until its late confirmation shows it there.
TEST(MoveAfterAReconnectionThatMissedTheNode, IsNotKeptAndItsLateConfirmationTakesTheNewId) {
  BusyNodeBench bench;
  ASSERT_TRUE(bench.reconnect(1));
  EXPECT_EQ(bench.call([&] { bench.moving->push_node_id(9); }), unanswered_move(kBusy, 9));
  bench.took_its_move();
  EXPECT_EQ(bench.moving->get_node_id(), kBusy) << "no move was kept for its client to follow";
  EXPECT_EQ(bench.call([&] { bench.beside->push_node_id(9); }), answered_id_refusal(9));
  EXPECT_EQ(bench.beside->get_node_id(), kBeside);
  each_node_on_an_id_of_its_own(bench);
}

// ---- An id a node answered from, which a scan misses -------------------------------------------

// Whether node 2 is unplugged, else busy; and how another road comes onto its id: as take_id
// takes it, or (none) by node 3's restart onto its stored id, 2.
using answered_param_t = std::tuple<bool, std::optional<MoveRoad>>;

class IdANodeAnsweredFrom : public ::testing::TestWithParam<answered_param_t> {};

std::string take_node_2s_id(BusyNodeBench& bench, std::optional<MoveRoad> road) {
  return bench.call([&] {
    if (!road) {
      bench.beside->reboot();
      // Nothing answers a restart: the node is looked at once it came back, on its stored id.
      EXPECT_TRUE(testing::eventually([&] { return std::ranges::count(bench.live_ids(), kBusy) == 1; }))
          << "node 3 did not restart";
      return;
    }
    EXPECT_TRUE(take_id(bench, *road, kBusy));
  });
}

// Node 2 answered as the link came up; then it is busy or unplugged, its client is pointed away,
// and a scan misses it. Every road onto its id is refused before anything goes, naming the step
// that frees it: the link connected again once every node is idle. That finds a busy node, whose id
// stays taken, and frees the id of one that is gone.
TEST_P(IdANodeAnsweredFrom, StaysTakenThoughAScanMissesItUntilTheLinkIsConnectedAgain) {
  const auto [gone, road] = GetParam();
  BusyNodeBench bench;
  if (gone) {
    bench.unplug();
  }
  if (!road) {
    std::vector<testing::FakeNode> nodes = bench.device.nodes();
    nodes.back().stored_id = kBusy;
    bench.device.set_nodes(std::move(nodes));
  }
  bench.moving->set_node_id(20);
  EXPECT_EQ(bench.scan(1), std::vector<std::uint8_t>{kBeside}) << "the scan misses node 2";
  const std::string refusal =
      !road
          ? "node 3 would restart on id 2, where another node is: no restart sent - push_node_id(3) stores the id it is "
            "on, or move the other node off id 2 - or, should that node be gone, connect the link again once every "
            "node is idle"
          : answered_id_refusal(kBusy);
  bench.device.port().clear_received();
  EXPECT_EQ(take_node_2s_id(bench, road), refusal);
  EXPECT_EQ(bench.device.count_received(testing::bytes({testing::FakeVela::kWrap, kBeside, testing::wire::kReboot})),
            0U);
  if (road) {
    EXPECT_EQ(bench.device.port().received_count(), 0U) << "refused before anything is sent";
  }
  EXPECT_EQ(bench.beside->get_node_id(), kBeside);

  bench.busy = false;
  ASSERT_TRUE(bench.reconnect(gone ? 1 : 2));
  EXPECT_EQ(take_node_2s_id(bench, road), gone ? "" : refusal) << "the node that is there keeps its id";
  each_node_on_an_id_of_its_own(bench);
}

INSTANTIATE_TEST_SUITE_P(Roads, IdANodeAnsweredFrom,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(MoveRoad::push_node_id, MoveRoad::stored_push,
                                                              MoveRoad::unstored_push, MoveRoad::gateway_id,
                                                              std::nullopt)),
                         [](const ::testing::TestParamInfo<answered_param_t>& info) {
                           return std::string(std::get<0>(info.param) ? "Gone" : "Busy") +
                                  road_name(std::get<1>(info.param), "Restart");
                         });

}  // namespace
}  // namespace vela
