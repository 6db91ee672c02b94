// The simulated serial connection onto an echo board: its errors and their texts, reads that
// never wait, the simulation's clock handed to the transport, and a transport that talks to
// the board through a mock port name, also while the port is unregistered under it.
#include "vela/serial_vela_sim.h"

#include <gtest/gtest.h>
#include <serial.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "mock_port_registration.h"
#include "pseudo_terminal.h"
#include "test_support/bytes.h"
#include "test_support/echo_board.h"
#include "vela/mock_port_registry.h"
#include "vela/serial_packet_handler.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using testing::BoardStart;
using testing::eventually;
using testing::MockPortRegistration;
using vela_test::bytes;
using vela_test::EchoBoard;
// These are named constants and not just shorthand: running_board takes a pointer to a link, and
// objects at namespace scope have an address that stays valid for the whole run.
constexpr auto USB = ConnectionType_wrapper_t::USB;
constexpr auto UART = ConnectionType_wrapper_t::UART;
constexpr auto CAN = ConnectionType_wrapper_t::CAN;

// The caller names the expected exception type and the callable's type is deduced. An exception of
// another type is not caught here and fails the test through the framework.
template <class Error, class Call>
std::string error_text(Call&& call) {
  try {
    call();
  } catch (const Error& error) {
    return error.what();
  }
  // FAIL and the ASSERT macros return without a value and so cannot be used in a function that
  // returns a string. The placeholder returned below also makes the caller's comparison fail.
  ADD_FAILURE() << "nothing thrown";
  return "<nothing thrown>";
}

// For example, "COM_MOCK USB not plugged-in" becomes "PortNotOpenedException COM_MOCK USB not
// plugged-in failed.", the text that the serial library's exception gives.
std::string not_opened(const std::string& description) {
  return "PortNotOpenedException " + description + " failed.";
}

// A null `link` starts the board with no link plugged in. The caller gets the owning reference and
// has to keep it, since a SerialVelaSim does not keep its board alive.
std::shared_ptr<EchoBoard> running_board(const ConnectionType_wrapper_t::EnumType* link, bool track_real_time = true,
                                         bool serves_uart = true) {
  auto board = std::make_shared<EchoBoard>("board", true, serves_uart);
  board->init_mock_sim(track_real_time, link);
  return board;
}

TEST(SerialVelaSim, AClosedConnectionRefusesEveryByteOperation) {
  const auto board = running_board(&USB);
  SerialVelaSim connection(USB, board);
  // The port name serves as the prefix of the error texts, so it is set even though the connection
  // is never opened here.
  connection.setPort("COM_MOCK");
  std::array<std::byte, 4> buffer{};
  EXPECT_FALSE(connection.isOpen());
  EXPECT_EQ(error_text<serial::PortNotOpenedException>([&] { connection.write(bytes({1})); }),
            not_opened("COM_MOCK serial conn not open"));
  EXPECT_EQ(error_text<serial::PortNotOpenedException>([&] { connection.read(buffer); }),
            not_opened("COM_MOCK serial conn not open"));
  EXPECT_EQ(error_text<serial::PortNotOpenedException>([&] { connection.available(); }),
            not_opened("COM_MOCK serial conn not open"));
}

TEST(SerialVelaSim, OpeningNamesTheLinkThatIsNotPluggedOrNotServed) {
  // With no link plugged and UART not served, each connection type fails for its own reason: USB
  // and CAN for want of a plug, UART for want of an answer.
  const auto board = running_board(nullptr, true, false);
  board->plug_uart();  // plugged, but the firmware does not serve it
  struct Case {
    ConnectionType_wrapper_t::EnumType type;
    std::string text;
  };
  // The last case casts a number that names no link type, to check that the text falls back to a
  // placeholder and opening still fails in the ordinary way.
  const Case cases[] = {
      {USB, "COM_MOCK USB not plugged-in"},
      {UART, "COM_MOCK UART unresponsive"},
      {CAN, "COM_MOCK CAN not plugged-in"},
      {static_cast<ConnectionType_wrapper_t::EnumType>(9), "COM_MOCK <INVALID ENUM VALUE> not plugged-in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    SerialVelaSim connection(c.type, board);
    connection.setPort("COM_MOCK");
    EXPECT_EQ(error_text<serial::PortNotOpenedException>([&] { connection.open(); }), not_opened(c.text));
    // A failed open must leave the connection closed, so a caller may not take it for usable after
    // catching the error.
    EXPECT_FALSE(connection.isOpen());
  }
}

TEST(SerialVelaSim, ReadsNeverWaitAndWritesReachTheFirmware) {
  const auto board = running_board(&USB);
  SerialVelaSim connection(USB, board);
  connection.setPort("COM_MOCK");
  connection.open();
  connection.setTimeout(1000, 1000);  // no effect: nothing ever waits
  ASSERT_TRUE(connection.isOpen());

  std::array<std::byte, 8> buffer{};
  EXPECT_EQ(connection.available(), 0u);
  EXPECT_EQ(connection.read(buffer), 0u);
  EXPECT_EQ(connection.write({}), 0u);
  EXPECT_EQ(connection.write(bytes({1, 2, 3})), 3u);
  // The firmware takes the bytes in its own time after write has returned, so the test polls for
  // them instead of checking once.
  ASSERT_TRUE(eventually([&] { return board->received_from_host(USB).size() == 3; }));

  board->send_to_host(USB, bytes({4, 5, 6}));
  // In the other direction no polling is needed: what the board sends is available as soon as
  // send_to_host returns.
  EXPECT_EQ(connection.available(), 3u);
  // Of 4, 5, 6 this takes the first two and leaves 6. The next read asks for eight bytes, gets
  // one, and puts it at the start of the buffer over the 4.
  EXPECT_EQ(connection.read(std::span(buffer).first(2)), 2u);
  EXPECT_EQ(connection.read(buffer), 1u) << "fewer waiting than the buffer holds";
  EXPECT_EQ(buffer[0], std::byte{6});
}

TEST(SerialVelaSim, ASimulationOnItsOwnClockOpensAndHandsItsBoardOver) {
  // The false means the simulation does not track real time, which is what makes open signal a new
  // time source.
  const auto board = running_board(&USB, false);
  SerialVelaSim connection(USB, board);
  try {
    // The exception here is a signal and not a failure: the connection is already open when it is
    // thrown, so a caller that catches it can go on using the connection.
    connection.open();
    FAIL() << "no new time source";
  } catch (const NewTimeSourceException& signal) {
    EXPECT_EQ(signal.board, board);
    // The board is itself the time source, so both ways of reading the signal lead to the same
    // object.
    EXPECT_EQ(signal.get_time_source(), board);
  }
  EXPECT_TRUE(connection.isOpen());
}

TEST(SerialVelaSim, AnUnpluggedLinkMakesEveryByteOperationAnInputOutputError) {
  const auto board = running_board(&USB);
  SerialVelaSim connection(USB, board);
  connection.setPort("COM_MOCK");
  connection.open();
  // The link is pulled after a successful open, so the operations report an IOException instead of
  // the PortNotOpenedException that a closed connection gives.
  board->unplug_usb();
  std::array<std::byte, 4> buffer{};
  for (const auto& call : std::vector<std::function<void()>>{[&] { connection.available(); },
                                                              [&] { connection.read(buffer); },
                                                              [&] { connection.write(bytes({1})); }}) {
    // Only the start of the text is compared, since the library's message goes on after the comma.
    EXPECT_TRUE(error_text<serial::IOException>(call).starts_with("IO Exception: COM_MOCK is not responding,"));
  }
  // Losing the link does not close the connection. Code that needs to know whether the board still
  // answers cannot rely on isOpen.
  EXPECT_TRUE(connection.isOpen());
}

TEST(SerialVelaSim, ABoardReleasedByItsLastOwnerNoLongerResponds) {
  auto board = running_board(&USB);
  SerialVelaSim connection(USB, board);
  connection.setPort("COM_MOCK");
  connection.open();
  // This drops the last reference, so the board is destroyed while the connection still counts as
  // open. Every byte operation then has to notice that the board is gone.
  board.reset();
  EXPECT_TRUE(connection.isOpen());
  std::array<std::byte, 4> buffer{};
  const std::string gone = not_opened("COM_MOCK serial conn not responding");
  EXPECT_EQ(error_text<serial::PortNotOpenedException>([&] { connection.available(); }), gone);
  EXPECT_EQ(error_text<serial::PortNotOpenedException>([&] { connection.read(buffer); }), gone);
  EXPECT_EQ(error_text<serial::PortNotOpenedException>([&] { connection.write(bytes({1})); }), gone);
  // Closing must work without a board. Opening again gives the same "not responding" text, not the
  // one for an unplugged link.
  connection.close();
  EXPECT_EQ(error_text<serial::PortNotOpenedException>([&] { connection.open(); }), gone);
}

// ---- The transport on a mock port -------------------------------------------------------------

class TransportOnEchoBoard : public ::testing::Test {
 protected:
  // The time-out runs on the transport's clock; a board on its own clock runs ahead of real
  // time, so its hour passes in seconds while a reply arrives in a moment.
  std::vector<std::byte> exchange(SerialPacketHandler& with, const std::vector<std::byte>& request) {
    return with.send_bytes_wait_reply(request, 3600s);
  }

  // Members are destroyed in reverse order, so with the registry declared first the transport goes
  // away while its port is still registered. Keep this order.
  MockPortRegistration registry;
  SerialPacketHandler transport{34, {}};
};

TEST_F(TransportOnEchoBoard, ConnectsAndGetsTheFirmwaresReply) {
  registry.add("echo_port");
  ASSERT_TRUE(transport.connect("echo_port"));
  EXPECT_TRUE(MockPortRegistration::in_use("echo_port"));
  EXPECT_EQ(exchange(transport, bytes({7, 1, 2, 3})), bytes({7, 1, 2, 3}));
}

TEST_F(TransportOnEchoBoard, ASecondOpenIsRefusedUntilTheFirstCloses) {
  registry.add("echo_port");
  ASSERT_TRUE(transport.connect("echo_port"));
  SerialPacketHandler second{34, {}};
  // The refusal reaches the caller as an exception, not as a false return value, and the second
  // handler can still connect later.
  const std::string refused = error_text<std::exception>([&] { second.connect("echo_port"); });
  // The test searches for a part of the text because more follows it; the part names the port and
  // the board that holds it.
  EXPECT_NE(refused.find("echo_port: IO Exception: echo_port port in use with echo_port-sim,"), std::string::npos)
      << refused;

  // Disconnecting has to free the port's entry, or neither the second handler nor the later
  // reconnect could open it.
  transport.disconnect(true);
  EXPECT_FALSE(MockPortRegistration::in_use("echo_port"));
  ASSERT_TRUE(second.connect("echo_port"));
  EXPECT_EQ(exchange(second, bytes({9})), bytes({9}));
  second.disconnect(true);
  ASSERT_TRUE(transport.connect("echo_port")) << "reopens after close";
  EXPECT_EQ(exchange(transport, bytes({8})), bytes({8}));
}

TEST_F(TransportOnEchoBoard, ABoardOnItsOwnClockBecomesTheTransportsClockWithThePortInUse) {
  const auto board = registry.add("own_clock", BoardStart::own_clock);
  // Opening such a board signals a new time source by exception, yet connect returns true: the
  // transport takes the board as its clock and keeps the connection.
  ASSERT_TRUE(transport.connect("own_clock"));
  EXPECT_EQ(transport.get_time_source(), board);
  EXPECT_TRUE(MockPortRegistration::in_use("own_clock"));
  EXPECT_EQ(exchange(transport, bytes({5, 5})), bytes({5, 5}));
}

TEST_F(TransportOnEchoBoard, TheUartLinkIsReadThroughItsOwnOutput) {
  // The board is plugged in by UART here, so the request and its reply must both travel over that
  // link and not over USB.
  registry.add("uart_port", BoardStart::plugged, UART);
  ASSERT_TRUE(transport.connect("uart_port"));
  EXPECT_EQ(exchange(transport, bytes({6, 0})), bytes({6, 0}));
}

// The registry holds the only reference to the board; the transport's reader is reading it.
class TransportLosingItsBoard : public TransportOnEchoBoard {
 protected:
  void SetUp() override {
    // The shared reference that add returns lives only until the end of this statement. Keeping it
    // in a shared_ptr would hold the board alive and the tests below could not see it released.
    std::weak_ptr<EchoBoard> registered = registry.add("lost_port");  // the returned reference goes
    board = registered;
    ASSERT_TRUE(transport.connect("lost_port"));
    // A completed exchange proves that the link works before it is taken away, so a later loss
    // cannot be mistaken for a connection that never worked.
    ASSERT_EQ(exchange(transport, bytes({1})), bytes({1}));
  }

  // Being weak, it lets a test watch for the end of the board without delaying it.
  std::weak_ptr<EchoBoard> board;
};

TEST_F(TransportLosingItsBoard, UnregisteringStopsTheSimulationAndTheTransportLosesTheLink) {
  unregister_mock_device("lost_port");
  // The board may outlive the unregistering call for a moment, so its release is polled for, and
  // so is the transport's discovery that the link is lost.
  EXPECT_TRUE(eventually([&] { return board.expired(); }));
  ASSERT_TRUE(eventually([&] { return !transport.is_serial_connected(); })) << "serial conn not responding";
  EXPECT_FALSE(is_mock_port("lost_port"));
}

TEST_F(TransportLosingItsBoard, ClearingTheRegistryStopsTheSimulationAndTheTransportLosesTheLink) {
  // Clearing drops the registry's references for every port at once and must end the same way as
  // unregistering the single port.
  clear_mock_devices();
  EXPECT_TRUE(eventually([&] { return board.expired(); }));
  ASSERT_TRUE(eventually([&] { return !transport.is_serial_connected(); }));
}

TEST_F(TransportOnEchoBoard, ABoardHeldElsewhereKeepsServingAfterItsPortIsUnregistered) {
  // This shared reference is what sets the test apart from the two above: unregistering removes
  // the name, but the board lives on and the open connection keeps exchanging packets.
  const auto board = registry.add("held_port");
  ASSERT_TRUE(transport.connect("held_port"));
  unregister_mock_device("held_port");
  EXPECT_TRUE(board->is_running());
  EXPECT_EQ(exchange(transport, bytes({2, 2})), bytes({2, 2}));
  transport.disconnect(true);  // finds no entry to free: changes nothing
  EXPECT_FALSE(is_mock_port("held_port"));
}

}  // namespace
}  // namespace vela
