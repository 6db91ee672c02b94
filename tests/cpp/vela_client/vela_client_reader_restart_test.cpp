// A restart of a client's node sent in its fault callback, on the hub's reader, goes with the
// question of where the node comes back before it; the client learns the answer before its next
// call. What stands in the way is said, names what settles it, and that settles it: another
// client where the node came back, the user pointing the client elsewhere, a call of the hub that
// names the id the node left. On a controller on the port and behind a gateway.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hub_test_support.h"
#include "test_support/thrown_message.h"
#include "vela/vela_client.h"

namespace vela {
namespace {

using testing::bytes;
using testing::FakeNode;
using testing::FakeVela;
using testing::HubOnFake;
using testing::Packet;

constexpr std::uint8_t kNode = 2;
constexpr std::uint8_t kStored = 7;  // where the node comes back

enum class Link { lone, gateway };

// The node on kNode, named "a2", stored on kStored; behind a gateway beside node 3, named "a3". It
// restarts on its stored id when asked to, saying nothing.
struct RestartBench {
  explicit RestartBench(Link kind) : gateway(kind == Link::gateway), device(make_device(gateway)), link(device) {
    device.set_script([this](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
      const std::span<const std::byte> inner = gateway ? packet.subspan(std::min<std::size_t>(2, packet.size())) : packet;
      if (inner.size() != 1 || inner[0] != std::byte{239}) {
        return std::nullopt;
      }
      std::vector<FakeNode> nodes = device.nodes();
      nodes.front().id = nodes.front().stored_id;
      device.set_nodes(std::move(nodes));
      return std::vector<Packet>{};
    });
  }

  static FakeVela make_device(bool gateway) {
    FakeNode node(kNode);
    node.stored_id = kStored;
    node.name = "a2";
    FakeNode other(3);
    other.name = "a3";
    return gateway ? FakeVela(1, {node, other}) : FakeVela(node);
  }

  // Connects, and restarts the node in the client's fault callback: what the restart gave.
  std::string restart_in_the_fault_callback() {
    if (!(gateway ? link.connect(2) : link.connect())) {
      return "not connected";
    }
    client = std::make_shared<VelaClient>(link.hub, kNode);
    std::promise<std::string> outcome;
    bool called = false;  // the reader's
    client->set_on_fault_callback([&](VelaClient::fault_t) {
      if (!std::exchange(called, true)) {
        outcome.set_value(outcome_of([this] { client->reboot(); }));
      }
    });
    device.port().send_to_host(gateway ? bytes({FakeVela::kWrap, kNode, 20, 5, 3}) : bytes({20, 5, 3}));
    std::string found = testing::finished(outcome.get_future(), "the callback's end");
    client->set_on_fault_callback({});
    return found;
  }

  static std::string outcome_of(const std::function<void()>& call) {
    try {
      call();
    } catch (const app_utils::Exception& error) {
      return vela_test::message_of(error);
    }
    return "returned";
  }

  std::string pull_name() {
    std::string name;
    const std::string outcome = outcome_of([&] { name = client->pull_name(false); });
    return outcome == "returned" ? name : outcome;
  }

  const bool gateway;
  FakeVela device;
  HubOnFake link;
  std::shared_ptr<VelaClient> client;
};

class ReaderRestart : public ::testing::TestWithParam<Link> {};

// Behind a gateway another client on the id holds it: the call raises and sends nothing, and once
// that client is gone the client follows. On a lone link the other client names the same node: the
// client stays where it is and reaches it all the same.
TEST_P(ReaderRestart, AnotherClientWhereTheNodeCameBackHoldsTheClientUntilItGoes) {
  RestartBench bench(GetParam());
  ASSERT_EQ(bench.restart_in_the_fault_callback(), "returned");
  auto other = std::make_shared<VelaClient>(bench.link.hub, kStored);
  const unsigned long sent = testing::total_sent(*bench.link.hub);
  if (bench.gateway) {
    EXPECT_EQ(bench.pull_name(),
              "node 2 restarted on id 7, where its client cannot follow (client already registered for 7): it "
              "follows once the id is free, or set_node_id points it elsewhere");
    EXPECT_EQ(testing::total_sent(*bench.link.hub), sent) << "nothing was sent";
    EXPECT_EQ(bench.client->get_node_id(), kNode);
    other.reset();
    EXPECT_EQ(bench.pull_name(), "a2");
    EXPECT_EQ(bench.client->get_node_id(), kStored);
  } else {
    EXPECT_EQ(bench.pull_name(), "a2");
    EXPECT_EQ(bench.client->get_node_id(), kNode);
  }
}

// The user points the client elsewhere before it learnt the answer: the client stays where the user
// put it, and its name pull takes the name, never the answer queued for the question.
TEST_P(ReaderRestart, SetNodeIdEndsTheWaitForTheAnswer) {
  RestartBench bench(GetParam());
  ASSERT_EQ(bench.restart_in_the_fault_callback(), "returned");
  const std::uint8_t elsewhere = bench.gateway ? 3 : 5;
  bench.client->set_node_id(elsewhere);
  EXPECT_EQ(bench.pull_name(), bench.gateway ? "a3" : "a2");
  EXPECT_EQ(bench.client->get_node_id(), elsewhere);
}

// A call of another client whose pulls share the question's reply id (any on a lone link) takes the
// answer first, never as its own reply, and the restarted node's client follows the node; behind a
// gateway another node's client has nothing to wait for.
TEST_P(ReaderRestart, AnotherClientsCallLeavesEachClientWhereItsNodeIs) {
  RestartBench bench(GetParam());
  ASSERT_EQ(bench.restart_in_the_fault_callback(), "returned");
  const std::uint8_t other_id = bench.gateway ? 3 : 5;
  const auto other = std::make_shared<VelaClient>(bench.link.hub, other_id);
  EXPECT_EQ(other->pull_name(false), bench.gateway ? "a3" : "a2");
  EXPECT_EQ(other->get_node_id(), other_id);
  EXPECT_EQ(bench.client->get_node_id(), bench.gateway ? kNode : kStored);
  EXPECT_EQ(bench.pull_name(), "a2");
  EXPECT_EQ(bench.client->get_node_id(), kStored);
}

// A call of the hub that names the id the node left learns where it came back, takes the client
// there, and raises, sending nothing to the id the node left; the client's next call reaches it.
TEST_P(ReaderRestart, AHubCallNamingTheLeftIdSaysWhereTheNodeWent) {
  RestartBench bench(GetParam());
  ASSERT_EQ(bench.restart_in_the_fault_callback(), "returned");
  EXPECT_EQ(RestartBench::outcome_of([&] { bench.link.hub->pull_node_name(kNode, false); }),
            "node 2 restarted on id 7: its client followed it there");
  EXPECT_EQ(bench.client->get_node_id(), kStored);
  EXPECT_EQ(bench.pull_name(), "a2");
}

// A new connection ends the wait: the question was asked on the link before.
TEST_P(ReaderRestart, AReconnectEndsTheWaitForTheAnswer) {
  RestartBench bench(GetParam());
  ASSERT_EQ(bench.restart_in_the_fault_callback(), "returned");
  bench.link.hub->disconnect(false);
  ASSERT_TRUE(bench.gateway ? bench.link.connect(2) : bench.link.connect());
  EXPECT_EQ(bench.client->get_node_id(), kNode);
  bench.client->set_node_id(kStored);
  EXPECT_EQ(bench.pull_name(), "a2");
}

INSTANTIATE_TEST_SUITE_P(Links, ReaderRestart, ::testing::Values(Link::lone, Link::gateway),
                         [](const auto& info) { return info.param == Link::lone ? "Lone" : "BehindAGateway"; });

}  // namespace
}  // namespace vela
