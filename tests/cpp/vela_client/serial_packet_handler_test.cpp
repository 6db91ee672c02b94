// The serial packet transport against devices played in the test: fake devices on
// pseudo-terminals (the real serial path: the serial library, the background reader, the
// framing) and echo boards behind mock port names. A transport that awaits a fake device's
// answer runs on a clock that stands still until the answer is there, so that no outcome
// depends on how soon the device's thread gets a core.
#include "vela/serial_packet_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <serial.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "../vela_comm/manual_clock.h"
#include "../vela_comm/watched_calls.h"
#include "fake_vela_port.h"
#include "mock_port_registration.h"
#include "test_support/bytes.h"
#include "test_support/finished.h"
#include "test_support/framing.h"
#include "test_support/thrown_message.h"
#include "vela_comm/time_source.h"
#include "vela_comm/timeout_exception.h"

namespace vela {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::BoardStart;
using testing::FakeVelaPort;
using testing::ManualClock;
using testing::MockPortRegistration;
using testing::WatchedCalls;
using vela_test::text_bytes;
using vela_test::framed;
using vela_test::thrown_message;
using ::testing::ElementsAre;
using ::testing::StartsWith;

constexpr std::uint8_t kWrapPacketId = 34;
constexpr std::uint8_t kGetVersion = 230;
constexpr std::uint8_t kConsole = 21;

// A packet of an id followed by the bytes of a text.
std::vector<std::byte> packet_of(std::uint8_t id, std::string_view text = "") {
  std::vector<std::byte> packet = text_bytes(text);
  packet.insert(packet.begin(), std::byte{id});
  return packet;
}

// Asks GetVersion as the serial hub does: the answer is the id followed by the version text.
class VersionCheckingTransport : public SerialPacketHandler {
 public:
  explicit VersionCheckingTransport(std::string prefixes)
      : SerialPacketHandler(kWrapPacketId, {}), prefixes(std::move(prefixes)) {}
  // Over another connection than the serial one.
  VersionCheckingTransport(std::string prefixes, std::unique_ptr<SerialConnInterface> connection)
      : SerialPacketHandler(kWrapPacketId, {}, std::move(connection)), prefixes(std::move(prefixes)) {}
  ~VersionCheckingTransport() override { disconnect(true); }

  std::string_view get_app_version_prefix() const override { return prefixes; }
  using SerialPacketHandler::pull_version;
  std::string pull_version(milliseconds timeout) override {
    const auto reply = send_bytes_wait_reply(packet_of(kGetVersion), timeout);
    return reply.empty() ? std::string() : std::string(reinterpret_cast<const char*>(reply.data()) + 1, reply.size() - 1);
  }

 private:
  std::string prefixes;
};

FakeVelaPort::Responder answers_version(std::string version) {
  return [version](std::span<const std::byte> packet) -> std::vector<FakeVelaPort::Packet> {
    if (packet.size() == 1 && packet[0] == std::byte{kGetVersion}) {
      return {packet_of(kGetVersion, version)};
    }
    return {};
  };
}

// Answers every console command with these lines, all in one burst.
FakeVelaPort::Responder answers_console(std::vector<std::string> lines) {
  return [lines](std::span<const std::byte> packet) {
    std::vector<FakeVelaPort::Packet> replies;
    if (!packet.empty() && packet[0] == std::byte{kConsole}) {
      for (const std::string& line : lines) {
        replies.push_back(packet_of(kConsole, line));
      }
    }
    return replies;
  };
}

// Puts the transport on a clock that stands still unless the test moves it: a wait for a device's
// first answer then lasts until the answer is there (or the transport's real-time floor, 10 s,
// ends a broken test), however late the device's thread gets a core; the product's 200 ms
// version query and a console command's time-out count on this clock, not in real time.
std::shared_ptr<ManualClock> still_clock_of(SerialPacketHandler& transport) {
  auto clock = std::make_shared<ManualClock>();
  transport.set_time_source(clock);
  return clock;
}

unsigned long console_replies_counted(const SerialPacketHandler& transport) {
  const auto counts = transport.received_stats();
  const auto entry = counts.find(kConsole);
  return entry == counts.end() ? 0 : entry->second;
}

// Runs a console call on another thread. The still clock moves only once the device's `replies`
// console packets have all been counted, then in steps until the call returns: so only the
// pause after the last reply ends on the clock, never the wait for the first.
std::vector<std::string> answered_console_call(SerialPacketHandler& transport, ManualClock& clock, std::size_t replies,
                                               std::function<std::vector<std::string>()> call) {
  const unsigned long before = console_replies_counted(transport);
  auto result = std::async(std::launch::async, std::move(call));
  EXPECT_TRUE(testing::eventually(
      [&] { return testing::has_returned(result) || console_replies_counted(transport) >= before + replies; }))
      << "the device's " << replies << " replies came";
  const bool returned = testing::eventually([&] {
    if (testing::has_returned(result)) return true;
    clock.advance(SerialPacketHandler::console_reply_pause);
    return false;
  });
  if (!returned) clock.advance(std::chrono::hours(1));  // ends the wait it hangs in, so the test ends
  return testing::finished(result, "the console call to return");
}

// The rest of a "... at <time since start>" message is a duration text such as 203ms12us.
bool is_duration_text(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789hminsu") == std::string_view::npos;
}

TEST(SerialPacketHandler, WithoutPrefixesAnyPortThatOpensIsAccepted) {
  FakeVelaPort device;
  SerialPacketHandler transport(kWrapPacketId, {});
  ASSERT_TRUE(transport.connect(device.port_name()));

  EXPECT_TRUE(transport.is_connected());
  EXPECT_TRUE(transport.is_serial_connected());
  EXPECT_EQ(transport.get_port_name(), device.port_name());
  EXPECT_EQ(transport.get_connected_version(), "");
  EXPECT_EQ(transport.pull_version(), "");
  EXPECT_THAT(transport.get_latest_serial_scan(),
              ElementsAre(SerialPacketHandler::port_info_t{device.port_name(), "<skipped version check>", true}));
  EXPECT_TRUE(device.received().empty()) << "no version query without prefixes";

  transport.send_bytes(packet_of(7, "abc"));
  ASSERT_TRUE(eventually([&] { return device.received_count() == 1; }));
  EXPECT_EQ(device.received()[0], packet_of(7, "abc"));

  transport.disconnect(true);
  EXPECT_FALSE(transport.is_connected());
  EXPECT_FALSE(transport.is_serial_connected());
}

TEST(SerialPacketHandler, TheVersionCheckAcceptsAndRejectsByPrefix) {
  struct Case {
    std::string prefixes;
    std::string version;
    bool accepted;
  };
  const Case cases[] = {
      {"vela_mc|vela_gw", "vela_gw-2.1.0-stm32h7", true},
      {"vela_mc|vela_gw", "vela_mc-1.0.0-stm32h7", true},
      {"vela_mc-1.2.3", "vela_mc-1.2.3", true},    // equal to the prefix
      {"||vela_mc| |", "vela_mc-1.0.0", true},     // empty and blank parts are ignored
      {"vela_mc", "vela_gw-2.1.0-stm32h7", false},
      {"vela_mc-1.2.3-stm32h7", "vela_mc", false},  // shorter than the prefix
      {" | ", "vela_mc-1.0.0", false},              // blank parts accept nothing
      {"vela_mc", "", false},                       // an empty answer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefixes + " / " + c.version);
    FakeVelaPort device(answers_version(c.version));
    VersionCheckingTransport transport(c.prefixes);
    still_clock_of(transport);
    if (c.accepted) {
      ASSERT_TRUE(transport.connect(device.port_name()));
      EXPECT_TRUE(transport.is_connected());
      EXPECT_EQ(transport.get_connected_version(), c.version);
      EXPECT_EQ(transport.get_port_name(), device.port_name());
    } else {
      const std::string message = thrown_message([&] { transport.connect(device.port_name()); });
      const std::string expected = "No " + c.prefixes + " device found on " + device.port_name() + " at ";
      EXPECT_THAT(message, StartsWith(expected));
      EXPECT_TRUE(is_duration_text(std::string_view(message).substr(std::min(expected.size(), message.size()))))
          << message;
      EXPECT_FALSE(transport.is_connected());
      EXPECT_FALSE(transport.is_serial_connected()) << "the port is closed again";
      EXPECT_EQ(transport.get_port_name(), device.port_name()) << "the port the caller gave is kept";
      EXPECT_EQ(transport.get_connected_version(), "");
      EXPECT_THAT(thrown_message([&] { transport.connect(); }), StartsWith(expected))
          << "a later connection asks the same port again";
      EXPECT_EQ(device.received().size(), 2U);
    }
    EXPECT_EQ(device.received().at(0), packet_of(kGetVersion));
  }
}

// A busy device answers nothing until its routine ended: the refusal names the step, a
// connection once it answers, which then works.
TEST(SerialPacketHandler, ADeviceThatDoesNotAnswerTimesOutUntilItAnswers) {
  std::atomic<bool> busy{true};
  FakeVelaPort device([&busy, answers = answers_version("vela_mc-1.0.0")](std::span<const std::byte> packet) {
    return busy ? std::vector<FakeVelaPort::Packet>{} : answers(packet);
  });
  VersionCheckingTransport transport("vela_mc|vela_gw");
  EXPECT_EQ(thrown_message([&] { transport.connect(device.port_name()); }),
            device.port_name() +
                " has no vela_mc|vela_gw (timed-out) - connect again once the device answers: a busy one answers once "
                "its routine ended");
  EXPECT_FALSE(transport.is_connected());
  EXPECT_FALSE(transport.is_serial_connected());
  // A named port keeps its name after a time-out; only a wrong device clears it.
  EXPECT_EQ(transport.get_port_name(), device.port_name());
  EXPECT_FALSE(transport.connect_with_version_check(device.port_name(), "vela_mc", false));

  busy = false;
  EXPECT_TRUE(transport.connect(device.port_name()));
  EXPECT_TRUE(transport.is_connected());
}

TEST(SerialPacketHandler, APortWithoutADeviceNodeNamesTheSystemError) {
  VersionCheckingTransport transport("vela_mc");
  const std::string port = "/nonexistent/ttyACM7";
  EXPECT_THAT(thrown_message([&] { transport.connect(port); }),
              StartsWith(port + ": IO Exception (2): No such file or directory"));
  EXPECT_FALSE(transport.is_connected());
  EXPECT_FALSE(transport.connect_with_version_check(port, "vela_mc", false));
}

TEST(SerialPacketHandler, AVerboseCheckLogsItsOutcome) {
  FakeVelaPort wrong(answers_version("vela_gw-2.1.0"));
  FakeVelaPort right(answers_version("vela_mc-1.0.0"));
  VersionCheckingTransport transport("vela_mc");
  still_clock_of(transport);
  transport.set_verbose(true);
  ::testing::internal::CaptureStdout();
  const bool wrong_passed = transport.connect_with_version_check(wrong.port_name(), "vela_mc", false);
  const bool right_passed = transport.connect_with_version_check(right.port_name(), "vela_mc", false);
  transport.set_verbose(false);
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(wrong_passed);
  EXPECT_TRUE(right_passed);
  const std::string function = "vela::SerialPacketHandler::connect_with_version_check ";
  EXPECT_THAT(log, ::testing::HasSubstr(function + wrong.port_name() + " has no vela_mc: vela_gw-2.1.0\n"));
  EXPECT_THAT(log, ::testing::HasSubstr(function + "vela_mc-1.0.0 connected successfully to " + right.port_name() + "\n"));
}

TEST(SerialPacketHandler, ConnectingToAnotherPortLeavesTheFirst) {
  FakeVelaPort first(answers_version("vela_mc-1.0.0"));
  FakeVelaPort second(answers_version("vela_mc-2.0.0"));
  VersionCheckingTransport transport("vela_mc");
  still_clock_of(transport);
  ASSERT_TRUE(transport.connect(first.port_name()));
  ASSERT_TRUE(transport.connect(second.port_name()));
  EXPECT_EQ(transport.get_port_name(), second.port_name());
  EXPECT_EQ(transport.get_connected_version(), "vela_mc-2.0.0");
  // The scan result holds the first connection only.
  EXPECT_THAT(transport.get_latest_serial_scan(),
              ElementsAre(SerialPacketHandler::port_info_t{first.port_name(), "vela_mc-1.0.0", true}));
}

TEST(SerialPacketHandler, ThePortNameIsFixedWhileConnected) {
  FakeVelaPort device;
  SerialPacketHandler transport(kWrapPacketId, {});
  transport.set_port_name("/dev/ttyACM0");
  EXPECT_EQ(transport.get_port_name(), "/dev/ttyACM0");
  ASSERT_TRUE(transport.connect(device.port_name()));
  EXPECT_EQ(thrown_message([&] { transport.set_port_name("/dev/ttyACM1"); }), "disconnect before changing port name");
  EXPECT_EQ(transport.get_port_name(), device.port_name());
  transport.disconnect(true);
  transport.set_port_name("/dev/ttyACM1");
  EXPECT_EQ(transport.get_port_name(), "/dev/ttyACM1");
}

TEST(SerialPacketHandler, SendingOnAClosedPortIsRefused) {
  SerialPacketHandler transport(kWrapPacketId, {});
  EXPECT_EQ(thrown_message([&] { transport.send_bytes(packet_of(7)); }),
            "Client is not connected - please connect first");
}

class SerialPacketHandlerConsole : public ::testing::Test {
 protected:
  void connect(FakeVelaPort& device) { ASSERT_TRUE(transport.connect(device.port_name())); }

  SerialPacketHandler transport{kWrapPacketId, {}};
};

TEST_F(SerialPacketHandlerConsole, CollectsEveryReplyLineOfACommand) {
  FakeVelaPort device(answers_console({"status: ok", "vbus: 24.1 V", "temp: 31 C"}));
  const auto clock = still_clock_of(transport);
  connect(device);
  EXPECT_THAT(answered_console_call(transport, *clock, 3,
                                    [this] { return transport.send_ascii_command("status", 500ms, kConsole, -1); }),
              ElementsAre("status: ok", "vbus: 24.1 V", "temp: 31 C"));
  EXPECT_EQ(device.received().at(0), packet_of(kConsole, std::string("status\0", 7)));
  EXPECT_EQ(transport.received_queue_size(kConsole), 0u);
}

TEST_F(SerialPacketHandlerConsole, ATimeOutOfZeroSendsAndReturnsNoLine) {
  FakeVelaPort device(answers_console({"one", "two"}));
  connect(device);
  EXPECT_TRUE(transport.send_ascii_command("help", 0ms, kConsole, -1).empty());
  // The answers come all the same and wait in their queue.
  ASSERT_TRUE(eventually([&] { return transport.received_queue_size(kConsole) == 2; }));
  EXPECT_THAT(transport.pop_ascii_command_replies(kConsole), ElementsAre("one", "two"));
  EXPECT_TRUE(transport.pop_ascii_command_replies(kConsole).empty());
}

TEST_F(SerialPacketHandlerConsole, ACommandForANodeIsWrapped) {
  FakeVelaPort device;
  connect(device);
  EXPECT_TRUE(transport.send_ascii_command("hi", 0ms, kConsole, 5).empty());
  EXPECT_TRUE(transport.send_ascii_command("", 0ms, kConsole, 0x102).empty());  // the node's low byte
  ASSERT_TRUE(eventually([&] { return device.received_count() == 2; }));
  const auto wrapped = [](std::uint8_t node, std::string_view text) {
    auto packet = packet_of(kWrapPacketId);
    packet.push_back(std::byte{node});
    const auto command = packet_of(kConsole, text);
    packet.insert(packet.end(), command.begin(), command.end());
    packet.push_back(std::byte{0});
    return packet;
  };
  EXPECT_THAT(device.received(), ElementsAre(wrapped(5, "hi"), wrapped(2, "")));
}

TEST_F(SerialPacketHandlerConsole, WithoutAnAnswerANegativeTimeOutGivesNoLineAndAPositiveOneRaises) {
  FakeVelaPort silent;
  connect(silent);
  EXPECT_TRUE(transport.send_ascii_command("status", -50ms, kConsole, -1).empty());
  EXPECT_THROW(transport.send_ascii_command("status", 50ms, kConsole, -1), TimeoutException);
}

TEST_F(SerialPacketHandlerConsole, AOneByteReplyIsALineOnlyWhenPoppedLater) {
  FakeVelaPort device(answers_console({"", "last"}));  // [21] then [21, "last"]
  const auto clock = still_clock_of(transport);
  connect(device);
  EXPECT_THAT(answered_console_call(transport, *clock, 2,
                                    [this] { return transport.send_ascii_command("x", 500ms, kConsole, -1); }),
              ElementsAre("last"));
  EXPECT_TRUE(transport.send_ascii_command("y", 0ms, kConsole, -1).empty());
  ASSERT_TRUE(eventually([&] { return transport.received_queue_size(kConsole) == 2; }));
  EXPECT_THAT(transport.pop_ascii_command_replies(kConsole), ElementsAre("", "last"));
}

// Shows whether the reader waits for the connection's notices.
class ListeningTransport : public SerialPacketHandler {
 public:
  using SerialPacketHandler::SerialPacketHandler;
  // Its reader stops before this part goes, as it calls into it.
  ~ListeningTransport() override { disconnect(true); }
  using SerialPacketHandler::notifies_input;
};

class SerialPacketHandlerOnMockPorts : public ::testing::Test {
 protected:
  // No device folder: only the mock ports are listed.
  void SetUp() override { transport.set_serial_port_roots({"/nonexistent/dev", "/nonexistent/sys"}); }

  MockPortRegistration registry;
  ListeningTransport transport{kWrapPacketId, {}};
};

TEST_F(SerialPacketHandlerOnMockPorts, WithoutAPortNameTheListedPortsAreTried) {
  EXPECT_FALSE(transport.connect()) << "nothing listed: false, no error";
  registry.add("sim_listed");
  ASSERT_TRUE(transport.connect());
  EXPECT_EQ(transport.get_port_name(), "sim_listed");
  EXPECT_TRUE(MockPortRegistration::in_use("sim_listed"));
}

TEST_F(SerialPacketHandlerOnMockPorts, ASimulationOnItsOwnClockLendsItUntilAnotherPortOpens) {
  const auto simulated = registry.add("sim_clock", BoardStart::own_clock);
  const auto real_time = registry.add("sim_real_time");
  FakeVelaPort device;

  ASSERT_TRUE(transport.connect("sim_clock"));
  EXPECT_EQ(transport.get_time_source(), simulated);

  ASSERT_TRUE(transport.connect(device.port_name()));
  EXPECT_NE(transport.get_time_source(), simulated);
  EXPECT_NE(dynamic_cast<const TimeSource*>(transport.get_time_source().get()), nullptr);

  ASSERT_TRUE(transport.connect("sim_clock"));
  EXPECT_EQ(transport.get_time_source(), simulated);
  ASSERT_TRUE(transport.connect("sim_real_time"));
  EXPECT_NE(transport.get_time_source(), simulated);
  EXPECT_NE(dynamic_cast<const TimeSource*>(transport.get_time_source().get()), nullptr);
}

TEST_F(SerialPacketHandlerOnMockPorts, AClockSetByTheUserStays) {
  FakeVelaPort device;
  const auto chosen = std::make_shared<TimeSource>();
  transport.set_time_source(chosen);
  ASSERT_TRUE(transport.connect(device.port_name()));
  EXPECT_EQ(transport.get_time_source(), chosen);
}

// A connection, in place of the serial connection, whose writes stop short after a limit or fail
// as the serial library's fail when the device is gone, or whose device goes away once written to:
// its next look for input fails and finds the port closed. Nothing ever comes to read.
class FaultyConnection : public SerialConnInterface {
 public:
  bool isOpen() const override { return open_flag; }
  void open() override { open_flag = true; }
  void close() override { open_flag = false; }
  std::size_t write(std::span<const std::byte> data) override {
    if (fail_writes) {
      throw serial::IOException("serial.cc", 1, "write failed");
    }
    gone = gone_once_written.load();
    return std::min(data.size(), write_limit.load());
  }
  std::size_t read(std::span<std::byte>) override { return 0; }
  std::size_t available() override {
    if (gone) {
      open_flag = false;
      throw serial::IOException("serial.cc", 1, "read failed");
    }
    return 0;
  }
  void setPort(const std::string&) override {}

  std::atomic<std::size_t> write_limit{SIZE_MAX};
  std::atomic<bool> fail_writes{false};
  std::atomic<bool> gone_once_written{false};

 private:
  // Reads and writes may run at once (the transport shares the connection between them).
  std::atomic<bool> open_flag{false};
  std::atomic<bool> gone{false};
};

// Checks the device's version when given prefixes (none by default).
class FaultyTransport : public VersionCheckingTransport {
 public:
  explicit FaultyTransport(std::string prefixes = "") : FaultyTransport(std::move(prefixes), new FaultyConnection) {}
  FaultyConnection* const connection;

 private:
  // The transport owns the connection from here on.
  FaultyTransport(std::string prefixes, FaultyConnection* made)
      : VersionCheckingTransport(std::move(prefixes), std::unique_ptr<SerialConnInterface>(made)), connection(made) {}
};

TEST(SerialPacketHandler, AShortWriteNamesTheBytesThatDidNotAllGoOut) {
  FaultyTransport transport;
  ASSERT_TRUE(transport.connect("short_port"));
  transport.connection->write_limit = 1;
  // The whole frame goes out in one write, which stops after one byte: 02 01, AB, the CRC
  // 04 81 (poly 0x1021, initial 0, of AB) and the end byte 03, each shown without its
  // leading zero.
  EXPECT_EQ(thrown_message([&] { transport.send_bytes(packet_of(0xAB)); }),
            "not all bytes written: 1 vs 6 for: 21ab4813");
}

// What a call raised as a serial input/output error, else what else it did.
template <class Call>
std::string input_output_error_of(Call&& call) {
  try {
    call();
  } catch (const serial::IOException& error) {
    return error.what();
  } catch (const app_utils::Exception& error) {
    return "another error: " + vela_test::message_of(error);
  }
  return "<nothing raised>";
}

struct SerialCall {
  const char* name;
  std::function<void(SerialPacketHandler&)> call;
};

// Every way a caller writes: a message, a request that raises, one that gives up quietly, and a
// console command.
const SerialCall kWritingCalls[] = {
    {"Message", [](SerialPacketHandler& transport) { transport.send_bytes(packet_of(7)); }},
    {"Request", [](SerialPacketHandler& transport) { transport.send_bytes_wait_reply(packet_of(7), 100ms); }},
    {"QuietRequest", [](SerialPacketHandler& transport) { transport.send_bytes_wait_reply(packet_of(7), -100ms); }},
    {"ConsoleCommand",
     [](SerialPacketHandler& transport) { transport.send_ascii_command("status", 100ms, kConsole, -1); }},
};

class SerialPacketHandlerFailedWrite : public ::testing::TestWithParam<SerialCall> {};

// The device is gone as the caller writes: the caller meets the write's own error, not a call that
// returns as though its bytes went out (or waits for an answer to nothing), and the link is closed.
TEST_P(SerialPacketHandlerFailedWrite, RaisesItsErrorToItsCaller) {
  FaultyTransport transport;
  // No wait of the call ends by the clock: only the write's error ends it.
  still_clock_of(transport);
  ASSERT_TRUE(transport.connect("faulty_port"));
  transport.connection->fail_writes = true;
  EXPECT_EQ(input_output_error_of([&] { GetParam().call(transport); }),
            "IO Exception: write failed, file serial.cc, line 1.");
  EXPECT_FALSE(transport.is_connected()) << "the failed write closes its connection";
  EXPECT_EQ(transport.owed_answers(7) + transport.owed_answers(kConsole), 0U) << "a request never sent owes nothing";
}

// The same call made while another error unwinds, from a scope's end (as the client's scopes
// that give the state feed back make theirs), which takes what its calls raise: its failed write is
// its error all the same, not a call that returns as though its bytes went out, nor one that waits
// for an answer to nothing and tells the lost link instead.
TEST_P(SerialPacketHandlerFailedWrite, RaisesItsErrorToItsCallerWhileAnotherErrorUnwinds) {
  FaultyTransport transport;
  still_clock_of(transport);
  ASSERT_TRUE(transport.connect("faulty_port"));
  transport.connection->fail_writes = true;
  struct CallAtScopeEnd {
    const std::function<void()> call;
    ~CallAtScopeEnd() { call(); }
  };
  std::string met = "<not called>";
  try {
    const CallAtScopeEnd scope{[&] { met = input_output_error_of([&] { GetParam().call(transport); }); }};
    throw std::runtime_error("the scope's own error");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(met, "IO Exception: write failed, file serial.cc, line 1.");
  EXPECT_FALSE(transport.is_connected()) << "the failed write closes its connection";
  EXPECT_EQ(transport.owed_answers(7) + transport.owed_answers(kConsole), 0U) << "a request never sent owes nothing";
}

INSTANTIATE_TEST_SUITE_P(SerialPacketHandler, SerialPacketHandlerFailedWrite, ::testing::ValuesIn(kWritingCalls),
                         [](const auto& info) { return std::string(info.param.name); });

// The device goes away as the connection asks its version: the connect tells the reader's error,
// not the wait for the version that the error ended.
TEST(SerialPacketHandler, AReaderErrorDuringTheVersionCheckIsWhatTheConnectTells) {
  FaultyTransport transport("vela_mc");
  // No wait ends by the clock: only the reader's error ends the version check.
  still_clock_of(transport);
  transport.connection->gone_once_written = true;
  EXPECT_EQ(thrown_message([&] { transport.connect("faulty_port"); }),
            "the link's reader stopped on its error while connecting: IO Exception: read failed, file serial.cc, line "
            "1. - connect again");
  EXPECT_FALSE(transport.is_connected());
}

TEST_F(SerialPacketHandlerOnMockPorts, TheReadersInputOutputErrorIsNotRaisedByTheNextSend) {
  const auto device = registry.add("sim_failing");
  ASSERT_TRUE(transport.connect("sim_failing"));
  device->unplug_usb();  // the connection's next available raises "sim_failing is not responding"
  ASSERT_TRUE(eventually([&] { return !transport.is_serial_connected(); })) << "the reader closes the port";
  EXPECT_FALSE(MockPortRegistration::in_use("sim_failing"));
  EXPECT_EQ(thrown_message([&] { transport.send_bytes(packet_of(7)); }),
            "Client is not connected - please connect first");
}

TEST_F(SerialPacketHandlerOnMockPorts, TheReaderIsToldOfTheSimulatedPortsBytesWhileOpen) {
  const auto device = registry.add("sim_telling");
  ASSERT_TRUE(transport.connect("sim_telling"));
  EXPECT_TRUE(transport.notifies_input()) << "the reader blocks until the board tells it";
  device->send_to_host(ConnectionType_wrapper_t::USB, framed(packet_of(7, "abc")));
  // Nobody awaits it and nobody takes it: it is queued for a later wait.
  EXPECT_EQ(transport.wait_for_reply(7, std::chrono::milliseconds(20000)), packet_of(7, "abc"));
  transport.disconnect(true);
  EXPECT_FALSE(transport.notifies_input());
}

TEST_F(SerialPacketHandlerOnMockPorts, ASimulatedPortThatCannotOpenPassesItsError) {
  registry.add("sim_unplugged", BoardStart::not_plugged);
  EXPECT_THROW(transport.connect("sim_unplugged"), serial::PortNotOpenedException);
  EXPECT_FALSE(transport.is_connected());
}

// Scans over a fake /dev whose nodes lead to pseudo-terminals, described by a fake sysfs.
class SerialPacketHandlerScan : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "vela_scan_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    fs::create_directories(root / "dev");
    transport.set_serial_port_roots({(root / "dev").string(), (root / "sys").string()});
    transport.set_usb_vendor_id("USB VID:PID=F055");
    clock = still_clock_of(transport);
  }
  void TearDown() override { fs::remove_all(root); }

  // A listed Vela port: /dev/<name> leads to `target`, sysfs gives it the vendor's USB ids.
  std::string add_port(const std::string& name, const fs::path& target) const {
    const fs::path usb = root / "sys/devices/usb1" / ("1-" + name);
    fs::create_directories(usb / "1-1:1.0");
    std::ofstream(usb / "idVendor") << "f055\n";
    std::ofstream(usb / "idProduct") << "f033\n";
    fs::create_directories(root / "sys/class/tty" / name);
    fs::create_symlink(usb / "1-1:1.0", root / "sys/class/tty" / name / "device");
    const fs::path node = root / "dev" / name;
    if (target.empty()) {
      std::ofstream(node).flush();  // opens, but is no terminal
    } else {
      fs::create_symlink(target, node);
    }
    return node.string();
  }

  fs::path root;
  VersionCheckingTransport transport{"vela_mc"};
  std::shared_ptr<ManualClock> clock;
};

TEST_F(SerialPacketHandlerScan, TellsDevicesOfTheKindFromOtherPorts) {
  FakeVelaPort vela(answers_version("vela_mc-1.4.0-stm32h7"));
  FakeVelaPort silent;
  const std::string vela_port = add_port("ttyACM0", vela.port_name());
  const std::string silent_port = add_port("ttyACM1", silent.port_name());
  const std::string file_port = add_port("ttyACM2", {});

  using entry = SerialPacketHandler::port_info_t;
  const std::vector<entry> expected{{vela_port, "vela_mc-1.4.0-stm32h7", true},
                                    {silent_port, "unrecognized serial port", false},
                                    {file_port, "no Vela found", false}};
  // The silent port's query times out on the clock, once the scan waits for its answer: its wait
  // counts from its write's end, which comes after the port received the query.
  WatchedCalls calls;
  auto scan = calls.start([this] { return transport.scan_vela_serial(true); });
  EXPECT_TRUE(eventually([&] { return silent.received_count() == 1; })) << "the silent port is asked";
  EXPECT_TRUE(eventually([&] {
    return calls.step_once_blocked(*clock, SerialPacketHandler::version_query_timeout + 1ms, [] { return true; });
  })) << "the clock steps once the scan waits";
  EXPECT_EQ(testing::finished(scan, "the scan to return"), expected);
  EXPECT_EQ(transport.get_latest_serial_scan(), expected);
  EXPECT_FALSE(transport.is_serial_connected()) << "no port stays open after a scan";
}

TEST_F(SerialPacketHandlerScan, ReconnectsToThePortConnectedBefore) {
  FakeVelaPort first(answers_version("vela_mc-1.0.0"));
  FakeVelaPort second(answers_version("vela_mc-2.0.0"));
  const std::string first_port = add_port("ttyACM0", first.port_name());
  const std::string second_port = add_port("ttyACM1", second.port_name());
  ASSERT_TRUE(transport.connect(second_port));

  using entry = SerialPacketHandler::port_info_t;
  EXPECT_EQ(transport.scan_vela_serial(true),
            (std::vector<entry>{{first_port, "vela_mc-1.0.0", true}, {second_port, "vela_mc-2.0.0", true}}));
  EXPECT_TRUE(transport.is_connected());
  EXPECT_EQ(transport.get_port_name(), second_port);
  EXPECT_EQ(transport.get_connected_version(), "vela_mc-2.0.0");
}

// The scan leaves the connected port for the next one while the reader runs: bytes of a packet
// cut off on the first port must not take the second port's version reply for their rest.
TEST_F(SerialPacketHandlerScan, APacketCutOffOnTheConnectedPortDoesNotHideTheNextPortsReply) {
  FakeVelaPort first(answers_version("vela_mc-1.0.0"));
  FakeVelaPort second(answers_version("vela_mc-2.0.0"));
  const std::string first_port = add_port("ttyACM0", first.port_name());
  const std::string second_port = add_port("ttyACM1", second.port_name());
  ASSERT_TRUE(transport.connect(first_port));
  transport.reset_rx_tx_stats();
  // The head of a 200-byte packet and 40 of its bytes; the rest never comes.
  std::vector<std::byte> cut{std::byte{0x02}, std::byte{200}};
  cut.resize(42, std::byte{0x55});
  first.send_raw_to_host(cut);
  ASSERT_TRUE(eventually([&] { return transport.get_rx_tx_stats().rx_max_write_pos == cut.size(); }))
      << "the reader holds the cut packet";

  using entry = SerialPacketHandler::port_info_t;
  EXPECT_EQ(transport.scan_vela_serial(true),
            (std::vector<entry>{{first_port, "vela_mc-1.0.0", true}, {second_port, "vela_mc-2.0.0", true}}));
  EXPECT_EQ(transport.get_port_name(), first_port);
  EXPECT_EQ(transport.get_connected_version(), "vela_mc-1.0.0");
}

TEST_F(SerialPacketHandlerScan, KeepsThePortChosenForTheNextConnection) {
  FakeVelaPort first(answers_version("vela_mc-1.0.0"));
  FakeVelaPort second(answers_version("vela_mc-2.0.0"));
  const std::string first_port = add_port("ttyACM0", first.port_name());
  add_port("ttyACM1", second.port_name());
  transport.set_port_name(first_port);
  transport.scan_vela_serial(true);
  EXPECT_FALSE(transport.is_serial_connected());
  EXPECT_EQ(transport.get_port_name(), first_port) << "not the port tested last";
  ASSERT_TRUE(transport.connect());
  EXPECT_EQ(transport.get_connected_version(), "vela_mc-1.0.0");
}

TEST_F(SerialPacketHandlerScan, WithoutRescanOnlyNewPortsAreTested) {
  FakeVelaPort first(answers_version("vela_mc-1.0.0"));
  const std::string first_port = add_port("ttyACM0", first.port_name());
  using entry = SerialPacketHandler::port_info_t;
  ASSERT_EQ(transport.scan_vela_serial(true), (std::vector<entry>{{first_port, "vela_mc-1.0.0", true}}));
  const std::size_t first_queries = first.received_count();

  FakeVelaPort second(answers_version("vela_mc-2.0.0"));
  const std::string second_port = add_port("ttyACM1", second.port_name());
  EXPECT_EQ(transport.scan_vela_serial(false),
            (std::vector<entry>{{first_port, "vela_mc-1.0.0", true}, {second_port, "vela_mc-2.0.0", true}}));
  EXPECT_EQ(first.received_count(), first_queries) << "the known port was not asked again";

  fs::remove(root / "dev/ttyACM0");
  EXPECT_EQ(transport.scan_vela_serial(false), (std::vector<entry>{{second_port, "vela_mc-2.0.0", true}}));
}

}  // namespace
}  // namespace vela
