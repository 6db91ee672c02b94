// The serial connection on real ports (pseudo-terminals opened by name through the serial
// library) and on mock ports (the registry with echo boards).
#include "vela/serial_conn_wrapper.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <serial.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "mock_port_registration.h"
#include "pseudo_terminal.h"
#include "test_support/bytes.h"
#include "test_support/thrown_message.h"

namespace vela {
namespace {

using testing::eventually;
using testing::BoardStart;
using testing::MockPortRegistration;
using testing::PseudoTerminal;
using vela_test::text_bytes;
using vela_test::thrown_message;

// Runs one connection class through open, write, read and close against two kinds of far end: a
// pseudo-terminal whose master the test plays, and echo boards in the mock registry. The name
// given to setPort() decides which one open() takes: an exact match in the registry gives a
// simulated connection, and other names are opened as paths. A successful simulated open marks the
// registry entry in use until its holder closes or is destroyed. This helper takes just what is
// waiting at the moment of the call, so tests on the pseudo-terminal wait for available() first.
std::vector<std::byte> read_all(SerialConnInterface& connection) {
  std::vector<std::byte> bytes(connection.available());
  // read() fills the buffer at its present size and returns how many bytes came; the resize then
  // cuts off what was not filled.
  bytes.resize(connection.read(bytes));
  return bytes;
}

class SerialConnWrapperOnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    connection.setPort(pty.name());
    connection.setTimeout(0, 50);
  }

  // Declared before the connection, so it is destroyed after it: the connection closes while the
  // terminal still exists.
  PseudoTerminal pty;
  SerialConnWrapper connection;
};

TEST_F(SerialConnWrapperOnPty, CarriesBytesBothWays) {
  ASSERT_FALSE(connection.isOpen());
  connection.open();
  ASSERT_TRUE(connection.isOpen());

  const auto to_device = text_bytes("\x02\x01\xe6\x00\x00\x03");
  EXPECT_EQ(connection.write(to_device), to_device.size());
  EXPECT_EQ(pty.read_from_port(to_device.size()), to_device);

  const auto to_host = text_bytes("vela_mc-1.2.3-stm32");
  pty.write_to_port(to_host);
  // The bytes pass through the kernel's terminal and may show up after the write has returned.
  // Waiting for the full 19 keeps read_all() from taking a part of them.
  ASSERT_TRUE(eventually([&] { return connection.available() == to_host.size(); }));
  EXPECT_EQ(read_all(connection), to_host);
  EXPECT_EQ(connection.available(), 0u);
}

TEST_F(SerialConnWrapperOnPty, OffersADescriptorThatPollsReadableWhenBytesArrive) {
  // Before open() there is neither a descriptor to poll nor a connection to take a notifier, so a
  // reader has to ask for them after opening.
  EXPECT_EQ(connection.input_descriptor(), -1);
  EXPECT_FALSE(connection.set_input_notifier([] {}));
  connection.open();
  const int descriptor = connection.input_descriptor();
  ASSERT_GE(descriptor, 0);
  pollfd ready{descriptor, POLLIN, 0};
  // A poll without waiting finds nothing yet, so the readiness seen below comes from the three
  // bytes written in between.
  EXPECT_EQ(::poll(&ready, 1, 0), 0);
  pty.write_to_port(text_bytes("abc"));
  ready.revents = 0;
  EXPECT_EQ(::poll(&ready, 1, 30000), 1);
  EXPECT_NE(ready.revents & POLLIN, 0);
  // The bytes are the library's to read; the descriptor only tells of them.
  ASSERT_TRUE(eventually([&] { return connection.available() == 3; }));
  EXPECT_EQ(read_all(connection), text_bytes("abc"));
  connection.close();
  EXPECT_EQ(connection.input_descriptor(), -1);
}

TEST_F(SerialConnWrapperOnPty, OpensAt115200Baud8N1WithoutFlowControl) {
  connection.open();
  termios settings{};
  // The settings belong to the terminal and not to one descriptor, so the test's own slave
  // descriptor shows what open() configured.
  ASSERT_EQ(tcgetattr(pty.slave(), &settings), 0);
  EXPECT_EQ(cfgetispeed(&settings), B115200);
  EXPECT_EQ(cfgetospeed(&settings), B115200);
  EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(settings.c_cflag & PARENB, 0u) << "parity";
  EXPECT_EQ(settings.c_cflag & CSTOPB, 0u) << "two stop bits";
  EXPECT_EQ(settings.c_cflag & CRTSCTS, 0u) << "hardware flow control";
  EXPECT_EQ(settings.c_iflag & (IXON | IXOFF), 0u) << "software flow control";
}

TEST_F(SerialConnWrapperOnPty, OpeningAnOpenConnectionChangesNothing) {
  connection.open();
  // Must neither throw nor disturb the port; the bytes that still arrive below show that the first
  // opening is intact.
  connection.open();
  EXPECT_TRUE(connection.isOpen());
  const auto bytes = text_bytes("ab");
  EXPECT_EQ(connection.write(bytes), 2u);
  EXPECT_EQ(pty.read_from_port(2), bytes);
}

TEST_F(SerialConnWrapperOnPty, RefusesANewPortWhileOpen) {
  connection.open();
  EXPECT_EQ(thrown_message([&] { connection.setPort("/dev/ttyS0"); }), "connection already open");
  connection.close();
  EXPECT_FALSE(connection.isOpen());
  // Still the pseudo-terminal: the refused name never reached the port.
  connection.open();
  EXPECT_EQ(connection.write(text_bytes("x")), 1u);
  EXPECT_EQ(pty.read_from_port(1), text_bytes("x"));
}

TEST_F(SerialConnWrapperOnPty, RefusesANameThatHidesItsEndBehindANulCharacter) {
  // The system would open the text before the NUL: a different path than the one given.
  const std::string name = pty.name() + std::string("\0/../evil", 9);
  // The message shows the name up to the NUL. The port set in SetUp() stays in force, which is why
  // the open below succeeds.
  EXPECT_EQ(thrown_message([&] { connection.setPort(name); }),
            "port name holds a NUL character: " + pty.name());
  connection.open();
  EXPECT_TRUE(connection.isOpen());
}

TEST_F(SerialConnWrapperOnPty, ReadAndWriteOnAClosedPortRaiseTheSerialLibrarysError) {
  std::vector<std::byte> buffer(4);
  EXPECT_THROW(connection.write(text_bytes("a")), serial::PortNotOpenedException);
  EXPECT_THROW(connection.read(buffer), serial::PortNotOpenedException);
}

TEST(SerialConnWrapper, OpeningAMissingDeviceRaisesTheSerialLibrarysError) {
  SerialConnWrapper connection;
  connection.setPort("/nonexistent/ttyACM9");
  EXPECT_THROW(connection.open(), serial::IOException);
  EXPECT_FALSE(connection.isOpen());
}

// The directory iterator holds a descriptor of its own, which is counted too. Both counts that are
// compared include it, so it cancels out.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// Paths that open but are no terminal, as a mistyped port name or a retried connection to one
// gives them: each refusal leaves no descriptor behind.
TEST(SerialConnWrapper, APathThatIsNoTerminalIsRefusedWithoutKeepingADescriptor) {
  // The process id keeps test runs going on at the same time from sharing the file.
  const std::string file = ::testing::TempDir() + "vela_not_a_port_" + std::to_string(::getpid());
  // The temporary stream closes at the end of this statement, so its descriptor is not part of the
  // count taken next.
  std::ofstream(file) << "not a port";
  const std::size_t before = open_descriptors();
  for (const std::string& name : {std::string("/dev/null"), file}) {
    SCOPED_TRACE(name);
    SerialConnWrapper connection;
    connection.setPort(name);
    // Repeated so that a leak adds up: one descriptor kept per attempt would leave 2 paths x 3
    // attempts = 6 extra.
    for (int attempt = 0; attempt < 3; ++attempt) {
      try {
        connection.open();
        ADD_FAILURE() << "opened";
      } catch (serial::IOException& error) {  // its getter is not const
        // ENOTTY is the answer of a terminal call on something that is no terminal. The path had
        // been opened by then, so there was a descriptor to release.
        EXPECT_EQ(error.getErrorNumber(), ENOTTY) << error.what();
      }
      EXPECT_FALSE(connection.isOpen());
    }
  }
  EXPECT_EQ(open_descriptors(), before);
  std::remove(file.c_str());
}

TEST(SerialConnWrapper, NeverRunsAPortNameAsACommand) {
  // A name is a path and nothing else: no shell sees it, so the command never runs.
  const std::string marker = ::testing::TempDir() + "vela_port_name_ran";
  // A marker left by an earlier run would look like a command that ran.
  std::remove(marker.c_str());
  SerialConnWrapper connection;
  connection.setPort("/nonexistent; touch " + marker);
  EXPECT_THROW(connection.open(), serial::IOException);
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

class SerialConnWrapperOnMockPort : public ::testing::Test {
 protected:
  // Destroyed after the test body, so connections local to a test have closed before their ports
  // leave the registry.
  MockPortRegistration registry;
};

TEST_F(SerialConnWrapperOnMockPort, CarriesBytesThroughAFreshSimulatedConnection) {
  const auto device = registry.add("sim_mc", BoardStart::plugged, ConnectionType_wrapper_t::UART);
  SerialConnWrapper connection;
  connection.setPort("sim_mc");
  connection.open();

  EXPECT_TRUE(connection.isOpen());
  EXPECT_TRUE(MockPortRegistration::in_use("sim_mc"));

  // The registered link is the UART: bytes reach the firmware's UART and come back from it.
  EXPECT_EQ(connection.write(text_bytes("ping")), 4u);
  // The board takes in the host's bytes on its own time, hence the wait. The other direction needs
  // none: once send_to_host() returns, the bytes are available.
  ASSERT_TRUE(eventually([&] { return device->received_from_host(ConnectionType_wrapper_t::UART).size() == 4; }));
  EXPECT_EQ(device->received_from_host(ConnectionType_wrapper_t::UART), text_bytes("ping"));
  EXPECT_TRUE(device->received_from_host(ConnectionType_wrapper_t::USB).empty());
  device->send_to_host(ConnectionType_wrapper_t::UART, text_bytes("pong"));
  EXPECT_EQ(connection.available(), 4u);
  EXPECT_EQ(read_all(connection), text_bytes("pong"));

  connection.close();
  EXPECT_FALSE(connection.isOpen());
  EXPECT_FALSE(MockPortRegistration::in_use("sim_mc"));
  EXPECT_THROW(connection.write(text_bytes("x")), serial::PortNotOpenedException) << "closed, on a real port";
  connection.open();
  EXPECT_EQ(connection.write(text_bytes("!")), 1u) << "a fresh simulated connection";
}

TEST_F(SerialConnWrapperOnMockPort, PassesTheReadersNotifierToTheSimulatedConnection) {
  const auto device = registry.add("sim_telling");
  SerialConnWrapper connection;
  connection.setPort("sim_telling");
  EXPECT_FALSE(connection.set_input_notifier([] {})) << "nothing to tell while closed";

  connection.open();
  std::atomic<int> notices = 0;
  EXPECT_TRUE(connection.set_input_notifier([&notices] { ++notices; }));
  // A simulated connection has no descriptor to poll, so the notifier is the reader's way to learn
  // of input.
  EXPECT_EQ(connection.input_descriptor(), -1);
  device->send_to_host(ConnectionType_wrapper_t::USB, text_bytes("pong"));
  EXPECT_GT(notices.load(), 0) << "told before the bytes could be read";
  EXPECT_EQ(read_all(connection), text_bytes("pong"));

  // The checks compare counts before and after, since the number of notices for one event is not
  // fixed.
  const int before_unplug = notices.load();
  device->unplug_usb();
  EXPECT_GT(notices.load(), before_unplug) << "reads fail from now on: the reader must look";
  // Plugged in again so that the silence checked below comes from close() and not from a missing
  // link.
  device->plug_usb();

  connection.close();
  // Read after close(), so a notice given during closing itself would not count against the check.
  const int after_close = notices.load();
  device->send_to_host(ConnectionType_wrapper_t::USB, text_bytes("late"));
  EXPECT_EQ(notices.load(), after_close);
}

TEST_F(SerialConnWrapperOnMockPort, ASecondConnectionIsRefusedUntilTheFirstCloses) {
  registry.add("sim_gw");
  SerialConnWrapper first;
  SerialConnWrapper second;
  first.setPort("sim_gw");
  second.setPort("sim_gw");
  first.open();

  try {
    second.open();
    FAIL() << "second open succeeded";
  } catch (const serial::IOException& error) {
    // The text starts with the serial library's own prefix, then names the port and the board
    // holding it, "sim_gw" plus "-sim". The rest of the message is left open.
    EXPECT_TRUE(std::string_view(error.what()).starts_with("IO Exception: sim_gw port in use with sim_gw-sim,"))
        << error.what();
  }
  EXPECT_FALSE(second.isOpen());
  EXPECT_TRUE(MockPortRegistration::in_use("sim_gw"));

  first.close();
  second.open();
  EXPECT_TRUE(second.isOpen());
}

TEST_F(SerialConnWrapperOnMockPort, ASimulationOnItsOwnClockIsOpenAndHeldWhenItSaysSo) {
  const auto device = registry.add("sim_clock", BoardStart::own_clock);
  SerialConnWrapper connection;
  connection.setPort("sim_clock");
  // The exception here is a signal and not a failure: it hands over the board as the new time
  // source while the connection is already open. A caller that catches it must still close the
  // connection to free the port.
  try {
    connection.open();
    FAIL() << "the simulation's clock was not reported";
  } catch (const NewTimeSourceException& signal) {
    EXPECT_EQ(signal.get_time_source(), device);
    EXPECT_EQ(signal.board, device);
  }
  EXPECT_TRUE(connection.isOpen());
  EXPECT_TRUE(MockPortRegistration::in_use("sim_clock"));
  connection.close();
  EXPECT_FALSE(MockPortRegistration::in_use("sim_clock"));
}

TEST_F(SerialConnWrapperOnMockPort, AFailedSimulatedOpenLeavesThePortFreeAndARealPortOpensAfterIt) {
  registry.add("sim_unplugged", BoardStart::not_plugged);
  SerialConnWrapper connection;
  // Set before, and in force on the real port after the simulated attempt: without a write
  // time-out the serial library writes nothing at all.
  connection.setTimeout(0, 50);
  connection.setPort("sim_unplugged");
  EXPECT_THROW(connection.open(), serial::PortNotOpenedException);
  EXPECT_FALSE(connection.isOpen());
  EXPECT_FALSE(MockPortRegistration::in_use("sim_unplugged"));

  PseudoTerminal pty;
  // Accepted because the failed open left the connection closed; on an open one setPort() throws.
  connection.setPort(pty.name());
  connection.open();
  ASSERT_TRUE(connection.isOpen());
  EXPECT_EQ(connection.write(text_bytes("real")), 4u);
  EXPECT_EQ(pty.read_from_port(4), text_bytes("real"));
}

TEST_F(SerialConnWrapperOnMockPort, TimeOutsAreNotPassedToASimulatedConnection) {
  registry.add("sim_timeouts");
  SerialConnWrapper connection;
  connection.setPort("sim_timeouts");
  connection.open();
  // Called while open, this must pass without effect: the read of up to 8 bytes returns 0 and the
  // write still takes the full 3.
  connection.setTimeout(0, 50);
  std::array<std::byte, 8> buffer{};
  EXPECT_EQ(connection.read(buffer), 0u) << "nothing waits: returns at once";
  EXPECT_EQ(connection.write(text_bytes("abc")), 3u);
}

TEST_F(SerialConnWrapperOnMockPort, OnlyTheHolderClearsThePortsMark) {
  const auto device = registry.add("sim_shared", BoardStart::not_plugged);
  SerialConnWrapper holder;
  SerialConnWrapper refused;
  holder.setPort("sim_shared");
  refused.setPort("sim_shared");

  // A failed open leaves a closed simulated connection behind in `refused`.
  EXPECT_THROW(refused.open(), serial::PortNotOpenedException);
  device->plug_usb();
  holder.open();
  // The reason differs from the first failure: the link is plugged now, but the holder's mark
  // refuses the port, hence the other exception type.
  EXPECT_THROW(refused.open(), serial::IOException);

  // Closes the leftover of the failed open. Were the mark cleared here, a third connection could
  // open the port while the holder still uses it.
  refused.close();
  EXPECT_TRUE(MockPortRegistration::in_use("sim_shared")) << "closed by a wrapper that never held it";
  SerialConnWrapper third;
  third.setPort("sim_shared");
  EXPECT_THROW(third.open(), serial::IOException);
}

TEST_F(SerialConnWrapperOnMockPort, DestroyingAnOpenConnectionFreesThePort) {
  registry.add("sim_dropped");
  {
    // The block ends without close(), so the destructor alone has to clear the mark.
    SerialConnWrapper connection;
    connection.setPort("sim_dropped");
    connection.open();
    EXPECT_TRUE(MockPortRegistration::in_use("sim_dropped"));
  }
  EXPECT_FALSE(MockPortRegistration::in_use("sim_dropped"));
}

TEST_F(SerialConnWrapperOnMockPort, ANameIsLookedUpExactly) {
  registry.add("sim_exact");
  SerialConnWrapper connection;
  // A trailing space, another case and a missing last letter: near misses that must go to the real
  // port, fail there and leave the registered entry unmarked.
  for (const std::string name : {"sim_exact ", "SIM_EXACT", "sim_exac"}) {
    SCOPED_TRACE(name);
    connection.setPort(name);
    EXPECT_THROW(connection.open(), serial::IOException) << "taken for a real port";
    EXPECT_FALSE(MockPortRegistration::in_use("sim_exact"));
  }
}

}  // namespace
}  // namespace vela
