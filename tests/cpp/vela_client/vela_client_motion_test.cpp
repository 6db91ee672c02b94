// The actuator client's motion commands: their frames on the wire, with and without the
// request for an acknowledgement, their results and time-outs, and the automatic heartbeat.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "hub_test_support.h"
#include "vela/vela_client.h"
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
using testing::Packet;
using testing::run_clock_until_returned;
using ::testing::ElementsAre;
using milliseconds = std::chrono::milliseconds;

// One motion command, called with a time-out.
struct Command {
  std::string name;
  // The time-out selects the mode: 0 ms sends without asking for an acknowledgement, a positive
  // one raises TimeoutException when no answer comes, and a negative one returns false instead.
  std::function<bool(VelaClient&, milliseconds)> call;
  Packet payload;  // without the acknowledgement flag
  // False only for release_motor, which must leave the heartbeat stopped even when it is
  // automatic.
  bool starts_heartbeat = true;
};

// A payload is the command id, then the value as a little-endian 32-bit float: 90.0F is
// 0x42B40000, sent as 00 00 B4 42. stop has the id of command_current with the value 0, and
// release_motor sends its id alone. A new motion command added here is run by the payload,
// refusal, time-out and heartbeat tests alike.
std::vector<Command> every_command() {
  return {
      {"command_position", [](VelaClient& c, milliseconds t) { return c.command_position(units::angle::degree_t(90.0F), t); },
       bytes({240, 0x00, 0x00, 0xB4, 0x42})},
      {"set_torque", [](VelaClient& c, milliseconds t) { return c.set_torque(units::torque::newton_meter_t(1.5F), t); },
       bytes({242, 0x00, 0x00, 0xC0, 0x3F})},
      {"command_speed",
       [](VelaClient& c, milliseconds t) { return c.command_speed(units::angular_velocity::rpm_t(-1500.0F), t); },
       bytes({232, 0x00, 0x80, 0xBB, 0xC4})},
      {"command_dutycycle",
       [](VelaClient& c, milliseconds t) { return c.command_dutycycle(units::dutycycle_dim::dutycycle_t(0.1F), t); },
       bytes({231, 0xCD, 0xCC, 0xCC, 0x3D})},
      {"command_current", [](VelaClient& c, milliseconds t) { return c.command_current(units::current::ampere_t(2.0F), t); },
       bytes({241, 0x00, 0x00, 0x00, 0x40})},
      {"command_brake_current",
       [](VelaClient& c, milliseconds t) { return c.command_brake_current(units::current::ampere_t(-2.5F), t); },
       bytes({250, 0x00, 0x00, 0x20, 0xC0})},
      {"stop", [](VelaClient& c, milliseconds t) { return c.stop(t); }, bytes({241, 0x00, 0x00, 0x00, 0x00})},
      {"release_motor", [](VelaClient& c, milliseconds t) { return c.release_motor(t); }, bytes({233}), false},
  };
}

class MotionOnController : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(client->connect());
    // Drops what the connection itself sent, so that the tests count and compare only their own
    // commands.
    device.port().clear_received();
  }

  // What the device received once `count` packets came.
  std::vector<Packet> received(std::size_t count) {
    // Waits for at least `count`, not exactly that many, so a surplus packet that has already come
    // shows up in the caller's comparison.
    EXPECT_TRUE(eventually([&] { return device.port().received_count() >= count; }));
    return device.port().received();
  }

  // Works on a copy of the node and hands it back through set_nodes, so the rest of the node's
  // settings stay as they were. A status of 1 makes the commands return false.
  void set_status(std::uint8_t status) {
    FakeNode node = device.nodes()[0];
    node.command_status = status;
    device.set_nodes({node});
  }

  // The order of these members matters: the fixture is built on the device and the client on the
  // fixture's hub, and they are destroyed in reverse.
  FakeVela device{FakeNode(4)};
  HubOnFake fixture{device};
  std::shared_ptr<VelaClient> client = std::make_shared<VelaClient>(fixture.hub, 255);
};

// Checks the raw bytes: 0x02, the payload's length, the payload, a two-byte checksum and 0x03. The
// position command has length 5 (id and four float bytes) and length 6 once the acknowledgement
// flag 0x01 follows the value; the release without a flag has length 1.
TEST_F(MotionOnController, FramesOfTheDoneWhenList) {
  struct Case {
    std::string name;
    std::function<bool()> call;
    Packet frame;
  };
  const Case cases[] = {
      {"position, no acknowledgement", [&] { return client->command_position(units::angle::degree_t(90.0F), 0ms); },
       bytes({0x02, 0x05, 0xF0, 0x00, 0x00, 0xB4, 0x42, 0x85, 0x19, 0x03})},
      {"position, acknowledged", [&] { return client->command_position(units::angle::degree_t(90.0F), 100ms); },
       bytes({0x02, 0x06, 0xF0, 0x00, 0x00, 0xB4, 0x42, 0x01, 0xC8, 0x0C, 0x03})},
      {"speed, acknowledged", [&] { return client->command_speed(units::angular_velocity::rpm_t(1500.0F), 100ms); },
       bytes({0x02, 0x06, 0xE8, 0x00, 0x80, 0xBB, 0x44, 0x01, 0x84, 0x65, 0x03})},
      {"duty cycle, no acknowledgement",
       [&] { return client->command_dutycycle(units::dutycycle_dim::dutycycle_t(0.1F), 0ms); },
       bytes({0x02, 0x05, 0xE7, 0xCD, 0xCC, 0xCC, 0x3D, 0x31, 0xAB, 0x03})},
      {"release, no acknowledgement", [&] { return client->release_motor(0ms); },
       bytes({0x02, 0x01, 0xE9, 0x6C, 0x07, 0x03})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device.port().clear_received();
    EXPECT_TRUE(c.call());
    // A call with 0 ms may return before the device has the frame, so the test waits for it before
    // reading the raw bytes.
    ASSERT_TRUE(eventually([&] { return device.port().received_count() == 1; }));
    EXPECT_EQ(device.port().raw_received(), c.frame);
  }
}

TEST_F(MotionOnController, EveryCommandSendsItsPayloadAndTheFlagWhenAcknowledged) {
  for (const Command& command : every_command()) {
    SCOPED_TRACE(command.name);
    device.port().clear_received();
    EXPECT_TRUE(command.call(*client, 0ms));
    EXPECT_TRUE(command.call(*client, 100ms));
    Packet acknowledged = command.payload;
    // The flag is one byte of 1 after the value, or right after the id when there is no value:
    // release_motor sends {233}, then {233, 1}.
    acknowledged.push_back(std::byte{1});
    EXPECT_THAT(received(2), ElementsAre(command.payload, acknowledged));
  }
}

TEST_F(MotionOnController, ARefusalIsFalseAndAMissingAcknowledgementRaisesOrIsFalse) {
  // The clock moves here: no heartbeat may mingle with the commands.
  fixture.hub->set_auto_heartbeat(false);
  set_status(1);
  for (const Command& command : every_command()) {
    SCOPED_TRACE(command.name);
    // The refusal is itself an answer, so the call returns without the clock having to move.
    EXPECT_FALSE(command.call(*client, 100ms));
  }
  // An empty list means that the device answers nothing, so from here on the status set above no
  // longer plays a part.
  device.set_script([](std::span<const std::byte>) { return std::vector<Packet>{}; });
  for (const Command& command : every_command()) {
    SCOPED_TRACE(command.name);
    for (const milliseconds timeout : {100ms, -100ms}) {
      device.port().clear_received();
      const auto call = [&] { return command.call(*client, timeout); };
      if (timeout > 0ms) {
        // The wait ends only when the fake clock passes the time-out, so the clock has to run
        // while the call blocks.
        EXPECT_THROW(run_clock_until_returned(*fixture.hub, device, *fixture.clock, call), TimeoutException);
      } else {
        EXPECT_FALSE(run_clock_until_returned(*fixture.hub, device, *fixture.clock, call));
      }
      // Exactly one packet shows that the command went out and was not sent again after the
      // time-out.
      EXPECT_EQ(device.port().received_count(), 1U);
    }
  }
}

TEST_F(MotionOnController, EveryCommandButTheReleaseStartsTheHeartbeatWhenAutomatic) {
  for (const bool automatic : {true, false}) {
    fixture.hub->set_auto_heartbeat(automatic);
    for (const Command& command : every_command()) {
      SCOPED_TRACE(command.name + (automatic ? " automatic" : " manual"));
      // Clears the heartbeat that the previous command may have started; otherwise release_motor
      // would be blamed for it.
      fixture.hub->stop_heartbeat();
      command.call(*client, 0ms);
      // Read straight after the call with no waiting, so the heartbeat has to be in place by the
      // time the command returns.
      EXPECT_EQ(fixture.hub->has_heartbeat(), automatic && command.starts_heartbeat);
    }
  }
}

// For a node behind a gateway the payload is preceded by 34 and the node id. The brake current's
// frame thus has length 7: 34, 3, the id 250 and four float bytes.
TEST(MotionBehindGateway, PayloadsAreWrappedForTheNode) {
  FakeVela device(1, {FakeNode(3)});
  HubOnFake fixture(device);
  const auto client = std::make_shared<VelaClient>(fixture.hub, 3);
  // The clock is driven during the connect, which would otherwise wait on a clock that stands
  // still.
  ASSERT_TRUE(drive_scan(*fixture.hub, *fixture.clock, 1, [&] { return client->connect(); }));
  device.port().clear_received();

  EXPECT_TRUE(client->command_brake_current(units::current::ampere_t(-2.5F), 0ms));
  ASSERT_TRUE(eventually([&] { return device.port().received_count() == 1; }));
  EXPECT_EQ(device.port().raw_received(),
            bytes({0x02, 0x07, 0x22, 0x03, 0xFA, 0x00, 0x00, 0x20, 0xC0, 0x66, 0xA7, 0x03}));
  EXPECT_TRUE(client->command_position(units::angle::degree_t(90.0F), 100ms)) << "acknowledged through the gateway";
  // The brake command's packet is still in the list, so only the last one is compared. No wait is
  // needed, as the acknowledgement came back only after the node's packet was received. The flag
  // stays last, behind the wrapped value.
  EXPECT_EQ(device.port().received().back(), bytes({34, 3, 240, 0x00, 0x00, 0xB4, 0x42, 1}));
}

}  // namespace
}  // namespace vela
