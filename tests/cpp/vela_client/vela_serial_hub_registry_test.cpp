// The serial hub's client registry: registration, moves of node ids, unregistration by pointer,
// and clients destroyed while one of the hub's threads is inside a call to them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "hub_test_support.h"
#include "test_support/thrown_message.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::eventually;
using testing::FakeNode;
using testing::FakeVela;
using testing::HubOnFake;
using testing::RecordingClient;
using vela_test::thrown_message;
using ::testing::ElementsAre;

TEST(VelaSerialHubRegistry, ASecondClientForTheSameNodeIdIsRefused) {
  const auto hub = std::make_shared<VelaSerialHub>("");
  const RecordingClient first(*hub, 7);
  EXPECT_EQ(thrown_message([&] { RecordingClient second(*hub, 7); }), testing::client_there_refusal(7));
  EXPECT_TRUE(hub->has_client(7));
  EXPECT_EQ(hub->num_registered_clients(), 1U);
}

TEST(VelaSerialHubRegistry, UnregisteringRemovesTheClientsEntryUnderItsCurrentId) {
  const auto hub = std::make_shared<VelaSerialHub>("");
  auto client = std::make_unique<RecordingClient>(*hub, 7);
  hub->reassign_client(*client, 9);
  EXPECT_EQ(client->get_node_id(), 9);
  EXPECT_FALSE(hub->has_client(7));
  EXPECT_TRUE(hub->has_client(9));
  client.reset();
  EXPECT_EQ(hub->num_registered_clients(), 0U) << "no entry left behind";
}

TEST(VelaSerialHubRegistry, ReassigningAnIdMovesItsClientOrNothing) {
  const auto hub = std::make_shared<VelaSerialHub>("");
  const RecordingClient client(*hub, 255);
  hub->reassign_client_id(3, 4);
  EXPECT_TRUE(hub->has_client(255));
  hub->reassign_client_id(255, 12);
  EXPECT_EQ(client.get_node_id(), 12);
  EXPECT_FALSE(hub->has_client(255));
  EXPECT_TRUE(hub->has_client(12));
}

TEST(VelaSerialHubRegistry, MovingAClientOntoAnotherClientsIdIsRefusedAndChangesNothing) {
  const auto hub = std::make_shared<VelaSerialHub>("");
  RecordingClient moved(*hub, 7);
  const RecordingClient holder(*hub, 9);
  EXPECT_EQ(thrown_message([&] { hub->reassign_client_id(7, 9); }), testing::client_there_refusal(9));
  EXPECT_EQ(thrown_message([&] { hub->reassign_client(moved, 9); }), testing::client_there_refusal(9));
  EXPECT_EQ(moved.get_node_id(), 7);
  EXPECT_EQ(holder.get_node_id(), 9);
  EXPECT_TRUE(hub->has_client(7));
  EXPECT_EQ(hub->num_registered_clients(), 2U);
}

// A client that a test destroys while one of the hub's threads is held inside a call to it.
class ClientInUse : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fixture.connect()); }

  // Destroys the client on another thread while it is held at its gate, and tells whether the
  // destruction waited for the call to end.
  bool destruction_waits_for_the_call(std::unique_ptr<RecordingClient> client) {
    const std::shared_ptr<RecordingClient::Gate> gate = client->gate;
    std::atomic<bool> destroyed{false};
    client->on_destroyed = [&destroyed] { destroyed = true; };
    auto destruction = std::async(std::launch::async, [&client] { client.reset(); });
    // A destruction that does not wait for the call ends at once.
    const bool ended_during_the_call = eventually([&] { return destroyed.load(); }, 100ms);
    gate->release();
    testing::finished(destruction, "the client's destruction");
    return !ended_during_the_call;
  }

  FakeVela device{FakeNode(4)};
  HubOnFake fixture{device};
  VelaSerialHub& hub = *fixture.hub;
};

TEST_F(ClientInUse, DestroyingAClientWaitsForItsPacketFilter) {
  auto client = std::make_unique<RecordingClient>(hub, 7);
  client->gate->close();
  device.port().send_to_host(bytes({34, 7, 235}));
  ASSERT_TRUE(eventually([&] { return client->gate->waiting.load(); }));
  EXPECT_TRUE(destruction_waits_for_the_call(std::move(client)));
}

TEST_F(ClientInUse, DestroyingAClientWaitsForItsStateRefresh) {
  auto client = std::make_unique<RecordingClient>(hub, 7);
  client->gate->close();
  hub.activate_state_polling(nullptr);
  ASSERT_TRUE(eventually([&] { return client->gate->waiting.load(); }));
  EXPECT_TRUE(destruction_waits_for_the_call(std::move(client)));
  EXPECT_TRUE(hub.has_state_polling()) << "polling goes on for the other clients";
}

TEST_F(ClientInUse, AClientMayBeDestroyedFromInsideItsOwnFilter) {
  auto client = std::make_unique<RecordingClient>(hub, 7);
  client->set_after_filter([&client] { client.reset(); });
  device.port().send_to_host(bytes({34, 7, 235}));
  ASSERT_TRUE(eventually([&] { return !hub.has_client(7); }));
  hub.wait_background_thread(2);
  EXPECT_EQ(hub.SerialPacketHandler::received_queue_size(7 * 256 + 235), 0U) << "the packet was consumed";
  // The reader goes on routing.
  const RecordingClient next(hub, 8);
  device.port().send_to_host(bytes({34, 8, 235}));
  ASSERT_TRUE(eventually([&] { return next.filtered().size() == 1; }));
  EXPECT_THAT(next.filtered(), ElementsAre(bytes({235})));
}

}  // namespace
}  // namespace vela
