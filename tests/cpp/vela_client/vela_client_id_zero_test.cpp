// A client on node id 0. Behind a gateway no node is there, and a request wrapped for node 0 would
// await the gateway's own reply ids: every road is refused before anything is sent or owed,
// naming the step that leads on, and the gateway's own requests and the other clients go on. On a
// lone link id 0 addresses the controller on the port, as any id does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "hub_test_support.h"
#include "test_support/thrown_message.h"
#include "vela/vela_client.h"
#include "wire_ids.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using namespace testing::wire;

constexpr int kGetVersion = 230;
constexpr int kGetVelaConf = 14;

struct Road {
  const char* name;
  std::function<void(VelaClient&, VelaSerialHub&)> call;
};

void PrintTo(const Road& road, std::ostream* out) { *out << road.name; }

class ClientOnIdZeroBehindAGateway : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override { ASSERT_TRUE(fixture.connect(1)); }

  FakeVela device{1, {FakeNode(3)}};
  HubOnFake fixture{device};
  VelaSerialHub& hub = *fixture.hub;
  std::shared_ptr<VelaClient> client = std::make_shared<VelaClient>(fixture.hub, 0);
};

TEST_P(ClientOnIdZeroBehindAGateway, IsRefusedBeforeAnythingIsSentOrOwed) {
  const unsigned long sent_before = testing::total_sent(hub);
  EXPECT_EQ(fixture.with_clock_running([&] { return vela_test::thrown_message([&] { GetParam().call(*client, hub); }); }),
            "no packet goes to node id 0 behind the gateway, which is no node's id (a node's id is 1 to 254): point "
            "the client at a node's id with set_node_id");
  EXPECT_EQ(testing::total_sent(hub), sent_before);
  for (const int packet : {kPullSingleParam, kGetVersion, kGetVelaConf}) {
    EXPECT_EQ(hub.owed_answers(AsyncPacketHandler::make_reply_id(0, packet)), 0U) << hub.reply_id_to_str(packet);
  }
  // The gateway answers its own requests, another client connects, and the client pointed at the
  // node reaches it.
  EXPECT_EQ(fixture.with_clock_running([&] { return hub.pull_can_id(); }), 1);
  EXPECT_EQ(fixture.with_clock_running([&] { return hub.pull_name(); }), "gw");
  auto other = std::make_shared<VelaClient>(fixture.hub, 3);
  EXPECT_TRUE(fixture.with_clock_running([&] { return other->connect(); }));
  other.reset();
  client->set_node_id(3);
  EXPECT_EQ(fixture.with_clock_running([&] { return client->pull_name(true); }), "");
}

INSTANTIATE_TEST_SUITE_P(
    Roads, ClientOnIdZeroBehindAGateway,
    ::testing::Values(Road{"Connect", [](VelaClient& c, VelaSerialHub&) { static_cast<void>(c.connect()); }},
                      Road{"Name", [](VelaClient& c, VelaSerialHub&) { static_cast<void>(c.pull_name(true)); }},
                      Road{"Version", [](VelaClient& c, VelaSerialHub&) { static_cast<void>(c.pull_version(100ms)); }},
                      Road{"Configuration",
                           [](VelaClient& c, VelaSerialHub&) { static_cast<void>(c.pull_configuration(false, {})); }},
                      Road{"NodeIdPush", [](VelaClient& c, VelaSerialHub&) { static_cast<void>(c.push_node_id(9)); }},
                      Road{"Restart", [](VelaClient& c, VelaSerialHub&) { c.reboot(); }},
                      Road{"ConsoleAwaitingItsLines",
                           [](VelaClient& c, VelaSerialHub&) { static_cast<void>(c.send_ascii_command("echo", 100ms)); }},
                      Road{"ConsoleWithoutWaiting",
                           [](VelaClient& c, VelaSerialHub&) { static_cast<void>(c.send_ascii_command("echo", 0ms)); }},
                      Road{"TheHubsConsoleForNode0",
                           [](VelaClient&, VelaSerialHub& h) { static_cast<void>(h.send_ascii_command("echo", 0ms, 0)); }},
                      Road{"AWrappedMessage",
                           [](VelaClient&, VelaSerialHub& h) { h.send_bytes(bytes({34, 0, kPullSingleParam, 0, 1})); }}),
    [](const auto& info) { return std::string(info.param.name); });

// On a lone link the client on id 0 reaches the controller.
TEST(ClientOnIdZeroOnALoneLink, ReachesTheController) {
  FakeNode node(4);
  node.name = "lone";
  FakeVela device{node};
  HubOnFake fixture{device};
  ASSERT_TRUE(fixture.connect());
  const auto client = std::make_shared<VelaClient>(fixture.hub, 0);
  EXPECT_EQ(fixture.with_clock_running([&] { return client->pull_name(true); }), "lone");
}

}  // namespace
}  // namespace vela
