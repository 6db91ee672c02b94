// A node's move of its id that timed out (a busy node takes it once it is free) is a fact of the
// bus until the node is found: its new id stays taken for every other node's move, also once the
// user points its client elsewhere, and a scan that finds the node on neither id keeps it, also
// after a reconnection. Id 0 is no node's id on any road. A node that answers a move from its old
// id is asked where it is rather than waited for.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "hub_test_support.h"
#include "link_kinds.h"
#include "test_support/thrown_message.h"
#include "vela/vela_client.h"
#include "wire_ids.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using namespace testing::wire;
using testing::bytes;
using testing::FakeNode;
using testing::FakeVela;
using testing::HubOnFake;
using testing::Link;
using testing::Packet;
using vela_test::message_of;
using Conf = vela_mc_conf_t;

// What the call raised, or nothing when it returned.
std::string outcome_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const app_utils::Exception& error) {
    return message_of(error);
  }
  return {};
}

constexpr std::uint8_t kBusy = 2;
constexpr std::uint8_t kBeside = 3;
constexpr std::uint8_t kKeptId = 9;

// How the other node's client asks its node to move; or, last, how the gateway or a new client
// takes an id, the latter two by a new client on the moving node's old id pointed there by
// set_node_id or by the hub (move_by takes none of these).
enum class MoveRoad {
  push_node_id,
  stored_push,
  unstored_push,
  gateway_id,
  new_client,
  old_id_client_set_node_id,
  old_id_client_reassigned
};

bool move_by(VelaClient& client, MoveRoad road, std::uint8_t new_id) {
  if (road == MoveRoad::push_node_id) {
    return client.push_node_id(new_id);
  }
  Conf conf;
  conf.can_bus_id = new_id;
  return client.push_configuration(conf, road == MoveRoad::stored_push, Conf::make_vars_mask(&Conf::can_bus_id));
}

// Nodes 2 and 3 behind a gateway, each with a client, both found as the link came up. Then node 2
// is busy while `busy` holds: it answers nothing and misses the scans. Its move requests are counted; it takes the last once
// it is free (took_its_move), confirming it.
class BusyNodeBench {
 public:
  BusyNodeBench() {
    device.set_script([this](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
      if (!busy) {
        return std::nullopt;
      }
      if (packet.size() == 1 && packet[0] == std::byte{kScanBus}) {
        return std::vector<Packet>{bytes({kScanBus, kBeside})};
      }
      if (packet.size() > 1 && packet[0] == std::byte{FakeVela::kWrap} && packet[1] == std::byte{kBusy}) {
        if (packet.size() == 5 && packet[2] == std::byte{kScanBus}) {
          asked_to = std::to_integer<std::uint8_t>(packet[4]);
        }
        return std::vector<Packet>{};
      }
      return std::nullopt;
    });
    EXPECT_TRUE(link.connect(2));
    busy = true;
  }

  std::string call(const std::function<void()>& call) {
    return link.with_clock_running([&] { return outcome_of(call); });
  }

  std::vector<std::uint8_t> scan(std::size_t answers) {
    std::vector<std::uint8_t> ids;
    for (const auto& node : testing::drive_scan(*link.hub, *link.clock, answers,
                                                [this] { return link.hub->scan_vela_can(false, false); })) {
      ids.push_back(node.id);
    }
    return ids;
  }

  // Node 2 is free and takes the move it was asked last, confirming it late.
  void took_its_move() {
    busy = false;
    std::vector<FakeNode> nodes = device.nodes();
    nodes.front().id = nodes.front().stored_id = asked_to;
    device.set_nodes(std::move(nodes));
    const unsigned long before = testing::total_received(*link.hub);
    device.port().send_to_host(bytes({kScanBus, asked_to}));
    ASSERT_TRUE(testing::eventually([&] { return testing::total_received(*link.hub) > before; }));
    link.hub->wait_background_thread(2);
  }

  std::atomic<bool> busy{false};
  std::atomic<std::uint8_t> asked_to{kBusy};
  FakeVela device{1, {named(kBusy, "busy"), FakeNode(kBeside)}};
  HubOnFake link{device};
  std::shared_ptr<VelaClient> moving = std::make_shared<VelaClient>(link.hub, kBusy);
  std::shared_ptr<VelaClient> beside = std::make_shared<VelaClient>(link.hub, kBeside);
  // A client made on node 2's old id after its first client was pointed away.
  std::shared_ptr<VelaClient> on_old_id;

 private:
  static FakeNode named(std::uint8_t id, const char* name) {
    FakeNode node(id);
    node.name = name;
    return node;
  }
};

// The id goes to the other node, the gateway, or a new client.
bool take_id(BusyNodeBench& bench, MoveRoad road, std::uint8_t id) {
  if (road == MoveRoad::gateway_id) {
    return bench.link.hub->push_can_id(id);
  }
  if (road == MoveRoad::new_client) {
    const VelaClient newcomer(bench.link.hub, id);
    return newcomer.get_node_id() == id;
  }
  if (road == MoveRoad::old_id_client_set_node_id || road == MoveRoad::old_id_client_reassigned) {
    bench.on_old_id = std::make_shared<VelaClient>(bench.link.hub, kBusy);
    if (road == MoveRoad::old_id_client_set_node_id) {
      bench.on_old_id->set_node_id(id);
    } else {
      bench.link.hub->reassign_client_id(kBusy, id);
    }
    return bench.on_old_id->get_node_id() == id;
  }
  return move_by(*bench.beside, road, id);
}

const char* const kKept = "node 2 may still move to 9 - its client follows it when it confirms";
const char* const kHeld =
    "id 9 is held for node 2, which may still move there - no other node goes there until it confirms or a scan "
    "finds it";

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
    "id 2 is held for node 2, which may still be there - no other node goes there until it confirms or a scan finds "
    "it";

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
  if (reconnected) {
    bench.link.hub->disconnect(true);
    ASSERT_TRUE(bench.link.connect(1));  // its scan misses the busy node
  }
  const std::string kept = bench.call([&] { bench.moving->push_node_id(kKeptId); });
  ASSERT_TRUE(kept.ends_with(kKept)) << kept;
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

// Node 2 is busy through the reconnection's scan, so no scan lists it; its client is pointed away
// from its kept move, which the node then takes: its confirmation puts it on the bus.
TEST(KeptMoveConfirmedAfterPointingAway, TakesItsIdFromTheOtherNodesThoughNoScanFoundIt) {
  BusyNodeBench bench;
  bench.link.hub->disconnect(true);
  ASSERT_TRUE(bench.link.connect(1));
  const std::string kept = bench.call([&] { bench.moving->push_node_id(kKeptId); });
  ASSERT_TRUE(kept.ends_with(kKept)) << kept;
  bench.moving->set_node_id(20);
  bench.took_its_move();
  EXPECT_EQ(bench.call([&] { bench.beside->push_node_id(kKeptId); }), "id 9 is already assigned");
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

// Id 0 on every road that moves a node, lone and behind a gateway.
struct id_zero_case_t {
  const char* name;
  Link link;
  MoveRoad road;
  std::uint8_t to;
  const char* refusal;  // empty: it moves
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
  const auto client = std::make_shared<VelaClient>(link.hub, kBusy);
  device->port().clear_received();
  const std::string outcome =
      link.with_clock_running([&] { return outcome_of([&] { EXPECT_TRUE(move_by(*client, row.road, row.to)); }); });
  EXPECT_EQ(outcome, row.refusal);
  const bool refused = !std::string(row.refusal).empty();
  EXPECT_EQ(device->nodes().front().id, refused ? kBusy : row.to);
  EXPECT_EQ(client->get_node_id(), refused ? kBusy : row.to);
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
