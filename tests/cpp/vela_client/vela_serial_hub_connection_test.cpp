// The serial hub's connection to a controller or a gateway, its version operations, console
// commands and the updater requests it forwards for the device on the port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "hub_test_support.h"
#include "test_support/thrown_message.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::cat;
using testing::eventually;
using testing::FakeNode;
using testing::FakeVela;
using testing::HubOnFake;
using testing::Packet;
using testing::run_clock_until_returned;
using testing::text_bytes;
using vela_test::thrown_message;
using ::testing::ElementsAre;

// The case table runs from below to above the 1.0.0 floor, with 1.0.0 itself as the lowest
// accepted version. Only the version number decides: a bare "0.9.3" and a full version string with
// a build suffix are both refused, and a large first number such as 2023 passes.
TEST(VelaSerialHubVersions, VersionsFromOneOnAreCompatible) {
  struct Case {
    std::string version;
    bool compatible;
  };
  const Case cases[] = {
      {"vela_mc-0.9.3-stm32h723|GCC 10.3", false},
      {"0.9.3", false},
      {"vela_mc-1.0.0-stm32h723", true},
      {"vela_mc-2023.3.0-stm32h723", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(VelaSerialHub::is_vela_mc_version_compatible(c.version, false), c.compatible);
    // The second argument picks how an incompatible version is reported: false returns the
    // verdict, true throws. A compatible version returns true either way, so both modes are
    // checked on every row.
    if (c.compatible) {
      EXPECT_TRUE(VelaSerialHub::is_vela_mc_version_compatible(c.version, true));
    } else {
      EXPECT_EQ(thrown_message([&] { VelaSerialHub::is_vela_mc_version_compatible(c.version, true); }),
                "Vela client version requires velamc >= 1.0.0 - please update from " + c.version);
    }
  }
}

// The hub is built on an empty port name and never connected, so these answers must hold without a
// device.
TEST(VelaSerialHubVersions, TheVersionCheckAcceptsControllersAndGateways) {
  const auto hub = std::make_unique<VelaSerialHub>("");
  EXPECT_EQ(hub->get_app_version_prefix(), "vela_mc|vela_gw|vela_gateway");
  EXPECT_FALSE(hub->has_direct_vela_mc_connection()) << "no connected version yet";
  EXPECT_EQ(hub->get_port_name(), "");
}

// Version 0.9.3 is below the compatible floor, yet the connection still succeeds: compatibility is
// a separate question, asked afterwards. The version string is set before connecting because the
// connection reads it.
TEST(VelaSerialHubConnection, ToAControllerItNeitherReadsACanIdNorScans) {
  FakeNode controller(4);
  controller.version = "vela_mc-0.9.3-stm32h723|GCC 10.3";
  FakeVela device(controller);
  HubOnFake fixture(device);
  VelaSerialHub& hub = *fixture.hub;
  ASSERT_TRUE(fixture.connect());

  EXPECT_TRUE(hub.has_direct_vela_mc_connection());
  EXPECT_EQ(hub.get_connected_version(), controller.version);
  // The version request, 230, is the whole exchange. The answer's "vela_mc" type marks a direct
  // link, so no configuration read or bus scan follows.
  EXPECT_THAT(device.port().received(), ElementsAre(bytes({230})));
  EXPECT_EQ(hub.get_connected_app_info().app_version(), "0.9.3");
  EXPECT_EQ(hub.get_gateway_info().version.app_type(), "vela_mc") << "the device on the port";
  EXPECT_FALSE(hub.is_connected_version_compatible(false));
  EXPECT_THAT(hub.scan_vela_can(true, true), ::testing::IsEmpty());
  EXPECT_EQ(device.port().received_count(), 1U) << "a scan on a direct link sends nothing";
}

// Both gateway prefixes must lead to the same connection, so each one runs against a new device
// and hub.
TEST(VelaSerialHubConnection, ToAGatewayItReadsTheGatewaysIdAndScansItsBus) {
  for (const std::string version : {"vela_gw-2.1.0-stm32h723|GCC 10.3", "vela_gateway-3.0.0-stm32h723"}) {
    SCOPED_TRACE(version);
    FakeVela device(3, {FakeNode(5)});
    device.set_gateway_version(version);
    HubOnFake fixture(device);
    VelaSerialHub& hub = *fixture.hub;
    ASSERT_TRUE(fixture.connect(1));

    EXPECT_FALSE(hub.has_direct_vela_mc_connection());
    // Order matters here: the version answer shows that a gateway is on the port, then its CAN id
    // is read, then the one-byte packet 0 asks for the scan.
    EXPECT_THAT(device.port().received(), ElementsAre(bytes({230}), bytes({252, 1, 1}), bytes({0})));
    EXPECT_EQ(hub.get_node_id(), 3);
    ASSERT_EQ(hub.get_scanned_vela_nodes().size(), 1U);
    EXPECT_EQ(hub.get_scanned_vela_nodes()[0].id, 5);
    // A message for a node starts with the wrap byte 34 and the node's id, so the gateway can pass
    // the rest on. Id 255 names no single node and is refused with an exception, before there is
    // any buffer to fill.
    EXPECT_THAT(hub.make_message_buffer(5), ElementsAre(std::byte{34}, std::byte{5}));
    EXPECT_EQ(thrown_message([&] { hub.make_message_buffer(255); }),
              "no packet goes to node id 255, which addresses every node behind the gateway: connect the client first");

    hub.disconnect(true);
    EXPECT_THAT(hub.get_scanned_vela_nodes(), ::testing::IsEmpty()) << "the scan does not survive";
    EXPECT_EQ(hub.get_node_id(), 3) << "the gateway record does";
  }
}

// Another thread's disconnect stops the reader while the connection waits for the device's
// version: the connection is gone, and the connect says so with its step, as it does when the
// disconnect comes at any other point of it.
TEST(VelaSerialHubConnection, ADisconnectDuringTheVersionCheckNamesTheStepThatConnects) {
  FakeVela device{FakeNode(4)};
  std::promise<void> version_asked;
  // The exchange lets only the first version request reach the promise, which would throw if set
  // twice. Later requests fall through to nullopt, so the reconnect at the end gets the fake's
  // usual answer.
  std::atomic<bool> first_ask{true};
  device.set_script([&](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
    if (packet.size() == 1 && packet[0] == std::byte{230} && first_ask.exchange(false)) {
      version_asked.set_value();
      return std::vector<Packet>{};  // unanswered while the other thread disconnects
    }
    return std::nullopt;
  });
  HubOnFake link{device};
  auto connecting = std::async(std::launch::async, [&] { return thrown_message([&] { link.hub->connect(); }); });
  // Waiting for the request to arrive puts the disconnect inside the version check. Without it,
  // the disconnect could run before the connect had begun.
  ASSERT_EQ(version_asked.get_future().wait_for(testing::kHangLimit), std::future_status::ready)
      << "the connection never asked the version";
  link.hub->disconnect(false);
  EXPECT_EQ(testing::finished(connecting, "the connect"),
            "the link was disconnected on another thread while connecting - connect again");
  EXPECT_FALSE(link.hub->is_connected());
  EXPECT_TRUE(link.connect()) << "the step the error names";
  EXPECT_TRUE(link.hub->has_direct_vela_mc_connection());
}

TEST(VelaSerialHubConnection, AVersionRequestWithANegativeTimeoutGivesUpQuietly) {
  FakeVela device{FakeNode(4)};
  HubOnFake fixture(device);
  VelaSerialHub& hub = *fixture.hub;
  ASSERT_TRUE(fixture.connect());
  // The script is installed after connecting, so the connection got its version. From here on an
  // empty list leaves each packet unanswered, whereas nullopt would hand it to the fake's own
  // reply.
  device.set_script([](std::span<const std::byte>) { return std::vector<Packet>{}; });
  EXPECT_EQ(run_clock_until_returned(hub, device, *fixture.clock, [&] { return hub.pull_version(-100ms); }), "");
  // One of the two packets is the connection's own version request, the other is this pull's.
  EXPECT_EQ(device.port().received_count(), 2U) << "the version request went out";
  EXPECT_EQ(hub.get_gateway_info().version.app_version(), "1.2.0") << "the last version read stays";
}

TEST(VelaSerialHubConnection, ConsoleCommandsGoToTheDeviceOnThePortOrToANode) {
  FakeVela device(3, {FakeNode(5)});
  HubOnFake fixture(device);
  VelaSerialHub& hub = *fixture.hub;
  ASSERT_TRUE(fixture.connect(1));
  // Dropping the connection's packets leaves just the two console commands for the exact
  // comparison below.
  device.port().clear_received();

  // Node id -1 addresses the device on the port, and 5 a node behind it. Both packets carry 21,
  // the text and a closing zero byte; the one for the node has 34 and 5 in front.
  EXPECT_THAT(fixture.with_clock_running([&] { return hub.send_ascii_command("hi", 100ms, -1); }),
              ElementsAre("gateway console"));
  EXPECT_THAT(fixture.with_clock_running([&] { return hub.send_ascii_command("hi", 100ms, 5); }),
              ElementsAre("node console"));
  EXPECT_THAT(device.port().received(),
              ElementsAre(cat(bytes({21}), text_bytes("hi"), bytes({0})), cat(bytes({34, 5, 21}), text_bytes("hi"), bytes({0}))));

  // No command is waiting now, so the line lands in the received queue. It arrives on another
  // thread, hence the wait before popping it.
  device.port().send_to_host(cat(bytes({21}), text_bytes("unasked")));
  ASSERT_TRUE(eventually([&] { return hub.received_queue_size(VelaPacketID_wrapper_t::AsciiProtocol) == 1; }));
  EXPECT_THAT(hub.pop_ascii_command_replies(), ElementsAre("unasked"));
}

// A simulation that a busy machine slows down sends the lines of one answer far apart in real
// time while its clock, on which the hub waits, hardly moves: the answer ends on that clock.
TEST(VelaSerialHubConnection, AConsoleAnswerEndsOnTheHubsClockNotOnRealTime) {
  FakeVela device(FakeNode(4));
  HubOnFake fixture(device);
  VelaSerialHub& hub = *fixture.hub;
  ASSERT_TRUE(fixture.connect());
  // The count is taken before the command starts; taken later, it could already include the first
  // line and the wait below would never see the increase.
  const std::size_t sent_before = device.port().sent_count();
  auto lines = std::async(std::launch::async, [&] { return hub.send_ascii_command("hi", 100ms, -1); });
  ASSERT_TRUE(eventually([&] { return device.port().sent_count() == sent_before + 1; })) << "the first line";
  std::this_thread::sleep_for(50ms);  // real time only: the hub's clock stands still
  device.port().send_to_host(cat(bytes({21}), text_bytes("second line")));
  // The clock starts only after the second line was sent. The call needs it to move, since its 100
  // ms are counted on that clock, and getting the result with the clock still would block.
  EXPECT_THAT(fixture.with_clock_running([&] { return lines.get(); }), ElementsAre("node console", "second line"));
}

TEST(VelaSerialHubConnection, UpdaterRequestsGoUnwrappedToTheDeviceOnThePort) {
  FakeVela device(3, {FakeNode(5)});
  HubOnFake fixture(device);
  VelaSerialHub& hub = *fixture.hub;
  ASSERT_TRUE(fixture.connect(1));
  device.port().clear_received();

  // A node sits behind this gateway, yet none of the packets starts with the wrap byte 34: these
  // requests concern the gateway itself. The reboot sends 239, and the two boot keys send 1
  // followed by 1 or 2.
  hub.reboot();
  hub.jump_to_bootloader(bootlink::BootKey::system_bootloader);
  hub.jump_to_bootloader(bootlink::BootKey::update_app);
  EXPECT_TRUE(hub.update_firmware("", false, false, false)) << "nothing asked, nothing sent";
  ASSERT_TRUE(eventually([&] { return device.port().received_count() == 3; }));
  // A count of three could still be on its way to four. Two more passes of the background thread
  // give a surplus packet the chance to show up in the exact comparison.
  hub.wait_background_thread(2);
  EXPECT_THAT(device.port().received(), ElementsAre(bytes({239}), bytes({1, 1}), bytes({1, 2})));
}

}  // namespace
}  // namespace vela
