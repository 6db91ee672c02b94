// Node-id moves behind a fake gateway (new style, old style, refusals, time-out) with the
// registrations that follow them, and the gateway's own CAN id and baud rate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "hub_test_support.h"
#include "test_support/thrown_message.h"
#include "vela/vela_client.h"
#include "vela_comm/timeout_exception.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::cat;
using testing::eventually;
using testing::FakeNode;
using testing::FakeVela;
using testing::has_returned;
using testing::HubOnFake;
using testing::Packet;
using testing::RecordingClient;
using testing::run_clock_until_returned;
using vela_test::thrown_message;
using ::testing::ElementsAre;

constexpr const char* kBroadcastRefusal = "can_bus_id 255 is the CAN id that addresses every node: a node's id is 1 to 254";

class GatewayNodeIds : public ::testing::Test {
 protected:
  static std::vector<FakeNode> nodes() {
    FakeNode old_firmware(9);
    old_firmware.new_style_id_change = false;
    return {FakeNode(4), old_firmware};
  }

  void SetUp() override {
    ASSERT_TRUE(fixture.connect(2));
    device.port().clear_received();
  }

  std::vector<int> scanned_ids() const {
    std::vector<int> ids;
    for (const auto& node : hub.get_scanned_vela_nodes()) {
      ids.push_back(node.id);
    }
    return ids;
  }

  FakeVela device{1, nodes()};
  HubOnFake fixture{device};
  VelaSerialHub& hub = *fixture.hub;
};

TEST_F(GatewayNodeIds, MovesAreRefusedBeforeSendingInTheirOrder) {
  const RecordingClient client(hub, 6);
  EXPECT_EQ(thrown_message([&] { hub.push_can_id(4, 1); }), testing::gateway_id_refusal(1));
  EXPECT_EQ(thrown_message([&] { hub.push_can_id(4, 9); }), testing::answered_id_refusal(9));
  EXPECT_EQ(thrown_message([&] { hub.push_can_id(4, 6); }), testing::client_exists_refusal(6));
  EXPECT_EQ(thrown_message([&] { hub.push_can_id(4, 255); }), kBroadcastRefusal);
  EXPECT_EQ(thrown_message([&] { hub.push_can_id(std::uint8_t{255}); }), kBroadcastRefusal);
  EXPECT_EQ(device.port().received_count(), 0U);
  EXPECT_EQ(hub.get_node_id(), 1);
}

// Each push onto the broadcast id is refused, and goes with an id from the range its refusal names.
TEST_F(GatewayNodeIds, APushOntoTheBroadcastIdGoesWithANodesIdInstead) {
  const auto client = std::make_shared<VelaClient>(fixture.hub, 9);
  struct Push {
    const char* name;
    std::function<bool(std::uint8_t)> onto;
    std::uint8_t instead;
  };
  for (const Push& push : {Push{"a node's move", [&](std::uint8_t id) { return hub.push_can_id(4, id); }, 7},
                           Push{"the gateway's id", [&](std::uint8_t id) { return hub.push_can_id(id); }, 8},
                           Push{"a client's move", [&](std::uint8_t id) { return client->push_node_id(id); }, 12}}) {
    SCOPED_TRACE(push.name);
    EXPECT_EQ(thrown_message([&] { push.onto(255); }), kBroadcastRefusal);
    EXPECT_TRUE(push.onto(push.instead));
  }
  EXPECT_EQ(scanned_ids(), (std::vector<int>{7, 12}));
  EXPECT_EQ(client->get_node_id(), 12);
}

// A configuration push that carries a new id moves the node as a move does, and is refused
// before sending for the same ids: a node there would take the packets meant for another.
TEST_F(GatewayNodeIds, AConfigurationPushOntoAnIdInUseIsRefusedBeforeSending) {
  const auto client = std::make_shared<VelaClient>(fixture.hub, 4);
  const RecordingClient other(hub, 6);
  for (const auto& [id, message] : std::initializer_list<std::pair<int, std::string>>{
           {255, "the configuration member can_bus_id must not be 255, the CAN id that addresses every node"},
           {1, testing::gateway_id_refusal(1)},
           {9, testing::answered_id_refusal(9)},
           {6, testing::client_exists_refusal(6)}}) {
    SCOPED_TRACE(id);
    vela_mc_conf_t conf;
    conf.can_bus_id = static_cast<std::uint8_t>(id);
    EXPECT_EQ(thrown_message([&] { client->push_configuration(conf, false, {}); }), message);
  }
  EXPECT_EQ(device.port().received_count(), 0U);
  EXPECT_EQ(client->get_node_id(), 4);
  EXPECT_EQ(scanned_ids(), (std::vector<int>{4, 9}));
}

TEST_F(GatewayNodeIds, ANewStyleMoveNeedsNoOldStyleRequestAndTakesTheClientAlong) {
  const RecordingClient client(hub, 4, /*consumes=*/false);
  EXPECT_TRUE(hub.push_can_id(4, 6));
  EXPECT_THAT(device.port().received(), ElementsAre(bytes({34, 4, 0, 4, 6})));
  EXPECT_EQ(scanned_ids(), (std::vector<int>{6, 9}));
  EXPECT_EQ(client.get_node_id(), 6);
  EXPECT_TRUE(hub.has_client(6));
  EXPECT_FALSE(hub.has_client(4));
}

TEST_F(GatewayNodeIds, ANodeThatAnswersWithItsOldIdIsMovedTheOldWay) {
  EXPECT_TRUE(hub.push_can_id(9, 12));
  // Asked where it is after its answer from the old id, it answers from there: it stayed.
  EXPECT_THAT(device.port().received(), ElementsAre(bytes({34, 9, 0, 9, 12}), bytes({34, 9, 252, 0, 116}),
                                                    bytes({34, 9, 253, 1, 116, 12})));
  EXPECT_EQ(device.nodes()[1].id, 12);
  EXPECT_EQ(scanned_ids(), (std::vector<int>{4, 12}));
  EXPECT_EQ(hub.num_registered_clients(), 0U) << "without a client under 9 the registry stays as it is";
}

TEST_F(GatewayNodeIds, ARefusedOldStyleMoveChangesNothing) {
  device.set_script([](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
    if (packet.size() == 6 && packet[2] == std::byte{253}) return std::vector<Packet>{bytes({34, 12, 253, 1})};
    return std::nullopt;
  });
  const RecordingClient client(hub, 9, /*consumes=*/false);
  EXPECT_FALSE(hub.push_can_id(9, 12));
  EXPECT_EQ(scanned_ids(), (std::vector<int>{4, 9}));
  EXPECT_EQ(client.get_node_id(), 9);
  EXPECT_TRUE(hub.has_client(9));
}

TEST_F(GatewayNodeIds, ANodeThatDoesNotAnswerTimesOutWithoutAnOldStyleRequest) {
  device.set_script([](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
    if (packet.size() > 2 && packet[0] == std::byte{34}) return std::vector<Packet>{};
    return std::nullopt;
  });
  EXPECT_THROW(run_clock_until_returned(hub, device, *fixture.clock, [&] { return hub.push_can_id(4, 6); }),
               TimeoutException);
  EXPECT_THAT(device.port().received(), ElementsAre(bytes({34, 4, 0, 4, 6})));
  EXPECT_EQ(scanned_ids(), (std::vector<int>{4, 9}));
}

// A busy node takes a move request once it is free, after the move timed out: its client
// follows it when the node's confirmation comes, or when a scan finds it on its new id and not
// on its old one; meanwhile the new id stays held for it. A scan that finds it where it was ends
// the move, and the id is free again; one that finds it on neither id (still busy) keeps the move
// for the confirmation that comes once the node is free.
struct LateMove {
  const char* name;
  std::vector<Packet> late;  // sent by the node after the time-out
  std::vector<Packet> scan;  // the answers of a scan that follows, when one does
  int client_id;             // where the client ends
  std::vector<int> scanned;  // the hub's list then
  std::vector<Packet> late_after_scan = {};  // sent by the node after the scan
};

class LateNodeMoves : public GatewayNodeIds, public ::testing::WithParamInterface<LateMove> {};

TEST_P(LateNodeMoves, TheClientFollowsTheNodeWhereItShowsItWent) {
  const LateMove& row = GetParam();
  device.set_script([&row](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
    if (packet.size() > 2 && packet[0] == std::byte{34}) return std::vector<Packet>{};  // busy
    if (packet.size() == 1 && packet[0] == std::byte{0}) return row.scan;
    return std::nullopt;
  });
  const RecordingClient client(hub, 4, /*consumes=*/false);
  const std::string message = thrown_message(
      [&] { run_clock_until_returned(hub, device, *fixture.clock, [&] { return hub.push_can_id(4, 6); }); });
  EXPECT_THAT(message, ::testing::StartsWith("timed out waiting for ScanBus after 500ms at "));
  EXPECT_THAT(message, ::testing::EndsWith("- node 4 may still move to 6 - its client follows it when it confirms"));
  EXPECT_EQ(client.get_node_id(), 4) << "not before the node shows where it went";
  const std::string held =
      "id 6 is held for node 4, which may still move there - no other node goes there until it confirms, or a scan "
      "finds it on id 4 or 6 - should node 4 be gone, only a new hub object ends its move";
  EXPECT_EQ(thrown_message([&] { hub.push_can_id(9, 6); }), held) << "6 is held while the node may still move there";
  EXPECT_EQ(thrown_message([&] { hub.push_can_id(std::uint8_t{6}); }), held) << "the gateway's own id too";
  for (const Packet& packet : row.late) {
    device.port().send_to_host(packet);
  }
  if (!row.scan.empty()) {
    run_clock_until_returned(hub, device, *fixture.clock, [&] { return hub.scan_vela_can(false, false); });
  }
  for (const Packet& packet : row.late_after_scan) {
    device.port().send_to_host(packet);
  }
  EXPECT_TRUE(eventually([&] { return client.get_node_id() == row.client_id; })) << int{client.get_node_id()};
  EXPECT_EQ(scanned_ids(), row.scanned);
  EXPECT_EQ(hub.has_client(6), row.client_id == 6);
  if (row.client_id == 4) {
    EXPECT_NO_THROW(const RecordingClient other(hub, 6, /*consumes=*/false)) << "6 held for a move that ended";
  }
}

INSTANTIATE_TEST_SUITE_P(
    AfterATimeOut, LateNodeMoves,
    ::testing::Values(LateMove{"late_confirmation", {bytes({0, 6})}, {}, 6, {6, 9}},
                      LateMove{"scan_finds_it_moved", {}, {bytes({0, 9}), bytes({0, 6})}, 6, {6, 9}},
                      LateMove{"scan_finds_it_where_it_was", {}, {bytes({0, 4}), bytes({0, 9})}, 4, {4, 9}},
                      LateMove{"scan_while_it_is_busy_then_its_confirmation", {}, {bytes({0, 9})}, 6, {9},
                               {bytes({0, 6})}},
                      // Freed during the scan, the node takes the move first and answers it, then the scan.
                      LateMove{"scan_meets_its_confirmation", {}, {bytes({0, 6}), bytes({0, 9}), bytes({0, 6})}, 6,
                               {6, 9}}),
    [](const ::testing::TestParamInfo<LateMove>& info) { return std::string(info.param.name); });

// Moves and scans tried while the port was closed sent nothing and await nothing: once the hub
// connects again, a busy node's late confirmation of a move that timed out reaches its client.
TEST_F(GatewayNodeIds, RequestsTriedWhileUnlinkedLeaveALateConfirmationToItsClient) {
  const RecordingClient client(hub, 4, /*consumes=*/false);
  hub.disconnect(true);
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(thrown_message([&] { hub.push_can_id(4, 6); }), "Client is not connected - please connect first");
    EXPECT_EQ(thrown_message([&] { hub.scan_vela_can(false, false); }),
              "Client is not connected - please connect first");
  }
  ASSERT_TRUE(fixture.connect(2));
  device.set_script([](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
    if (packet.size() > 2 && packet[0] == std::byte{34}) return std::vector<Packet>{};  // busy
    return std::nullopt;
  });
  // The hub counts the requests it failed to write as sent, which the clock's driver would take
  // for requests in flight: the clock runs until the move, which the busy node leaves unanswered,
  // times out.
  auto move = std::async(std::launch::async, [&] { return thrown_message([&] { hub.push_can_id(4, 6); }); });
  ASSERT_TRUE(eventually([&] {
    if (has_returned(move)) return true;
    hub.wait_background_thread(2);
    fixture.clock->advance(100ms);
    return false;
  }));
  const std::string message = move.get();
  EXPECT_THAT(message, ::testing::StartsWith("timed out waiting for ScanBus after 500ms"));
  EXPECT_THAT(message, ::testing::EndsWith("- node 4 may still move to 6 - its client follows it when it confirms"));
  device.port().send_to_host(bytes({0, 6}));
  EXPECT_TRUE(eventually([&] { return client.get_node_id() == 6; })) << int{client.get_node_id()};
  EXPECT_EQ(scanned_ids(), (std::vector<int>{6, 9}));
}

// A second move of a busy node whose first move timed out is refused before sending until a
// scan finds the node still on its old id; it then goes, the first ends and its id is free.
TEST_F(GatewayNodeIds, ASecondMoveOfTheNodeGoesOnceAScanFoundItWhereItWas) {
  device.set_script([](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
    if (packet.size() > 2 && packet[0] == std::byte{34}) return std::vector<Packet>{};  // busy
    return std::nullopt;
  });
  const RecordingClient client(hub, 4, /*consumes=*/false);
  const auto move_to = [&](std::uint8_t new_id) {
    return thrown_message([&] {
      run_clock_until_returned(hub, device, *fixture.clock, [&] { return hub.push_can_id(4, new_id); });
    });
  };
  EXPECT_THAT(move_to(6), ::testing::StartsWith("timed out waiting for ScanBus"));
  device.port().clear_received();
  EXPECT_EQ(move_to(8),
            "node 4 may still move to 6 - no other move until it confirms, or a scan finds it on id 4 or 6 - should "
            "node 4 be gone, only a new hub object ends its move");
  EXPECT_EQ(device.port().received_count(), 0U);
  run_clock_until_returned(hub, device, *fixture.clock, [&] { return hub.scan_vela_can(false, false); });
  EXPECT_EQ(scanned_ids(), (std::vector<int>{4, 9}));
  EXPECT_THAT(move_to(8), ::testing::StartsWith("timed out waiting for ScanBus"));
  EXPECT_NO_THROW(const RecordingClient other(hub, 6, /*consumes=*/false)) << "6 held for a move that ended";
  device.port().send_to_host(bytes({0, 8}));
  ASSERT_TRUE(eventually([&] { return client.get_node_id() == 8; })) << int{client.get_node_id()};
}

TEST_F(GatewayNodeIds, TheGatewaysOwnIdIsReadAndSetUnlessANodeHasIt) {
  EXPECT_EQ(hub.pull_can_id(), 1);
  EXPECT_EQ(thrown_message([&] { hub.push_can_id(std::uint8_t{9}); }), testing::answered_id_refusal(9));
  EXPECT_TRUE(hub.push_can_id(std::uint8_t{7}));
  EXPECT_EQ(hub.get_node_id(), 7);
  EXPECT_EQ(device.gateway_id(), 7);
  EXPECT_THAT(device.port().received(), ElementsAre(bytes({252, 1, 1}), bytes({253, 1, 1, 7})));
}

// A member travels as its byte form: an answer of another length is another question's (a
// late one, say), and no value is read from it.
TEST_F(GatewayNodeIds, RepliesOfAnotherLengthThanTheMembersAreErrors) {
  // Error texts write each byte in hexadecimal digits without leading zeros.
  const std::pair<Packet, std::string> rows[] = {
      {bytes({252}), "fc"},
      {bytes({252, 2, 0}), "fc20"},
      {cat(bytes({252}), testing::name_field("gw")), "fc6777" + std::string(30, '0')},
  };
  for (const auto& [reply, hex] : rows) {
    const std::string answer = "the answer " + hex;
    SCOPED_TRACE(answer);
    device.set_script([reply](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
      if (packet.size() == 3 && packet[0] == std::byte{252}) return std::vector<Packet>{reply};
      return std::nullopt;
    });
    EXPECT_EQ(thrown_message([&] { hub.pull_can_id(); }), answer + " is no can_bus_id, which comes as 1 byte");
    EXPECT_EQ(thrown_message([&] { hub.pull_can_baudrate(); }), answer + " is no can_baudrate, which comes as 1 byte");
    EXPECT_EQ(hub.get_node_id(), 1) << "unchanged";
  }
}

TEST_F(GatewayNodeIds, TheBaudRateIsReadAndSet) {
  EXPECT_EQ(hub.pull_can_baudrate(), CAN_Baudrate_wrapper_t::_1M);
  EXPECT_TRUE(hub.push_can_baudrate(CAN_Baudrate_wrapper_t::_500K));
  EXPECT_EQ(hub.get_node_baudrate(), CAN_Baudrate_wrapper_t::_500K);
  EXPECT_EQ(device.baudrate(), 2);
  EXPECT_THAT(device.port().received(), ElementsAre(bytes({252, 1, 2}), bytes({5, 2})));

  const auto unknown = static_cast<CAN_Baudrate_wrapper_t::EnumType>(9);
  EXPECT_EQ(thrown_message([&] { hub.push_can_baudrate(unknown); }), "unknown CAN baud rate 9");
  device.set_script([](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
    if (packet.size() == 3 && packet[0] == std::byte{252}) return std::vector<Packet>{bytes({252, 9})};
    return std::nullopt;
  });
  EXPECT_EQ(thrown_message([&] { hub.pull_can_baudrate(); }), "unknown CAN baud rate 9");
  EXPECT_EQ(hub.get_node_baudrate(), CAN_Baudrate_wrapper_t::_500K);
}

}  // namespace
}  // namespace vela
