// The CAN bus scan behind a fake gateway: sorted results, the move of a node that has the
// gateway's own id, names and versions, and the scan's errors with their texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hub_test_support.h"
#include "test_support/thrown_message.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::drive_scan;
using testing::FakeNode;
using testing::FakeVela;
using testing::HubOnFake;
using testing::Packet;
using testing::RecordingClient;
using vela_test::thrown_message;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps the list's order and its duplicates, so a comparison with the result also checks the
// sorting and shows two nodes that share an id.
std::vector<int> ids_of(const VelaSerialHub::bus_state_t& nodes) {
  std::vector<int> ids;
  for (const auto& node : nodes) {
    ids.push_back(node.id);
  }
  return ids;
}

// The nodes stand in the fake in the order given, and duplicates stay: tests pass unsorted ids to
// check the sorting, and repeated ones to make a collision.
std::vector<FakeNode> nodes_with_ids(std::initializer_list<int> ids) {
  std::vector<FakeNode> nodes;
  for (const int id : ids) {
    nodes.emplace_back(static_cast<std::uint8_t>(id));
  }
  return nodes;
}

TEST(VelaSerialHubBusScan, AnswersInAnyOrderGiveANodeListSortedById) {
  FakeVela device(1, nodes_with_ids({5, 3, 9}));
  HubOnFake fixture(device);
  VelaSerialHub& hub = *fixture.hub;
  ASSERT_TRUE(fixture.connect(3));

  const VelaSerialHub::bus_state_t nodes = hub.get_scanned_vela_nodes();
  EXPECT_EQ(ids_of(nodes), (std::vector<int>{3, 5, 9}));
  for (const auto& node : nodes) {
    EXPECT_EQ(node.name, "");
    EXPECT_EQ(node.version.text(), "");
    EXPECT_EQ(node.baudrate, VelaSerialHub::unknown_baudrate) << "the gateway's baud rate was not read yet";
  }

  // The rate has to be pulled before the second scan: a scan gives its nodes the rate the hub
  // knows by then, so the list from connecting still had unknown_baudrate.
  EXPECT_EQ(hub.pull_can_baudrate(), CAN_Baudrate_wrapper_t::_1M);
  const auto rescanned = drive_scan(hub, *fixture.clock, 3, [&] { return hub.scan_vela_can(false, false); });
  EXPECT_EQ(ids_of(rescanned), (std::vector<int>{3, 5, 9}));
  for (const auto& node : rescanned) {
    EXPECT_EQ(node.baudrate, CAN_Baudrate_wrapper_t::_1M);
  }
}

TEST(VelaSerialHubBusScan, ANodeOnTheGatewaysIdMovesToTheFirstFreeId) {
  FakeVela device(1, nodes_with_ids({1}));
  HubOnFake fixture(device);
  VelaSerialHub& hub = *fixture.hub;
  ASSERT_TRUE(fixture.connect(1));

  // The list shows the id after the move, not the id 1 the node answered from: 1 is the gateway's,
  // so 2 is the first free one.
  EXPECT_EQ(ids_of(hub.get_scanned_vela_nodes()), (std::vector<int>{2}));
  EXPECT_EQ(device.nodes()[0].id, 2);
  // The packet is addressed to the node's present id and then carries, after the 0, the old id and
  // the new one: here 1 and 2.
  EXPECT_EQ(device.count_received(bytes({34, 1, 0, 1, 2})), 1U);
  EXPECT_EQ(device.count_received(bytes({34, 1, 253})), 0U) << "no old-style request";
}

TEST(VelaSerialHubBusScan, AMoveToTheFreeIdFollowsAClientRegisteredUnderTheGatewaysId) {
  FakeVela device(1, nodes_with_ids({1, 3}));
  HubOnFake fixture(device);
  VelaSerialHub& hub = *fixture.hub;
  // Like an actuator client, it leaves scan answers (source 0) to the scan.
  const RecordingClient client(hub, 1, /*consumes=*/false);
  ASSERT_TRUE(fixture.connect(2));
  EXPECT_EQ(ids_of(hub.get_scanned_vela_nodes()), (std::vector<int>{2, 3}));
  // The move changes both sides: the client's own id, and the id under which the hub finds it. If
  // either stayed on 1, the client and its node would be apart.
  EXPECT_EQ(client.get_node_id(), 2);
  EXPECT_TRUE(hub.has_client(2));
  EXPECT_FALSE(hub.has_client(1));
}

TEST(VelaSerialHubBusScan, ARefusedMoveLeavesTheNodeOnTheGatewaysIdAndTheScanGoesOn) {
  FakeVela device(1, nodes_with_ids({1, 4}));
  // The node answers neither style of id change with success.
  device.set_script([](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
    // The first answer refuses the five-byte request, which makes the hub try the six-byte one;
    // the second refuses that too.
    if (packet.size() == 5 && packet[0] == std::byte{34} && packet[2] == std::byte{0}) return std::vector<Packet>{bytes({0, 1})};
    if (packet.size() == 6 && packet[2] == std::byte{253}) return std::vector<Packet>{bytes({34, 2, 253, 1})};
    // Other packets, such as the scan request, are left to the fake, so both nodes are still
    // found.
    return std::nullopt;
  });
  HubOnFake fixture(device);
  ASSERT_TRUE(fixture.connect(2));
  // A failed move is no error of the scan: connecting succeeds, and the node stays listed under
  // the id it still has.
  EXPECT_EQ(ids_of(fixture.hub->get_scanned_vela_nodes()), (std::vector<int>{1, 4}));
  EXPECT_EQ(device.count_received(bytes({34, 1, 253, 1, 116, 2})), 1U) << "the old style was tried";
}

TEST(VelaSerialHubBusScan, NamesAndVersionsAreReadWhenAsked) {
  FakeNode left(5);
  left.name = "left";
  FakeNode right(3);
  right.name = "right";
  right.version = "vela_mc-1.3.0-stm32h723|GCC 10.3";
  FakeVela device(1, {left, right});
  HubOnFake fixture(device);
  VelaSerialHub& hub = *fixture.hub;
  ASSERT_TRUE(fixture.connect(2));
  // Drops the packets sent while connecting, so that the exact list below holds those of the next
  // scan alone.
  device.port().clear_received();

  const auto nodes = drive_scan(hub, *fixture.clock, 2, [&] { return hub.scan_vela_can(true, true); });
  ASSERT_EQ(ids_of(nodes), (std::vector<int>{3, 5}));
  EXPECT_EQ(nodes[0].name, "right");
  EXPECT_EQ(nodes[0].version.app_version(), "1.3.0");
  EXPECT_EQ(nodes[1].name, "left");
  EXPECT_EQ(nodes[1].version.app_version(), "1.2.0");
  // The order counts: one scan request, then two requests to each node, by ascending id. Node 3
  // comes before node 5 although the fake holds 5 first.
  EXPECT_THAT(device.port().received(),
              ElementsAre(bytes({0}), bytes({34, 3, 252, 1, 112}), bytes({34, 3, 230}), bytes({34, 5, 252, 1, 112}),
                          bytes({34, 5, 230})));
}

TEST(VelaSerialHubBusScan, ItsErrorsEndTheConnection) {
  std::vector<FakeNode> every_id;
  // Id 1 is filled as well, so there is a node on the gateway's id that has to move while 2 to 127
  // are taken.
  for (int id = 1; id <= 127; ++id) {
    every_id.emplace_back(static_cast<std::uint8_t>(id));
  }
  struct Case {
    std::string name;
    std::vector<FakeNode> nodes;
    // How many scan answers the connection is driven with: one for each node, those with a shared
    // id counted singly.
    std::size_t answers;
    bool auto_mapping;
    std::string message;
    // The sorted ids the hub still lists after the throw; empty means that the list is not
    // checked, not that it must be empty.
    std::vector<int> left_in_list;
  };
  const Case cases[] = {
      {"a node on the gateway's id without auto mapping", nodes_with_ids({1, 4}), 2, false,
       "An actuator has the same CAN ID as the gateway - update manually or use the Auto ID Mapping feature.", {1, 4}},
      {"no free id", every_id, 127, true, "no free id found for remapping node id", {}},
      {"two nodes on the gateway's id", nodes_with_ids({1, 4, 1}), 3, true,
       "2 CAN ID collision detected - 1, 1, 4 remap CAN IDs by unplugging all and adding them back one-by-one.",
       {1, 1, 4}},
      {"two nodes on another id", nodes_with_ids({7, 4, 7}), 3, true,
       "CAN IDs are not unique - remap CAN IDs by unplugging all actuators with duplicated IDs and adding them back / "
       "reconfiguring them one-by-one.",
       {4, 7, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeVela device(1, c.nodes);
    HubOnFake fixture(device);
    // Must be set before connecting, since the scan that throws runs as part of it.
    fixture.hub->set_id_auto_mapping(c.auto_mapping);
    EXPECT_EQ(thrown_message([&] { fixture.connect(c.answers); }), c.message);
    if (!c.left_in_list.empty()) {
      EXPECT_EQ(ids_of(fixture.hub->get_scanned_vela_nodes()), c.left_in_list) << "the list as far as it was built";
    }
    // Holds with auto mapping on, too: a collision ends the scan before any move. A packet
    // addressed to id 1 could not tell the two nodes there apart.
    EXPECT_EQ(device.count_received(bytes({34, 1, 0})), 0U) << "no node was moved";
  }
}

TEST(VelaSerialHubBusScan, AnAnswerTooShortToHoldAnIdIsAWrongMessageSize) {
  FakeVela device(1, nodes_with_ids({5}));
  device.set_script([](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
    // The second answer has its leading 0 but no id after it, hence the size 0 in the message. The
    // valid answer before it does not reach the list either.
    if (packet.size() == 1 && packet[0] == std::byte{0}) return std::vector<Packet>{bytes({0, 5}), bytes({0})};
    return std::nullopt;
  });
  HubOnFake fixture(device);
  EXPECT_EQ(thrown_message([&] { fixture.connect(2); }), "wrong message size: 0");
  EXPECT_THAT(fixture.hub->get_scanned_vela_nodes(), IsEmpty());
}

TEST(VelaSerialHubBusScan, TheFreeIdSkipsEveryRegisteredClient) {
  FakeVela device(1, nodes_with_ids({1}));
  HubOnFake fixture(device);
  VelaSerialHub& hub = *fixture.hub;
  // Both clients are registered before connecting, as the scan picks the free id then. No node is
  // on 2 or 3, yet both are passed over: 1 is the gateway's, so 4 is left.
  const RecordingClient two(hub, 2);
  const RecordingClient three(hub, 3);
  ASSERT_TRUE(fixture.connect(1));
  EXPECT_EQ(ids_of(hub.get_scanned_vela_nodes()), (std::vector<int>{4}));
  EXPECT_EQ(device.nodes()[0].id, 4);
}

// The gateway given id 2 runs on 1 until its restart: a node found on either id shares it with
// the gateway, and is moved from there to an id that is neither.
TEST(VelaSerialHubBusScan, ANodeOnTheIdTheGatewayRunsOnOrTakesNextMovesToAnIdThatIsNeither) {
  for (const int node_id : {1, 2}) {
    SCOPED_TRACE("the node on id " + std::to_string(node_id));
    // The bus starts empty because the scan on connecting would already move a node on id 1,
    // before the gateway is given its new id.
    FakeVela device(1, {});
    HubOnFake fixture(device);
    VelaSerialHub& hub = *fixture.hub;
    ASSERT_TRUE(fixture.connect(0));
    ASSERT_TRUE(hub.push_can_id(2));
    device.set_nodes(nodes_with_ids({node_id}));

    const auto nodes = drive_scan(hub, *fixture.clock, 1, [&] { return hub.scan_vela_can(false, false); });
    EXPECT_EQ(ids_of(nodes), (std::vector<int>{3}));
    EXPECT_EQ(device.nodes()[0].id, 3);
    // The request goes to the id the node was found on and names it as the old one: for a node on
    // 2 it is 34, 2, 0, 2, 3.
    EXPECT_EQ(device.count_received(bytes({34, static_cast<std::uint8_t>(node_id), 0, static_cast<std::uint8_t>(node_id), 3})), 1U);
  }
}

}  // namespace
}  // namespace vela
