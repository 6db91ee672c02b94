// The actuator client's construction on a shared or an own hub, its registration, and its
// connection to a controller on the port or to a node behind a gateway.
#include "vela/vela_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "hub_test_support.h"
#include "test_support/thrown_message.h"
#include "vela_comm/timeout_exception.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::drive_scan;
using testing::eventually;
using testing::FakeNode;
using testing::FakeVela;
using testing::HubOnFake;
using testing::run_clock_until_returned;
using vela_test::thrown_message;
using ::testing::ElementsAre;

// Checks how a client keeps its entry in a hub under a node id, and what connecting does to that
// id and to the version text. The first tests need no device: they build, move and destroy clients
// and read the hub's registrations. The later ones put a fake device behind a hub with a test
// clock, as a lone controller or as a gateway with nodes. Two unassigned clients cannot share a
// hub, so a test that needs several connects one, which moves it to a scanned id, before it builds
// the next.
TEST(VelaClientConstruction, WithoutAHubTheClientMakesOneOfItsOwn) {
  auto client = std::make_shared<VelaClient>(7);
  // Held weakly, so that the test itself does not keep the hub alive and the expiry after the
  // reset shows who owned it.
  const std::weak_ptr<VelaSerialHub> own_hub = client->get_serial_hub();
  ASSERT_FALSE(own_hub.expired());
  EXPECT_EQ(&client->get_vela_hub(), own_hub.lock().get());
  EXPECT_EQ(own_hub.lock()->get_port_name(), "");
  EXPECT_TRUE(own_hub.lock()->has_client(7));
  EXPECT_EQ(client->get_node_id(), 7);
  EXPECT_TRUE(client->is_vela_id_assigned());
  EXPECT_FALSE(client->is_connected());
  client.reset();
  EXPECT_TRUE(own_hub.expired()) << "the hub goes with its only client";

  client = std::make_shared<VelaClient>(7);
  // This time a strong reference outlives the client, so the hub can still be asked whether the
  // client's destructor removed its entry.
  const std::shared_ptr<VelaSerialHub> shared_hub = client->get_serial_hub();
  client.reset();
  EXPECT_FALSE(shared_hub->has_client(7)) << "another holder keeps the hub; the client is gone from it";
}

// The unassigned id 255 is held to the same rule as a real one: one entry per id on a hub. The
// refused constructor must leave the first client's entry in place, hence the count of 1, and the
// entry goes when the first client leaves the loop body.
TEST(VelaClientConstruction, ASecondClientOfANodeCannotBeBuilt) {
  const auto hub = std::make_shared<VelaSerialHub>("");
  for (const std::uint8_t id : {std::uint8_t{7}, std::uint8_t{255}}) {
    SCOPED_TRACE(int{id});
    const VelaClient first(hub, id);
    EXPECT_EQ(thrown_message([&] { VelaClient second(hub, id); }),
              testing::client_there_refusal(id));
    EXPECT_EQ(hub->num_registered_clients(), 1U);
  }
  EXPECT_EQ(hub->num_registered_clients(), 0U);
  EXPECT_FALSE(VelaClient(255).is_vela_id_assigned());
}

TEST(VelaClientConstruction, ChangingTheNodeIdMovesTheRegistration) {
  const auto hub = std::make_shared<VelaSerialHub>("");
  auto client = std::make_unique<VelaClient>(hub, 7);
  client->set_node_id(9);
  EXPECT_EQ(client->get_node_id(), 9);
  EXPECT_FALSE(hub->has_client(7));
  EXPECT_TRUE(hub->has_client(9));
  EXPECT_EQ(thrown_message([&] { VelaClient other(hub, 9); }), testing::client_there_refusal(9));
  // The move freed id 7, so another client can take it. Destroying the moved client must then
  // remove 9, the id it holds now, and not 7, the id it was built with.
  const VelaClient on_the_old_id(hub, 7);
  client.reset();
  EXPECT_TRUE(hub->has_client(7)) << "only the client's own entry went";
  EXPECT_EQ(hub->num_registered_clients(), 1U);
}

TEST(VelaClientConstruction, EveryCacheIsStaleAtFirst) {
  const VelaClient client(3);
  EXPECT_TRUE(client.get_stale_mc_configuration_mask(false).all());
  EXPECT_TRUE(client.get_stale_mc_configuration_mask(true).all());
  EXPECT_EQ(client.get_stale_mc_configuration_mask(false).size(), 129U);
}

TEST(VelaClientConnection, OnAControllerAnUnassignedClientConnectsUnwrapped) {
  FakeNode controller(4);
  // The explicit length keeps the trailing NULs, which a plain literal would lose: 32 characters
  // of text and 3 NULs make 35.
  controller.version = std::string("vela_mc-1.2.0-stm32h723|GCC 10.3\0\0\0", 35);
  FakeVela device(controller);
  HubOnFake fixture(device);
  const auto client = std::make_shared<VelaClient>(fixture.hub, 255);
  ASSERT_TRUE(client->connect());

  EXPECT_TRUE(client->is_connected());
  EXPECT_TRUE(client->has_direct_vela_mc_connection());
  EXPECT_EQ(client->get_node_id(), 255);
  EXPECT_EQ(client->get_connected_version(), "vela_mc-1.2.0-stm32h723|GCC 10.3") << "cut at the first NUL";
  EXPECT_EQ(client->get_connected_app_info().app_version(), "1.2.0");
  // On a direct connection the node id passed in has no effect: the reply id is the bare packet id
  // 235, not 5 * 256 + 235.
  EXPECT_EQ(client->make_reply_id(5, VelaPacketID_wrapper_t::GetState), 235);
  EXPECT_EQ(client->make_reply_id(VelaPacketID_wrapper_t::AsciiProtocol), 21);
  EXPECT_THAT(device.port().received(), ElementsAre(bytes({230}))) << "the version of the connection serves";
}

class ClientsOnGateway : public ::testing::Test {
 protected:
  // Connects a client, driving the clock through the scan when the hub connects with it.
  bool connect(VelaClient& client) {
    // The scan runs only while the hub itself connects. Once the port is up, a further client's
    // connect needs no driven clock.
    if (hub.is_connected()) {
      return client.connect();
    }
    return drive_scan(hub, *fixture.clock, device.nodes().size(), [&client] { return client.connect(); });
  }

  static std::vector<FakeNode> nodes() {
    FakeNode first(3);
    // The length of 18 takes in the NUL and the text behind it, so the version must be cut at 13
    // characters.
    first.version = std::string("vela_mc-1.3.0\0junk", 18);
    // Node 5 is listed ahead of node 3, so a first client that ends up on 3 shows that the order
    // of this list does not decide.
    return {FakeNode(5), first};
  }

  // The order of these members matters: the fixture is built on the device, and the hub reference
  // is taken from the fixture.
  FakeVela device{1, nodes()};
  HubOnFake fixture{device};
  VelaSerialHub& hub = *fixture.hub;
};

TEST_F(ClientsOnGateway, UnassignedClientsTakeTheFirstScannedNodesWithoutClient) {
  const auto first = std::make_shared<VelaClient>(fixture.hub, 255);
  ASSERT_TRUE(connect(*first));
  EXPECT_EQ(first->get_node_id(), 3);
  EXPECT_FALSE(first->has_direct_vela_mc_connection());
  EXPECT_EQ(first->get_connected_version(), "vela_mc-1.3.0");
  // Behind the gateway the version request 230 travels behind the byte 34 and the node id, where a
  // controller gets the bare 230.
  EXPECT_EQ(device.count_received(bytes({34, 3, 230})), 1U);
  // An explicit node id wins over the client's own: 5 * 256 + 235 = 1515, while the next call
  // falls back on the client's id 3.
  EXPECT_EQ(first->make_reply_id(5, VelaPacketID_wrapper_t::GetState), 1515);
  EXPECT_EQ(first->make_reply_id(VelaPacketID_wrapper_t::GetState), 3 * 256 + 235);

  // Id 255 is free again because the first client moved to 3 when it connected.
  const auto second = std::make_shared<VelaClient>(fixture.hub, 255);
  ASSERT_TRUE(connect(*second));
  EXPECT_EQ(second->get_node_id(), 5);
  EXPECT_EQ(second->get_connected_version(), "vela_mc-1.2.0-stm32h723|GCC 10.3");

  const auto third = std::make_shared<VelaClient>(fixture.hub, 255);
  EXPECT_EQ(thrown_message([&] { connect(*third); }), 
            "no available vela instance - every node found has a client: point one of them elsewhere (set_node_id), or "
            "scan the bus (hub.scan_vela_can()) once another node is on it, then connect again");
  EXPECT_EQ(third->get_node_id(), 255);
  EXPECT_FALSE(third->is_connected());
}

TEST_F(ClientsOnGateway, AnAssignedIdStaysWhetherOrNotTheScanFoundIt) {
  const auto client = std::make_shared<VelaClient>(fixture.hub, 5);
  ASSERT_TRUE(connect(*client));
  EXPECT_EQ(client->get_node_id(), 5);

  // The port is already up, so no scan decides here: the request goes out to node 8 although the
  // scan did not find it, and the clock must run for the wait to time out.
  const auto absent = std::make_shared<VelaClient>(fixture.hub, 8);
  EXPECT_THROW(run_clock_until_returned(*fixture.hub, device, *fixture.clock, [&] { return absent->connect(); }),
               TimeoutException)
      << "the node does not answer its version request";
  EXPECT_EQ(device.count_received(bytes({34, 8, 230})), 1U);
  EXPECT_EQ(absent->get_node_id(), 8);
  EXPECT_EQ(absent->get_connected_version(), "");
}

TEST_F(ClientsOnGateway, DisconnectingOneClientDisconnectsThePortForAll) {
  const auto first = std::make_shared<VelaClient>(fixture.hub, 255);
  ASSERT_TRUE(connect(*first));
  const auto second = std::make_shared<VelaClient>(fixture.hub, 255);
  ASSERT_TRUE(connect(*second));
  // The version text is cleared just on the client that disconnects. The second client keeps its
  // text while it is no longer connected, so a version text is no sign of a live connection.
  first->disconnect(true);
  EXPECT_FALSE(first->is_connected());
  EXPECT_FALSE(second->is_connected());
  EXPECT_EQ(first->get_connected_version(), "");
  EXPECT_EQ(second->get_connected_version(), "vela_mc-1.2.0-stm32h723|GCC 10.3");
}

TEST(VelaClientConnection, ANodeWithoutAVersionTextIsNoConnection) {
  // Three NULs cut at the first one leave an empty text, so both versions must end in the same
  // error.
  for (const std::string& version : {std::string(), std::string("\0\0\0", 3)}) {
    FakeNode silent_about_itself(7);
    silent_about_itself.version = version;
    FakeVela device(1, {silent_about_itself});
    HubOnFake fixture(device);
    const auto client = std::make_shared<VelaClient>(fixture.hub, 7);
    EXPECT_EQ(thrown_message([&] { drive_scan(*fixture.hub, *fixture.clock, 1, [&] { return client->connect(); }); }),
              "node 7 answered its version request without a version");
    EXPECT_FALSE(client->is_connected());
    EXPECT_EQ(client->get_connected_version(), "");
  }
}

// An assigned id does not help when the scan finds no node at all: connecting fails with an error
// instead of sending a request to node 4.
TEST(VelaClientConnection, BehindAGatewayWithoutNodesNoInstanceIsFound) {
  FakeVela device(1, {});
  HubOnFake fixture(device);
  const auto client = std::make_shared<VelaClient>(fixture.hub, 4);
  EXPECT_EQ(thrown_message([&] { drive_scan(*fixture.hub, *fixture.clock, 0, [&] { return client->connect(); }); }),
            "no vela instance found - scan the bus (hub.scan_vela_can()) once a node is on it, then connect again");
  EXPECT_EQ(client->get_connected_version(), "");
}

// Finding no device is reported by the return value, not by an exception as with a gateway that
// has no nodes.
TEST(VelaClientConnection, WithoutADeviceOnAnyListedPortConnectingFails) {
  const auto client = std::make_shared<VelaClient>(4);
  EXPECT_FALSE(client->connect());
  EXPECT_FALSE(client->is_connected());
}

}  // namespace
}  // namespace vela
