// The gateway taking a new id of its own and a node moved to an id, each asked while the other's
// answer is held back. Onto the same id, the second is refused before it sends anything, so the
// gateway and a node never end on one id; onto different ids, both go ahead.
#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "hub_test_support.h"
#include "test_support/thrown_message.h"
#include "vela/vela_client.h"

namespace vela {
namespace {

using testing::bytes;
using testing::eventually;
using testing::FakeNode;
using testing::FakeVela;
using testing::finished;
using testing::has_returned;
using testing::HubOnFake;
using testing::kHangLimit;
using testing::Packet;
using vela_test::message_of;

constexpr std::uint8_t kGateway = 1;
constexpr std::uint8_t kNode = 2;

enum class First { gateway, node };

struct id_case_t {
  const char* name;
  First first;
  std::uint8_t gateway_target;
  std::uint8_t node_target;
  std::string second_refusal;  // empty: both succeed
};

bool is_gateway_id_request(std::span<const std::byte> packet) {
  return packet.size() == 4 && packet[0] == std::byte{253} && packet[2] == std::byte{1};
}

bool is_node_move_request(std::span<const std::byte> packet) {
  return packet.size() == 5 && packet[0] == std::byte{FakeVela::kWrap} && packet[2] == std::byte{0};
}

std::string outcome_of(const std::function<bool()>& call) {
  try {
    return call() ? "done" : "not done";
  } catch (const app_utils::Exception& error) {
    return message_of(error);
  }
}

class GatewayAndNodeIds : public ::testing::TestWithParam<id_case_t> {};

TEST_P(GatewayAndNodeIds, NeverEndOnOneId) {
  const id_case_t row = GetParam();
  FakeVela device{kGateway, {FakeNode(kNode)}};
  HubOnFake link{device};
  ASSERT_TRUE(link.connect(1));
  VelaSerialHub& hub = *link.hub;
  const auto client = std::make_shared<VelaClient>(link.hub, kNode);

  // The first request's answer waits for the gate; the device answers nothing else meanwhile.
  std::latch arrived(1);
  std::promise<void> opening;
  const std::shared_future<void> open = opening.get_future().share();
  const auto held = row.first == First::gateway ? is_gateway_id_request : is_node_move_request;
  device.set_script([&](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
    if (held(packet)) {
      arrived.count_down();
      if (open.wait_for(kHangLimit) != std::future_status::ready) {
        ADD_FAILURE() << "the gate on the first answer was never opened";
      }
    }
    return std::nullopt;
  });
  const std::function<std::string()> gateway_move = [&] {
    return outcome_of([&] { return hub.push_can_id(row.gateway_target); });
  };
  const std::function<std::string()> node_move = [&] {
    return outcome_of([&] { return client->push_node_id(row.node_target); });
  };
  const bool gateway_first = row.first == First::gateway;

  auto first = std::async(std::launch::async, gateway_first ? gateway_move : node_move);
  ASSERT_TRUE(eventually([&] { return arrived.try_wait() || has_returned(first); })) << "the first request never came";
  const unsigned long sent_before = testing::total_sent(hub);
  auto second = std::async(std::launch::async, gateway_first ? node_move : gateway_move);
  ASSERT_TRUE(eventually([&] { return has_returned(second) || testing::total_sent(hub) > sent_before; }))
      << "the second call neither returned nor sent";
  const bool second_sent = testing::total_sent(hub) > sent_before;
  opening.set_value();
  const std::string first_outcome = finished(first, "the first call to return");
  const std::string second_outcome = finished(second, "the second call to return");

  const std::string seen = "first " + first_outcome + ", second " + second_outcome + "; gateway " +
                           std::to_string(device.gateway_id()) + ", node " +
                           std::to_string(device.nodes().front().id);
  EXPECT_EQ(first_outcome, "done") << seen;
  const bool second_done = row.second_refusal.empty();
  EXPECT_EQ(second_outcome, second_done ? "done" : row.second_refusal) << seen;
  EXPECT_EQ(second_sent, second_done) << "a refused call sends nothing: " << seen;
  EXPECT_EQ(device.gateway_id(), gateway_first || second_done ? row.gateway_target : kGateway) << seen;
  EXPECT_EQ(device.nodes().front().id, !gateway_first || second_done ? row.node_target : kNode) << seen;
  EXPECT_EQ(client->get_node_id(), device.nodes().front().id) << seen;
  EXPECT_EQ(hub.get_node_id(), device.gateway_id()) << seen;
}

// The gateway takes a pushed id at its next start: the id it runs on and the one it takes are
// both refused to a node's move until the hub restarted it and read the id it runs on, the steps
// the refusals name; then the earlier id is free, and the gateway's own id stays refused.
TEST(GatewayIds, BothAreHeldUntilTheHubRestartedTheGatewayAndReadItsId) {
  FakeVela device{kGateway, {FakeNode(kNode)}};
  HubOnFake link{device};
  ASSERT_TRUE(link.connect(1));
  VelaSerialHub& hub = *link.hub;
  const auto client = std::make_shared<VelaClient>(link.hub, kNode);
  const auto move_to = [&](std::uint8_t id) { return outcome_of([&] { return client->push_node_id(id); }); };
  const std::string running =
      "id 1 is already assigned to the gateway, the id it runs on until its restart - hub.reboot() restarts the "
      "gateway on id 6 and hub.pull_can_id() then reads the id it runs on";
  EXPECT_EQ(move_to(kGateway), testing::gateway_id_refusal(kGateway));
  ASSERT_TRUE(hub.push_can_id(6));
  EXPECT_EQ(move_to(kGateway), running);
  EXPECT_EQ(move_to(6),
            "id 6 is already assigned to the gateway, the id it takes at its next start - hub.push_can_id(1) keeps the "
            "gateway on id 1");
  hub.reboot();
  EXPECT_EQ(move_to(kGateway), running) << "restarted, its id not read yet";
  EXPECT_EQ(hub.pull_can_id(), 6);
  EXPECT_EQ(move_to(kGateway), "done");
  EXPECT_EQ(device.nodes().front().id, kGateway);
  EXPECT_EQ(client->get_node_id(), kGateway);
  EXPECT_EQ(move_to(6), testing::gateway_id_refusal(6));
}

INSTANTIATE_TEST_SUITE_P(
    Orders, GatewayAndNodeIds,
    ::testing::Values(id_case_t{"NodeOntoTheIdTheGatewayTakes", First::gateway, 5, 5, testing::held_by_a_move_refusal(5)},
                      id_case_t{"GatewayOntoTheIdANodeTakes", First::node, 5, 5, "id 5 is already assigned - a move onto it holds it: ask again once that move ended"},
                      id_case_t{"NodeElsewhereWhileTheGatewayMoves", First::gateway, 5, 7, ""},
                      id_case_t{"GatewayElsewhereWhileANodeMoves", First::node, 7, 5, ""}),
    [](const ::testing::TestParamInfo<id_case_t>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vela
