// The actuator client's request paths (sending, replies, acknowledgements, time-outs) on a
// controller and behind a gateway, and the operations it forwards to the hub and the updater.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <utility>

#include "hub_test_support.h"
#include "test_support/thrown_message.h"
#include "vela/vela_client.h"
#include "vela_comm/timeout_exception.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::cat;
using testing::drive_scan;
using testing::eventually;
using testing::FakeNode;
using testing::FakeVela;
using testing::HubOnFake;
using testing::name_field;
using testing::Packet;
using testing::text_bytes;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr int kProbe = 200;  // a packet id the fake devices leave to the test scripts

// A wrapped packet is 34, the node id, then the inner packet, so the probe id sits at index 2:
// both {34, 6, 200} and {200, 1, 2} are probes. A packet that starts with 34 but has fewer than
// three bytes falls to the plain check and fails it, so index 2 is never read out of range.
bool is_probe(std::span<const std::byte> packet) {
  const bool wrapped = packet.size() >= 3 && packet[0] == std::byte{34};
  return wrapped ? packet[2] == std::byte{kProbe} : !packet.empty() && packet[0] == std::byte{kProbe};
}

// Answers probe packets with `reply`, or not at all.
FakeVela::Script answer_probe(std::optional<Packet> reply) {
  // The script has three outcomes: nullopt leaves the packet to the fake device's own answers, an
  // empty vector takes it and stays silent, and a filled one is sent back. The reply is captured
  // by value because the script runs long after this function returned.
  return [reply](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
    if (!is_probe(packet)) return std::nullopt;
    if (!reply) return std::vector<Packet>{};
    return std::vector<Packet>{*reply};
  };
}

// A lone node 4 with a client on id 255: its requests go out without a wrap. The members are built
// in declaration order, the hub on the device and the client on the hub, so that order has to
// stay.
class ClientOnController : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(client->connect());
    // Drops what the connection itself sent, so that the counts and packet lists in the tests hold
    // the test's own requests alone.
    device.port().clear_received();
  }

  FakeVela device{FakeNode(4)};
  HubOnFake fixture{device};
  std::shared_ptr<VelaClient> client = std::make_shared<VelaClient>(fixture.hub, 255);
};

TEST_F(ClientOnController, AReplyIsAnAcknowledgementWhenItsStatusByteIsZero) {
  struct Case {
    std::optional<Packet> reply;
    bool acknowledged;
  };
  // The second byte decides: {200, 0, 7} passes although more bytes follow the status, and {200}
  // fails because it has no status at all.
  const Case cases[] = {
      {bytes({kProbe, 0}), true},
      {bytes({kProbe, 0, 7}), true},
      {bytes({kProbe, 1}), false},
      {bytes({kProbe}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.reply));
    device.set_script(answer_probe(c.reply));
    EXPECT_EQ(client->send_bytes_wait_ok(bytes({kProbe}), 100ms), c.acknowledged);
    // With a positive timeout send_bytes has to give the same verdict as send_bytes_wait_ok.
    EXPECT_EQ(client->send_bytes(bytes({kProbe}), 100ms), c.acknowledged);
  }
}

TEST_F(ClientOnController, AMissingReplyRaisesForAPositiveTimeoutAndIsNoAcknowledgementForANegativeOne) {
  device.set_script(answer_probe(std::nullopt));
  // Nothing answers here, so these waits can end only by their timeout, and that needs the
  // fixture's clock to move while the call is blocked.
  const auto with_clock_running = [this](auto call) { return fixture.with_clock_running(std::move(call)); };
  EXPECT_THROW(with_clock_running([&] { return client->send_bytes_wait_ok(bytes({kProbe}), 100ms); }), TimeoutException);
  EXPECT_THAT(with_clock_running([&] { return client->send_bytes_wait_reply(bytes({kProbe}), -100ms); }),
              ::testing::IsEmpty());
  EXPECT_FALSE(with_clock_running([&] { return client->send_bytes(bytes({kProbe}), -100ms); }));
  EXPECT_EQ(device.port().received_count(), 3U) << "each request went out once";
}

TEST_F(ClientOnController, ATimeoutOfZeroSendsWithoutWaiting) {
  device.set_script(answer_probe(std::nullopt));
  // The script stays silent, so true means here that the packet was handed over, not that the
  // device acknowledged it.
  EXPECT_TRUE(client->send_bytes(bytes({kProbe, 1, 2}), 0ms));
  ASSERT_TRUE(eventually([&] { return device.port().received_count() == 1; }));
  EXPECT_THAT(device.port().received(), ElementsAre(bytes({kProbe, 1, 2})));
}

TEST_F(ClientOnController, RequestsAndForwardedOperationsGoUnwrapped) {
  EXPECT_EQ(client->send_bytes_wait_reply(bytes({230}), 100ms),
            cat(bytes({230}), text_bytes("vela_mc-1.2.0-stm32h723|GCC 10.3")));
  // On a lone link the reply id is the bare packet id; behind a gateway the node id is added above
  // it, as 6 * 256 + 21 shows further down.
  const int console = client->make_reply_id(VelaPacketID_wrapper_t::AsciiProtocol);
  EXPECT_EQ(console, 21);
  EXPECT_EQ(client->pull_version(100ms), "vela_mc-1.2.0-stm32h723|GCC 10.3");
  EXPECT_THAT(fixture.with_clock_running([&] { return client->send_ascii_command("hi", 100ms); }),
              ElementsAre("node console"));
  EXPECT_TRUE(client->push_name("arm", true));
  EXPECT_EQ(client->pull_name(true), "arm");
  // The flag given to push_name and pull_name travels as the second byte, 1 for true here and 0
  // for false in the gateway's test. The console text goes out with a closing zero byte.
  EXPECT_THAT(device.port().received(),
              ElementsAre(bytes({230}), bytes({230}), cat(bytes({21}), text_bytes("hi"), bytes({0})),
                          cat(bytes({253, 1, 112}), name_field("arm")), bytes({252, 1, 112})));

  // A console line that no call awaits is queued under the console's reply id until it is popped.
  // The queue is polled first, since popping before the line arrived would find nothing.
  device.port().send_to_host(cat(bytes({21}), text_bytes("unasked")));
  ASSERT_TRUE(eventually([&] { return fixture.hub->SerialPacketHandler::received_queue_size(console) == 1; }));
  EXPECT_THAT(client->pop_ascii_command_replies(), ElementsAre("unasked"));
}

TEST_F(ClientOnController, VerboseOperationsWriteTheirNameAndArguments) {
  client->set_verbose(true);
  // The client keeps no separate switch: setting it turns the hub's verbosity on too.
  EXPECT_TRUE(fixture.hub->get_verbose());
  ::testing::internal::CaptureStdout();
  client->jump_to_bootloader(bootlink::BootKey::run_app);
  client->command_position(units::angle::degree_t(90.0F), 0ms);
  client->release_motor(1500ms);
  client->set_verbose(false);
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(log, HasSubstr("vela::VelaClient::jump_to_bootloader run_app\n"));
  EXPECT_THAT(log, HasSubstr("vela::VelaClient::command_position 90 deg\n"));
  EXPECT_THAT(log, HasSubstr("vela::VelaClient::release_motor 1s500ms\n"));
}

class ClientBehindGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    // Connecting behind a gateway scans the bus, and that scan needs the clock driven while it
    // waits. The 2 matches the two nodes of the device.
    ASSERT_TRUE(drive_scan(*fixture.hub, *fixture.clock, 2, [this] { return client->connect(); }));
    device.port().clear_received();
  }

  FakeVela device{1, {FakeNode(3), FakeNode(6)}};
  HubOnFake fixture{device};
  std::shared_ptr<VelaClient> client = std::make_shared<VelaClient>(fixture.hub, 6);
};

TEST_F(ClientBehindGateway, RequestsAreWrappedAndRepliesComeWithoutTheWrap) {
  // The wrap is taken off before the status is read: {34, 6, 200, 0, 9} becomes {200, 0, 9}, whose
  // second byte 0 makes it an acknowledgement.
  device.set_script(answer_probe(bytes({34, 6, kProbe, 0, 9})));
  EXPECT_EQ(client->send_bytes_wait_reply(bytes({kProbe}), 100ms), bytes({kProbe, 0, 9}));
  EXPECT_TRUE(client->send_bytes_wait_ok(bytes({kProbe}), 100ms));
  EXPECT_TRUE(client->send_bytes(bytes({kProbe}), 0ms));
  // A reply awaited under an id of the caller's choice.
  const int reply_id = client->make_reply_id(3, static_cast<VelaPacketID_wrapper_t::EnumType>(kProbe));
  device.set_script(answer_probe(bytes({34, 3, kProbe, 0})));
  // The id changes which reply is awaited, not where the request goes: the packet still leaves as
  // {34, 6, 200}, while the answer accepted comes from node 3.
  EXPECT_EQ(client->send_bytes_wait_reply(bytes({kProbe}), &reply_id, 100ms), bytes({kProbe, 0}));
  ASSERT_TRUE(eventually([&] { return device.port().received_count() == 4; }));
  EXPECT_THAT(device.port().received(), ::testing::Each(bytes({34, 6, kProbe})));
}

TEST_F(ClientBehindGateway, ForwardedOperationsAddressTheClientsNode) {
  EXPECT_EQ(client->pull_version(100ms), "vela_mc-1.2.0-stm32h723|GCC 10.3");
  EXPECT_THAT(fixture.with_clock_running([&] { return client->send_ascii_command("hi", 100ms); }),
              ElementsAre("node console"));
  EXPECT_TRUE(client->push_name("arm", false));
  EXPECT_EQ(client->pull_name(false), "arm");
  EXPECT_THAT(device.port().received(),
              ElementsAre(bytes({34, 6, 230}), cat(bytes({34, 6, 21}), text_bytes("hi"), bytes({0})),
                          cat(bytes({34, 6, 253, 0, 112}), name_field("arm")), bytes({34, 6, 252, 0, 112})));
  // The node id is part of the queue's key, 6 * 256 + 21 = 1557, which keeps this node's console
  // lines apart from those of other nodes.
  EXPECT_EQ(client->make_reply_id(VelaPacketID_wrapper_t::AsciiProtocol), 6 * 256 + 21);
  device.port().send_to_host(cat(bytes({34, 6, 21}), text_bytes("unasked")));
  ASSERT_TRUE(eventually([&] { return fixture.hub->SerialPacketHandler::received_queue_size(6 * 256 + 21) == 1; }));
  EXPECT_THAT(client->pop_ascii_command_replies(), ElementsAre("unasked"));
}

TEST_F(ClientBehindGateway, RebootAndBootloaderRequestsGoToTheNodeAndMarkTheLiveConfigurationStale) {
  client->reboot();
  client->reboot_in_dfu();
  client->jump_to_bootloader(bootlink::BootKey::update_app);
  // Adds no packet to the six counted below: the three restarts make two each, the question and
  // the request itself.
  EXPECT_TRUE(client->update_firmware("", false, false, false));
  // Each restart asks the node first where it comes back; the update installs nothing.
  ASSERT_TRUE(eventually([&] { return device.port().received_count() == 6; }));
  const Packet where = bytes({34, 6, 252, 1, 116});
  EXPECT_THAT(device.port().received(), ElementsAre(where, bytes({34, 6, 239}), where, bytes({34, 6, 1, 1}), where,
                                                    bytes({34, 6, 1, 2})));
  // Both masks, for either argument, must have all bits set, so that nothing the client remembers
  // passes for current after a restart.
  EXPECT_TRUE(client->get_stale_mc_configuration_mask(false).all());
  EXPECT_TRUE(client->get_stale_mc_configuration_mask(true).all());
}

TEST_F(ClientBehindGateway, AFirmwareUpdateAsksTheNodesVersionThroughItsOwnPath) {
  EXPECT_TRUE(client->update_firmware("", false, false, true)) << "nothing to install";
  // The last argument makes the difference: with true the version is asked, wrapped for node 6,
  // while the same call with false in the test above sends nothing.
  EXPECT_THAT(device.port().received(), ElementsAre(bytes({34, 6, 230})));
}

// A client without a node id: the gateway would hand its packets to every node (node id 255).
class UnassignedClientBehindGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    // Connects the hub alone. The client never connects, so it keeps id 255.
    ASSERT_TRUE(fixture.connect(2));
    device.port().clear_received();
  }

  FakeVela device{1, {FakeNode(3), FakeNode(6)}};
  HubOnFake fixture{device};
  VelaSerialHub& hub = *fixture.hub;
  std::shared_ptr<VelaClient> client = std::make_shared<VelaClient>(fixture.hub, 255);
};

// The console line is wrapped by the serial transport, past the client's message buffer; so is a
// message the hub is handed whole. Each is refused where every message passes before it is sent.
TEST_F(UnassignedClientBehindGateway, EveryRoadToNode255IsRefusedBeforeSending) {
  // The first three roads go through the client, the last two straight through the hub, so a check
  // placed in the client alone would not pass.
  const std::pair<const char*, std::function<void()>> roads[] = {
      {"console without waiting", [&] { client->send_ascii_command("can_init 7", 0ms); }},
      {"console awaiting its lines", [&] { client->send_ascii_command("echo hello", 100ms); }},
      {"encoder offset detection", [&] { client->run_encoder_offset_detection(100ms); }},
      {"the hub's console for node 255", [&] { hub.send_ascii_command("echo hello", 0ms, 255); }},
      {"a wrapped message", [&] { hub.send_bytes(bytes({34, 255, kProbe})); }},
  };
  const unsigned long sent_before = testing::total_sent(hub);
  for (const auto& [road, call] : roads) {
    SCOPED_TRACE(road);
    // The clock runs so that a road which is wrongly let through ends by its timeout instead of
    // blocking the test.
    EXPECT_EQ(fixture.with_clock_running([&] { return vela_test::thrown_message(call); }),
              "no packet goes to node id 255, which addresses every node behind the gateway: connect the client first");
  }
  // Compares the hub's own count of sent packets, which does not depend on when the device
  // receives them.
  EXPECT_EQ(testing::total_sent(hub), sent_before);
  // The port delivers in order: once the probe is in, anything sent before it would be too.
  hub.send_bytes(bytes({kProbe}));
  // Waits for at least one packet, not exactly one, so that a stray packet shows up in the
  // comparison below.
  ASSERT_TRUE(eventually([&] { return device.port().received_count() >= 1; }));
  EXPECT_THAT(device.port().received(), ElementsAre(bytes({kProbe})));
}

}  // namespace
}  // namespace vela
