// The serial hub's packet rules: reply ids and the gateway wrap, the message size limit,
// message buffers for nodes, and the routing of unawaited packets to the registered clients.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "hub_test_support.h"
#include "test_support/thrown_message.h"
#include "vela/vela_serial_hub.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::eventually;
using testing::FakeNode;
using testing::FakeVela;
using testing::HubOnFake;
using testing::Packet;
using testing::RecordingClient;
using testing::received_count;
using testing::sent_count;
using vela_test::thrown_message;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A wrapped packet needs three bytes, wrap, node and packet id, before its node counts: {34, 5,
// 235} gives 5 * 256 + 235 = 1515, while {34, 5} keeps its first byte, 34, as the id. The strip
// flag changes what is left of the view, never the id.
TEST(VelaSerialHubReplyId, WrapsGiveNodeTimes256PlusPacketIdAndStripNarrowsThem) {
  struct Case {
    Packet packet;
    bool strip;
    int reply_id;
    Packet left;
  };
  const Case cases[] = {
      {bytes({34, 5, 235, 1, 2}), true, 1515, bytes({235, 1, 2})},
      {bytes({34, 5, 235, 1, 2}), false, 1515, bytes({34, 5, 235, 1, 2})},
      {bytes({34, 5, 235}), true, 1515, bytes({235})},
      {bytes({235, 1, 2}), true, 235, bytes({235, 1, 2})},
      {bytes({0, 7}), true, 0, bytes({0, 7})},
      // Too short to carry a node and a packet id: a packet of its own, from source 0.
      {bytes({34, 5}), true, 34, bytes({34, 5})},
      {bytes({34}), true, 34, bytes({34})},
  };
  const auto hub = std::make_unique<VelaSerialHub>("");
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.packet));
    // The call narrows the view it is given, so each case takes a fresh one; the packet's own
    // bytes stay as they are.
    std::span<const std::byte> view = c.packet;
    EXPECT_EQ(hub->to_reply_identifier(view, c.strip), c.reply_id);
    EXPECT_EQ(Packet(view.begin(), view.end()), c.left);
  }
}

TEST(VelaSerialHubReplyId, AnEmptyPacketRaisesAnErrorWithOnlyItsLocation) {
  const auto hub = std::make_unique<VelaSerialHub>("");
  std::span<const std::byte> empty;
  EXPECT_EQ(thrown_message([&] { hub->to_reply_identifier(empty, true); }), "");
}

TEST(VelaSerialHubReplyId, PacketIdsReadByTheirCatalogueNames) {
  const auto hub = std::make_unique<VelaSerialHub>("");
  EXPECT_EQ(hub->packet_id_to_str(230), "GetVersion");
  EXPECT_EQ(hub->packet_id_to_str(34), "GatewayWrap");
  // The reply id splits back into its parts: 1515 is 5 * 256 + 235, so the name of packet id 235
  // is followed by node 5 in brackets.
  EXPECT_EQ(hub->reply_id_to_str(1515), "GetState[5]");
}

// Each test starts on a connected hub with the controller itself on the port, not a gateway. The
// members must stay in this order: the fixture is built on the device, and the hub reference is
// taken from the fixture.
class VelaSerialHubOnController : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fixture.connect()); }

  FakeVela device{FakeNode(4)};
  HubOnFake fixture{device};
  VelaSerialHub& hub = *fixture.hub;
};

TEST_F(VelaSerialHubOnController, MessagesUpTo506BytesAreSentAndLongerOnesRefusedBeforeSending) {
  // Drops what the port received up to now, so that the counts and indexes below start at the
  // message under test.
  device.port().clear_received();
  Packet largest(506, std::byte{0x55});
  // The first byte is the packet id, under which the hub counts the message; the rest is filler.
  largest[0] = std::byte{200};
  hub.send_bytes(largest);
  ASSERT_TRUE(eventually([&] { return device.port().received_count() == 1; }));
  EXPECT_EQ(device.port().received()[0], largest);

  Packet too_large = largest;
  too_large.push_back(std::byte{0x55});
  EXPECT_EQ(thrown_message([&] { hub.send_bytes(too_large); }),
            "message (size: 507) would overflow the rx buffer of size. It must not exceed 506");
  // The request path has to refuse the size as well, before it sends or starts to wait.
  EXPECT_EQ(thrown_message([&] { hub.send_bytes_wait_reply(too_large, 100ms); }),
            "message (size: 507) would overflow the rx buffer of size. It must not exceed 506");
  EXPECT_EQ(sent_count(hub, 200), 1U) << "the refused messages are not counted";
  // A small message after the refusals shows that the link still works: it arrives as the second
  // packet, exactly {201}, with no bytes of the refused ones before it.
  EXPECT_EQ(hub.send_bytes(testing::bytes({201})), 201) << "nothing was left awaited or half-sent";
  ASSERT_TRUE(eventually([&] { return device.port().received_count() == 2; }));
  EXPECT_EQ(device.port().received()[1], bytes({201}));
}

TEST_F(VelaSerialHubOnController, MessagesForTheControllerAreNotWrapped) {
  EXPECT_TRUE(hub.has_direct_vela_mc_connection());
  EXPECT_THAT(hub.make_message_buffer(7), IsEmpty());
  EXPECT_THAT(hub.make_message_buffer(255), IsEmpty()) << "the controller on the port needs no id";
  device.port().clear_received();
  // The request names node 7 although the fake node is 4: on a direct connection the id is not
  // used, so the bare {230} goes out and its answer comes back.
  const Packet reply = hub.send_packet_wait_reply(7, bytes({230}), 100ms);
  EXPECT_EQ(reply, testing::cat(bytes({230}), testing::text_bytes("vela_mc-1.2.0-stm32h723|GCC 10.3")));
  EXPECT_THAT(device.port().received(), ElementsAre(bytes({230})));
}

// The two halves of a request do not wait for the exchange of their id: while another thread's
// request of the id awaits its answer, nothing is sent, and the refusal says when to send again.
TEST_F(VelaSerialHubOnController, SendThenAwaitIsRefusedWhileAnotherRequestOfItsIdAwaitsItsAnswer) {
  // The first promise tells the test that the other thread has the exchange, the second keeps that
  // thread inside its scope until the refusal has been checked.
  std::promise<void> held;
  std::promise<void> released;
  auto holder = std::async(std::launch::async, [&] {
    const AsyncPacketHandler::ExchangeScope exchange(hub, hub.to_reply_identifier(bytes({230})));
    held.set_value();
    released.get_future().wait();
  });
  ASSERT_EQ(held.get_future().wait_for(testing::kHangLimit), std::future_status::ready) << "the exchange was not taken";
  device.port().clear_received();
  EXPECT_EQ(thrown_message([&] { static_cast<void>(hub.send_then_await(bytes({230}))); }),
            "another request of GetVersion awaits its answer, which would pass for this one's: not sent - send it "
            "again once that request has its answer or gave up");
  // The release must come before the get, which would otherwise wait forever. Once get returns,
  // the holder's scope has ended and the id is free for the second attempt.
  released.set_value();
  holder.get();
  EXPECT_EQ(device.port().received_count(), 0U);
  const auto await_reply = hub.send_then_await(bytes({230}));
  EXPECT_EQ(await_reply(100ms), testing::cat(bytes({230}), testing::text_bytes("vela_mc-1.2.0-stm32h723|GCC 10.3")))
      << "sent again once the other request ended";
}

// Unawaited packets from the port reach the client of their source, or are queued.
TEST_F(VelaSerialHubOnController, UnawaitedPacketsGoToTheClientOfTheirSource) {
  struct Case {
    std::string name;
    // Listed in the order they are made. With {9, 3} a packet of source 0 goes to 3, so the first
    // client is the one with the lowest id, not the one made first.
    std::vector<int> clients;
    Packet packet;
    int receiver;  // -1: no client receives it
    Packet handed_on;
  };
  const Case cases[] = {
      {"source 7 to client 7 only", {3, 7, 9}, bytes({34, 7, 235, 1}), 7, bytes({235, 1})},
      {"source 7 without client 7", {3, 9}, bytes({34, 7, 235, 1}), -1, {}},
      {"source 0 to the first client", {9, 3}, bytes({235, 1}), 3, bytes({235, 1})},
      {"source 0 to client 0", {0, 3}, bytes({235, 1}), 0, bytes({235, 1})},
      {"source 0 without clients", {}, bytes({235, 1}), -1, {}},
      {"a short wrap is a packet of source 0", {9, 3}, bytes({34, 5}), 3, bytes({34, 5})},
      {"a lone wrap byte too", {3}, bytes({34}), 3, bytes({34})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case and destroyed at its end, so that no client of one case can take a
    // packet of the next.
    std::vector<std::unique_ptr<RecordingClient>> clients;
    for (const int id : c.clients) {
      clients.push_back(std::make_unique<RecordingClient>(hub, static_cast<std::uint8_t>(id)));
    }
    std::span<const std::byte> view = c.packet;
    const int reply_id = hub.to_reply_identifier(view, true);
    // Cases share reply ids, and one without a receiver leaves its packet queued: the second
    // leaves one under 7 * 256 + 235 = 2027. A leftover would spoil the exact size checked at the
    // end.
    hub.clear_received_queue(reply_id);
    // The count runs on over the cases, so it is read before sending and the wait is for a rise.
    const unsigned long received_before = received_count(hub, reply_id);

    device.port().send_to_host(c.packet);
    ASSERT_TRUE(eventually([&] { return received_count(hub, reply_id) > received_before; }));
    // A risen count shows that the packet arrived, not that it was handed on. The reader's further
    // passes come first, or the checks for empty clients could pass too early.
    hub.wait_background_thread(2);

    for (const auto& client : clients) {
      SCOPED_TRACE(int{client->get_node_id()});
      if (client->get_node_id() == c.receiver) {
        EXPECT_THAT(client->filtered(), ElementsAre(c.handed_on));
      } else {
        EXPECT_THAT(client->filtered(), IsEmpty());
      }
    }
    EXPECT_EQ(hub.SerialPacketHandler::received_queue_size(reply_id), c.receiver < 0 ? 1U : 0U)
        << "a packet no client consumes is queued under its reply id";
  }
}

TEST_F(VelaSerialHubOnController, APacketTheClientDoesNotConsumeIsQueuedUnderItsReplyId) {
  // The client is still offered the packet, and records it, before its refusal sends the packet to
  // the queue.
  const RecordingClient client(hub, 5, /*consumes=*/false);
  hub.clear_received_queue(1515);
  device.port().send_to_host(bytes({34, 5, 235, 9}));
  ASSERT_TRUE(eventually([&] { return hub.SerialPacketHandler::received_queue_size(1515) == 1; }));
  EXPECT_THAT(client.filtered(), ElementsAre(bytes({235, 9})));
  // The packet is already queued, so a wait of 0 ms is enough to take it.
  EXPECT_EQ(hub.wait_for_reply(1515, 0ms), bytes({235, 9})) << "queued without the wrap";
}

TEST_F(VelaSerialHubOnController, QueueSizesByPacketIdCountPacketsOfSourceZero) {
  device.port().send_to_host(bytes({21, 'a'}));
  device.port().send_to_host(bytes({34, 2, 21, 'b'}));
  // With no client registered both packets end in queues, under different reply ids, so the wait
  // is on the total.
  ASSERT_TRUE(eventually([&] { return hub.received_queues_size() >= 2; }));
  EXPECT_EQ(hub.received_queue_size(VelaPacketID_wrapper_t::AsciiProtocol), 1U);
  EXPECT_EQ(hub.pop_ascii_command_replies(), std::vector<std::string>{"a"});
  // The plain size and the pop above look at source 0 only. The packet of node 2 is under 2 * 256
  // + 21 = 533 and is still there after the pop.
  EXPECT_EQ(hub.SerialPacketHandler::received_queue_size(2 * 256 + 21), 1U);
}

}  // namespace
}  // namespace vela
