// A node's move of its id that timed out (a busy node takes it once it is free) is a fact of the
// bus until the node is found: its new id stays taken for every other node's move, also once the
// user points its client elsewhere, and a scan that finds the node on neither id keeps it, also
// after a reconnection. Id 0 is no node's id on any road. A node that answers a move from its old
// id is asked where it is rather than waited for.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "busy_node_bench.h"
#include "link_kinds.h"
#include "vela/vela_client.h"
#include "wire_ids.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using namespace testing::wire;
using testing::BusyNodeBench;
using testing::FakeNode;
using testing::FakeVela;
using testing::HubOnFake;
using testing::kBeside;
using testing::kBusy;
using testing::Link;
using testing::move_by;
using testing::MoveRoad;
using testing::outcome_of;
using testing::Packet;
using testing::take_id;

constexpr std::uint8_t kKeptId = 9;

const char* const kKept = "node 2 may still move to 9 - its client follows it when it confirms";
const char* const kHeld =
    "id 9 is held for node 2, which may still move there - no other node goes there until it confirms, or a scan "
    "finds it on id 2 or 9 - should node 2 be gone, only a new hub object ends its move";

// How the user points the busy node's client elsewhere.
enum class Pointing { set_node_id, reassign_client_id };

struct pointed_away_case_t {
  const char* name;
  Pointing pointing;
  MoveRoad road;
  std::uint8_t other_to;  // where the other node is moved
  const char* refusal;    // empty: it moves
};

void PrintTo(const pointed_away_case_t& row, std::ostream* out) { *out << row.name; }

class KeptMovePointedAway : public ::testing::TestWithParam<pointed_away_case_t> {};

// The node takes the move after its client was pointed away: another node moved to the same id
// meanwhile would share it.
TEST_P(KeptMovePointedAway, StillTakesItsIdFromTheOtherNodes) {
  const pointed_away_case_t& row = GetParam();
  BusyNodeBench bench;
  const std::string kept = bench.call([&] { bench.moving->push_node_id(kKeptId); });
  ASSERT_TRUE(kept.ends_with(kKept)) << kept;
  if (row.pointing == Pointing::set_node_id) {
    bench.moving->set_node_id(20);
  } else {
    bench.link.hub->reassign_client_id(kBusy, 20);
  }
  bench.device.port().clear_received();
  const std::string moved = bench.call([&] { EXPECT_TRUE(take_id(bench, row.road, row.other_to)); });
  EXPECT_EQ(moved, row.refusal);
  if (!std::string(row.refusal).empty()) {
    EXPECT_EQ(bench.device.port().received_count(), 0U) << "refused before anything is sent";
    EXPECT_EQ(bench.beside->get_node_id(), kBeside);
  }
  bench.took_its_move();
  EXPECT_EQ(bench.moving->get_node_id(), 20) << "pointed elsewhere, the client no longer follows the node";
  if (bench.on_old_id) {
    EXPECT_EQ(bench.on_old_id->get_node_id(), kKeptId);
    std::string name;
    EXPECT_EQ(bench.call([&] { name = bench.on_old_id->pull_name(false); }), "");
    EXPECT_EQ(name, "busy") << "the node on the held id answers its client there";
  }
  std::vector<std::uint8_t> ids{bench.beside->get_node_id(), kKeptId};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(bench.scan(2), ids) << "each node on an id of its own";
}

INSTANTIATE_TEST_SUITE_P(
    Roads, KeptMovePointedAway,
    ::testing::Values(pointed_away_case_t{"SetNodeIdThenPushNodeId", Pointing::set_node_id, MoveRoad::push_node_id,
                                          kKeptId, kHeld},
                      pointed_away_case_t{"SetNodeIdThenStoredPush", Pointing::set_node_id, MoveRoad::stored_push,
                                          kKeptId, kHeld},
                      pointed_away_case_t{"SetNodeIdThenUnstoredPush", Pointing::set_node_id,
                                          MoveRoad::unstored_push, kKeptId, kHeld},
                      pointed_away_case_t{"ReassignClientIdThenPushNodeId", Pointing::reassign_client_id,
                                          MoveRoad::push_node_id, kKeptId, kHeld},
                      pointed_away_case_t{"SetNodeIdThenGatewayId", Pointing::set_node_id, MoveRoad::gateway_id,
                                          kKeptId, kHeld},
                      pointed_away_case_t{"SetNodeIdThenNewClient", Pointing::set_node_id, MoveRoad::new_client,
                                          kKeptId, kHeld},
                      pointed_away_case_t{"ReassignClientIdThenNewClient", Pointing::reassign_client_id,
                                          MoveRoad::new_client, kKeptId, kHeld},
                      pointed_away_case_t{"SetNodeIdThenOldIdClientSetNodeId", Pointing::set_node_id,
                                          MoveRoad::old_id_client_set_node_id, kKeptId, ""},
                      pointed_away_case_t{"ReassignClientIdThenOldIdClientReassigned", Pointing::reassign_client_id,
                                          MoveRoad::old_id_client_reassigned, kKeptId, ""},
                      pointed_away_case_t{"AnotherIdControl", Pointing::set_node_id, MoveRoad::push_node_id, 10, ""},
                      pointed_away_case_t{"GatewayToAnotherIdControl", Pointing::set_node_id, MoveRoad::gateway_id,
                                          10, ""},
                      pointed_away_case_t{"NewClientOnAnotherIdControl", Pointing::set_node_id,
                                          MoveRoad::new_client, 10, ""}),
    [](const ::testing::TestParamInfo<pointed_away_case_t>& info) { return std::string(info.param.name); });

// Until a scan or its confirmation finds it, the node of a kept move may still be on its old id:
// with its client pointed elsewhere and a scan that missed it, another node moved there, or the
// gateway, would share it.
struct old_id_case_t {
  const char* name;
  MoveRoad road;
  std::uint8_t other_to;
  const char* refusal;  // empty: it moves
};

void PrintTo(const old_id_case_t& row, std::ostream* out) { *out << row.name; }

class KeptMoveOldId : public ::testing::TestWithParam<old_id_case_t> {};

const char* const kHeldOldId =
    "id 2 is held for node 2, which may still be there - no other node goes there until it confirms, or a scan finds "
    "it on id 2 or 9 - should node 2 be gone, only a new hub object ends its move";

TEST_P(KeptMoveOldId, StaysTakenFromTheOtherNodesUntilTheNodeIsFound) {
  const old_id_case_t& row = GetParam();
  BusyNodeBench bench;
  const std::string kept = bench.call([&] { bench.moving->push_node_id(kKeptId); });
  ASSERT_TRUE(kept.ends_with(kKept)) << kept;
  bench.moving->set_node_id(20);
  ASSERT_EQ(bench.scan(1), std::vector<std::uint8_t>{kBeside}) << "the busy node misses the scan";
  bench.device.port().clear_received();
  EXPECT_EQ(bench.call([&] { EXPECT_TRUE(take_id(bench, row.road, row.other_to)); }), row.refusal);
  const auto nodes = bench.device.nodes();
  EXPECT_EQ(std::ranges::count(nodes, kBusy, &FakeNode::id), 1) << "node 2 has not left its id";
  if (!std::string(row.refusal).empty()) {
    EXPECT_EQ(bench.device.port().received_count(), 0U) << "refused before anything is sent";
    EXPECT_EQ(bench.beside->get_node_id(), kBeside);
  }
  bench.took_its_move();
  std::vector<std::uint8_t> ids{bench.beside->get_node_id(), kKeptId};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(bench.scan(2), ids) << "each node on an id of its own";
}

INSTANTIATE_TEST_SUITE_P(
    Roads, KeptMoveOldId,
    ::testing::Values(old_id_case_t{"PushNodeId", MoveRoad::push_node_id, kBusy, kHeldOldId},
                      old_id_case_t{"StoredPush", MoveRoad::stored_push, kBusy, kHeldOldId},
                      old_id_case_t{"UnstoredPush", MoveRoad::unstored_push, kBusy, kHeldOldId},
                      old_id_case_t{"GatewayId", MoveRoad::gateway_id, kBusy, kHeldOldId},
                      old_id_case_t{"OldIdClientControl", MoveRoad::old_id_client_set_node_id, kBusy, ""},
                      old_id_case_t{"AnotherIdControl", MoveRoad::push_node_id, 10, ""}),
    [](const ::testing::TestParamInfo<old_id_case_t>& info) { return std::string(info.param.name); });

// Node 2 is busy through the scans that follow its kept move, after the link came up again or
// not: a busy node answers nothing, so its move stays kept and its client follows its late
// confirmation.
class KeptMoveThroughScans : public ::testing::TestWithParam<bool> {};

TEST_P(KeptMoveThroughScans, EndsWhereTheNodeWent) {
  const bool reconnected = GetParam();
  BusyNodeBench bench;
  const std::string kept = bench.call([&] { bench.moving->push_node_id(kKeptId); });
  ASSERT_TRUE(kept.ends_with(kKept)) << kept;
  if (reconnected) {
    ASSERT_TRUE(bench.reconnect(1));  // its scan misses the busy node
  }
  EXPECT_EQ(bench.scan(1), std::vector<std::uint8_t>{kBeside});
  EXPECT_NE(bench.call([&] { bench.beside->push_node_id(kKeptId); }), "") << "9 is taken while node 2 may move there";
  bench.took_its_move();
  EXPECT_EQ(bench.moving->get_node_id(), kKeptId) << "the client stays behind while its node is on 9";
  EXPECT_EQ(bench.scan(2), (std::vector<std::uint8_t>{kBeside, kKeptId}));
}

INSTANTIATE_TEST_SUITE_P(Links, KeptMoveThroughScans, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "AfterAReconnection" : "OnTheFirstLinkControl");
                         });

// Node 2 is busy through the reconnection's scan after its move was kept, so no scan of this link
// lists it; its client is pointed away from its kept move, which the node then takes: its
// confirmation puts it on the bus.
TEST(KeptMoveConfirmedAfterPointingAway, TakesItsIdFromTheOtherNodesThoughNoScanFoundIt) {
  BusyNodeBench bench;
  const std::string kept = bench.call([&] { bench.moving->push_node_id(kKeptId); });
  ASSERT_TRUE(kept.ends_with(kKept)) << kept;
  ASSERT_TRUE(bench.reconnect(1));
  bench.moving->set_node_id(20);
  bench.took_its_move();
  EXPECT_EQ(bench.call([&] { bench.beside->push_node_id(kKeptId); }), testing::answered_id_refusal(kKeptId));
  EXPECT_EQ(bench.beside->get_node_id(), kBeside);
  EXPECT_EQ(bench.scan(2), (std::vector<std::uint8_t>{kBeside, kKeptId}));
}

// Pointing another client at the id a kept move holds is refused, naming the move that holds it.
TEST(KeptMovePointedAway, PointingAnotherClientAtItsIdNamesTheMove) {
  BusyNodeBench bench;
  const std::string kept = bench.call([&] { bench.moving->push_node_id(kKeptId); });
  ASSERT_TRUE(kept.ends_with(kKept)) << kept;
  bench.moving->set_node_id(20);
  EXPECT_EQ(outcome_of([&] { bench.beside->set_node_id(kKeptId); }), kHeld);
  EXPECT_EQ(outcome_of([&] { bench.link.hub->reassign_client_id(kBeside, kKeptId); }), kHeld);
  EXPECT_EQ(bench.beside->get_node_id(), kBeside);
}

// Id 0 on every road that moves a node, lone and behind a gateway, whatever id the client has:
// one pointed at 0 pushes a can_bus_id of 0 that is no move of its id.
struct id_zero_case_t {
  const char* name;
  Link link;
  MoveRoad road;
  std::uint8_t to;
  const char* refusal;  // empty: it moves
  std::uint8_t client_id = kBusy;
};

void PrintTo(const id_zero_case_t& row, std::ostream* out) { *out << row.name; }

class IdZero : public ::testing::TestWithParam<id_zero_case_t> {};

const char* const kNoNodesId = "can_bus_id 0 is no node's id: a node's id is 1 to 254";

TEST_P(IdZero, IsNoNodesIdOnAnyRoad) {
  const id_zero_case_t& row = GetParam();
  const std::unique_ptr<FakeVela> device = row.link == Link::lone
                                               ? std::make_unique<FakeVela>(FakeNode(kBusy))
                                               : std::make_unique<FakeVela>(1, std::vector<FakeNode>{FakeNode(kBusy)});
  HubOnFake link{*device};
  ASSERT_TRUE(row.link == Link::lone ? link.connect() : link.connect(1));
  const auto client = std::make_shared<VelaClient>(link.hub, row.client_id);
  device->port().clear_received();
  const std::string outcome =
      link.with_clock_running([&] { return outcome_of([&] { EXPECT_TRUE(move_by(*client, row.road, row.to)); }); });
  EXPECT_EQ(outcome, row.refusal);
  const bool refused = !std::string(row.refusal).empty();
  EXPECT_EQ(device->nodes().front().id, refused ? kBusy : row.to);
  EXPECT_EQ(device->nodes().front().stored_id, refused ? kBusy : row.to);
  EXPECT_EQ(client->get_node_id(), refused ? row.client_id : row.to);
  if (refused) {
    EXPECT_EQ(device->port().received_count(), 0U) << "refused before anything is sent";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Roads, IdZero,
    ::testing::Values(id_zero_case_t{"LonePushNodeId", Link::lone, MoveRoad::push_node_id, 0, kNoNodesId},
                      id_zero_case_t{"LoneStoredPush", Link::lone, MoveRoad::stored_push, 0, kNoNodesId},
                      id_zero_case_t{"LoneUnstoredPush", Link::lone, MoveRoad::unstored_push, 0, kNoNodesId},
                      id_zero_case_t{"GatewayPushNodeId", Link::gateway, MoveRoad::push_node_id, 0, kNoNodesId},
                      id_zero_case_t{"GatewayStoredPush", Link::gateway, MoveRoad::stored_push, 0, kNoNodesId},
                      id_zero_case_t{"GatewayUnstoredPush", Link::gateway, MoveRoad::unstored_push, 0, kNoNodesId},
                      id_zero_case_t{"LoneClientOnZeroStoredPush", Link::lone, MoveRoad::stored_push, 0, kNoNodesId, 0},
                      id_zero_case_t{"LoneClientOnZeroUnstoredPush", Link::lone, MoveRoad::unstored_push, 0,
                                     kNoNodesId, 0},
                      id_zero_case_t{"GatewayClientOnZeroStoredPush", Link::gateway, MoveRoad::stored_push, 0,
                                     kNoNodesId, 0},
                      id_zero_case_t{"GatewayClientOnZeroUnstoredPush", Link::gateway, MoveRoad::unstored_push, 0,
                                     kNoNodesId, 0},
                      id_zero_case_t{"LoneIdOneControl", Link::lone, MoveRoad::push_node_id, 1, ""},
                      id_zero_case_t{"GatewayIdFiveControl", Link::gateway, MoveRoad::push_node_id, 5, ""}),
    [](const ::testing::TestParamInfo<id_zero_case_t>& info) { return std::string(info.param.name); });

// A node that answers the move from its old id (old firmware): the old-style request follows
// once the node said where it is, with no wait for something that may follow its answer.
class OldIdAnswer : public ::testing::TestWithParam<Link> {};

TEST_P(OldIdAnswer, IsFollowedByTheOldStyleRequestWithoutAWait) {
  const Link kind = GetParam();
  FakeNode node(kBusy);
  node.new_style_id_change = false;
  const std::unique_ptr<FakeVela> device = kind == Link::lone
                                               ? std::make_unique<FakeVela>(node)
                                               : std::make_unique<FakeVela>(1, std::vector<FakeNode>{node});
  HubOnFake link{*device};
  ASSERT_TRUE(kind == Link::lone ? link.connect() : link.connect(1));
  const auto client = std::make_shared<VelaClient>(link.hub, kBusy);
  std::mutex mutex;
  std::optional<AsyncPacketHandler::time_point> asked;      // mutex; when the move request came
  std::optional<AsyncPacketHandler::time_point> old_style;  // mutex; when the old-style request came
  device->set_script([&](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
    const std::span<const std::byte> inner =
        kind == Link::lone ? packet : packet.subspan(std::min<std::size_t>(2, packet.size()));
    const std::lock_guard lock(mutex);
    if (inner.size() == 3 && inner[0] == std::byte{kScanBus}) {
      asked = link.clock->time_now();
    }
    if (inner.size() == 4 && inner[0] == std::byte{kPushSingleParam}) {
      old_style = link.clock->time_now();
    }
    return std::nullopt;
  });
  EXPECT_TRUE(link.with_clock_running([&] { return client->push_node_id(7); }));
  EXPECT_EQ(client->get_node_id(), 7);
  const std::lock_guard lock(mutex);
  ASSERT_TRUE(asked && old_style);
  EXPECT_LT(*old_style - *asked, 200ms) << "the old-style request waited "
                                        << std::chrono::duration_cast<std::chrono::milliseconds>(*old_style - *asked).count()
                                        << " ms after the move's answer";
}

INSTANTIATE_TEST_SUITE_P(Links, OldIdAnswer, ::testing::Values(Link::gateway, Link::lone),
                         [](const ::testing::TestParamInfo<Link>& info) {
                           return std::string(info.param == Link::lone ? "LoneControl" : "BehindAGateway");
                         });

}  // namespace
}  // namespace vela
