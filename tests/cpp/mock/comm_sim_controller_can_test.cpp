// The simulated board on CAN: echo boards whose firmware runs a CAN adapter share one bus,
// exchange packets firmware to firmware and with the boards' own endpoints, stay on the bus
// across resets, and report their link counters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mock/vela/can_bus.h"
#include "mock/vela/comm_sim_controller.h"
#include "test_support/bytes.h"
#include "test_support/echo_board.h"
#include "test_support/thrown_message.h"
#include "vela_comm/crc16.h"

namespace {

using namespace std::chrono_literals;
using vela_test::bytes;
using vela_test::EchoBoard;
using vela_test::thrown_message;
using packets_t = std::vector<std::vector<std::byte>>;

// The endpoint sends from the board's simulation thread, where the firmware's adapters send too.
void send_from_endpoint(EchoBoard& board, std::uint8_t destination, const std::vector<std::byte>& packet) {
  // The lambda borrows the packet and the destination by reference, so the task has to be done
  // before this function returns.
  board.run_custom_task(
      "endpoint", [&] { board.get_can_endpoint().send_buffer(destination, packet); }, true, true);
}

TEST(CommSimControllerCanBeforeStart, PluggingNeedsTheSimulationThreadAndTheBusIsSetOnce) {
  // Neither board has been run yet, so there is no initialised simulation thread to plug on.
  EchoBoard board("first");
  EchoBoard other("second");
  EXPECT_EQ(thrown_message([&] { board.plug_can(); }), "sim init not done");
  EXPECT_EQ(thrown_message([&] { board.unplug_can(); }), "sim init not done");
  EXPECT_FALSE(board.is_can_plugged());
  EXPECT_EQ(board.get_can_bus(), nullptr);

  // The text names second, the board asked for its bus, not the one being set.
  EXPECT_EQ(thrown_message([&] { board.set_can_bus_from(other); }), "can bus not set on second");
  board.set_can_bus(nullptr);
  ASSERT_NE(board.get_can_bus(), nullptr) << "an empty bus argument makes a new bus";
  const auto bus = board.get_can_bus();
  EXPECT_EQ(thrown_message([&] { board.set_can_bus(bus); }), "can bus already set") << "the same bus too";
  other.set_can_bus_from(board);
  EXPECT_EQ(other.get_can_bus(), bus);
  EXPECT_EQ(thrown_message([&] { other.set_can_bus_from(board); }), "can bus already set");
}

TEST(CommSimControllerCanBeforeStart, TheEndpointDropsItsFramesWithALineWhileNoBusIsPlugged) {
  EchoBoard board;
  testing::internal::CaptureStdout();
  // A valid frame is dropped with a printed line and no error, while the nine bytes below throw
  // even without a bus: the limit of 8 is checked regardless of plugging.
  board.get_can_endpoint().send_one_frame(3, CANPacketId_wrapper_t::SINGLE_FRAME, bytes({1, 2}).data(), 2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "vela::SimCANAdapter::send_one_frame CAN is not plugged\n");
  const auto nine = bytes({1, 2, 3, 4, 5, 6, 7, 8, 9});
  EXPECT_EQ(thrown_message([&] {
              board.get_can_endpoint().send_one_frame(3, CANPacketId_wrapper_t::SINGLE_FRAME, nine.data(), 9);
            }),
            "max CAN payload exceeded: 9");
}

// Two boards, firmware nodes 2 and 3, paused with their firmware up, on one bus.
class CommSimControllerCanTest : public testing::Test {
 protected:
  // The order matters: plugging throws until the board's simulation is up, and second can take
  // over the bus only after plugging has made one for first.
  void SetUp() override {
    first.run_until_init_done();
    second.run_until_init_done();
    first.plug_can();  // makes the bus
    second.set_can_bus_from(first);
    second.plug_can();
  }

  // Dereferences without a check, so it may be used only once SetUp has plugged first.
  comm::can::CANBus& bus() { return *first.get_can_bus(); }

  EchoBoard first{"first", true, true, 2};
  EchoBoard second{"second", true, true, 3};
};

TEST_F(CommSimControllerCanTest, TheFirmwaresExchangePacketsOverTheSharedBus) {
  EXPECT_TRUE(first.is_can_plugged());
  EXPECT_TRUE(first.is_plugged(ConnectionType_wrapper_t::CAN));
  // One node for each plugged board; the boards' own endpoints are not counted.
  EXPECT_EQ(bus().num_connected_nodes(), 2u);
  EXPECT_EQ(thrown_message([&] { first.receive_bytes(ConnectionType_wrapper_t::CAN, bytes({1})); }),
            "wrong connection type: CAN");

  const auto long_packet = bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});  // several frames
  first.send_over_can(3, long_packet);
  second.run(2ms);
  EXPECT_EQ(second.received_over_can(), packets_t{long_packet});
  EXPECT_TRUE(first.received_over_can().empty()) << "not for the sender";
  EXPECT_NO_THROW(first.validate_comm_stats());
  EXPECT_NO_THROW(second.validate_comm_stats());
}

TEST_F(CommSimControllerCanTest, TheEndpointCollectsTheRepliesForNodeOneFromTheHistory) {
  // Starts from an empty history, so process_can sees just the frames of this exchange.
  bus().clear_history(0);
  const auto request = bytes({9, 8, 7, 6, 5, 4, 3, 2, 1, 0});
  send_from_endpoint(first, 3, request);
  second.run(2ms);  // the second firmware answers node 1
  EXPECT_EQ(second.received_over_can(), packets_t{request});

  // Reads the history, skips the request frames addressed to node 3, joins the reply frames for
  // node 1 into one packet and leaves the history empty.
  first.process_can();
  EXPECT_EQ(first.received_can_packets(), packets_t{request}) << "the answer; the request was for node 3";
  EXPECT_TRUE(bus().get_bus_history().empty());
  first.process_can();
  EXPECT_EQ(first.received_can_packets().size(), 1u) << "each frame is read once";
}

TEST_F(CommSimControllerCanTest, AnUnpluggedBoardLeavesTheBusAndItsHistoryAlone) {
  first.unplug_can();
  EXPECT_FALSE(first.is_can_plugged());
  EXPECT_EQ(bus().num_connected_nodes(), 1u);
  EXPECT_NE(first.get_can_bus(), nullptr) << "the board keeps its bus";
  EXPECT_NO_THROW(first.unplug_can()) << "unplugging again only clears the variable";

  second.send_over_can(2, bytes({5}));
  // Taken while first is off the bus. It must be above 0, or the unchanged size after process_can
  // would prove nothing.
  const std::size_t history = bus().get_bus_history().size();
  ASSERT_GT(history, 0u);
  first.process_can();
  EXPECT_EQ(bus().get_bus_history().size(), history);
  first.run(2ms);
  EXPECT_TRUE(first.received_over_can().empty());

  first.plug_can();
  EXPECT_EQ(bus().num_connected_nodes(), 2u);
  second.send_over_can(2, bytes({6}));
  first.run(2ms);
  // Just the packet sent after replugging: the one sent while the board was off the bus is not
  // delivered late.
  EXPECT_EQ(first.received_over_can(), packets_t{bytes({6})});
}

TEST_F(CommSimControllerCanTest, AResetTakesTheOldAdapterOffAndPlugsTheNewOneIn) {
  const CANAdapter* const before = &first.firmware_can_adapter();
  first.request_reset();
  first.wait_num_reboots(1);
  EXPECT_TRUE(first.is_can_plugged());
  EXPECT_FALSE(bus().is_connected(*before));
  EXPECT_TRUE(bus().is_connected(first.firmware_can_adapter()));
  // Still 2: the old adapter left and the new one joined, so resets do not pile up nodes.
  EXPECT_EQ(bus().num_connected_nodes(), 2u);

  second.send_over_can(2, bytes({4, 2}));
  first.run(2ms);
  EXPECT_EQ(first.received_over_can(), packets_t{bytes({4, 2})});
}

TEST_F(CommSimControllerCanTest, DroppedFramesOfTheFirmwaresAdapterFailTheCheck) {
  // More single frames than the receiving ring holds, with nobody draining it.
  second.run_custom_task(
      "stop can::process", [this] { second.firmware_can_adapter().deinit_threads(); }, true, true);
  // Each packet fits one frame, and with 200 below 256 each carries a different byte.
  for (int i = 0; i < 200; ++i) send_from_endpoint(first, 3, bytes({static_cast<int>(i % 256)}));
  second.run(30ms);  // the bus carries them in 22 ms
  const std::uint64_t dropped = second.firmware_can_adapter().rx_frame_drop_count();
  // The expected text is built from the count read above, so the test does not depend on the
  // ring's size; this assertion rules out a run in which nothing was lost.
  ASSERT_GT(dropped, 0u);
  EXPECT_EQ(thrown_message([&] { second.validate_comm_stats(); }), std::to_string(dropped) + " CAN dropped frames");
  EXPECT_NO_THROW(first.validate_comm_stats()) << "the check reads the firmware's adapter, not the endpoint";
}

TEST(CommSimControllerCanCheck, PacketsTheFirmwaresAdapterRefusesFailTheCheck) {
  // Seven packet bytes in one old-style piece, then an end frame that either spoils their CRC
  // or claims an eighth byte.
  const auto piece = bytes({0, 9, 8, 7, 6, 5, 4, 3});
  // The CRC covers the seven packet bytes 9 to 3 and leaves out the leading 0 of the piece.
  const std::uint16_t crc = vela::crc16(piece.data() + 1, piece.size() - 1);
  struct Case {
    const char* name;
    std::vector<std::byte> end;
    std::string error;
  };
  // Both end frames carry the length in their third and fourth bytes. The first says 7, which is
  // right, and flips the lowest CRC bit; the second keeps the right CRC but says 8, one more than
  // the piece brought.
  const Case cases[] = {
      {"spoilt CRC", bytes({1, 9, 0, 7, crc >> 8, (crc & 0xFF) ^ 1}), "1 CAN invalid CRCs"},
      {"length past the pieces", bytes({1, 9, 0, 8, crc >> 8, crc & 0xFF}), "1 CAN multi-frame drops"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New boards for each case, since the counters would otherwise carry over and the expected
    // count is 1 both times.
    EchoBoard sender{"sender", true, true, 4};
    EchoBoard receiver{"receiver", true, true, 5};
    sender.run_until_init_done();
    receiver.run_until_init_done();
    sender.plug_can();
    receiver.set_can_bus_from(sender);
    receiver.plug_can();
    sender.run_custom_task(
        "endpoint",
        [&] {
          vela::SimCANAdapter& endpoint = sender.get_can_endpoint();
          endpoint.send_one_frame(5, CANPacketId_wrapper_t::MULTI_FRAME_PACKET, piece.data(), 8);
          endpoint.send_one_frame(5, CANPacketId_wrapper_t::MULTI_FRAME_PACKET_END, c.end.data(), 6);
        },
        true, true);
    receiver.run(2ms);
    EXPECT_TRUE(receiver.received_over_can().empty());
    EXPECT_EQ(thrown_message([&] { receiver.validate_comm_stats(); }), c.error);
    // The counters belong to the receiving firmware; the sender's check passes although its own
    // endpoint sent the bad frames.
    EXPECT_NO_THROW(sender.validate_comm_stats());
  }
}

TEST_F(CommSimControllerCanTest, PluggingIsLoggedWhenVerbose) {
  first.set_verbose(1);
  testing::internal::CaptureStdout();
  first.unplug_can();
  first.plug_can();
  const std::string out = testing::internal::GetCapturedStdout();
  first.set_verbose(0);
  EXPECT_NE(out.find("[first] vela::CommSimController::unplug_can\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[first] vela::CommSimController::plug_can\n"), std::string::npos) << out;
}

// ---- Link counters --------------------------------------------------------------------------

class CommSimControllerCountersTest : public testing::Test {
 protected:
  void SetUp() override {
    board.run_until_init_done();
    board.plug_usb();
    board.plug_uart();
  }

  std::string status() {
    testing::internal::CaptureStdout();
    board.print_comm_status();
    return testing::internal::GetCapturedStdout();
  }

  EchoBoard board{"counted"};
};

TEST_F(CommSimControllerCountersTest, TheStatusShowsTheSixCountersOfBothSerialDecoders) {
  // One packet goes in on USB and its echo comes out, which makes one received and one sent.
  board.send_to_vela_USB(bytes({1, 2, 3}), true);
  board.run(2ms);
  // These bytes on the UART raise the invalid count, while the count of received packets stays at
  // 1.
  board.send_to_host(ConnectionType_wrapper_t::UART, bytes({0x10, 0x02, 0x00, 0x00, 0x00, 0x00, 0x03}));
  board.run(2ms);
  const std::string out = status();
  std::vector<std::string> lines;
  // Cuts the text at each newline; a last line without one would be left out, so the count of six
  // also requires the final newline.
  for (std::size_t begin = 0, end; (end = out.find('\n', begin)) != std::string::npos; begin = end + 1) {
    lines.push_back(out.substr(begin, end - begin));
  }
  ASSERT_EQ(lines.size(), 6u) << out;
  EXPECT_EQ(lines[0], "# rx packets        : 1");
  EXPECT_EQ(lines[1], "# tx packets        : 1");
  EXPECT_EQ(lines[2], "# resets on timeout : 0");
  // The exact value is left open and just has to be non-zero. The blank in the compared ending
  // matters: a count of 10 ends in 0 but not in a blank and 0, so it passes.
  EXPECT_TRUE(lines[3].starts_with("# invalid count     : ") && !lines[3].ends_with(" 0")) << lines[3];
  EXPECT_EQ(lines[4], "# out of space      : 0");
  EXPECT_TRUE(lines[5].starts_with("rx max write pos    : ") && !lines[5].ends_with(" 0")) << lines[5];
}

TEST_F(CommSimControllerCountersTest, TheCheckPassesOnCleanLinksAndNamesTheFirstErrorCounter) {
  EXPECT_NO_THROW(board.validate_comm_stats());
  board.send_to_vela_USB(bytes({1}), true);
  board.run(2ms);
  EXPECT_NO_THROW(board.validate_comm_stats());
  // A byte where no packet starts, before a packet.
  board.send_to_host(ConnectionType_wrapper_t::UART, bytes({0x10, 0x02, 0x00, 0x00, 0x00, 0x00, 0x03}));
  // No run lies between the bytes and the check: the error counts as soon as they are sent.
  EXPECT_EQ(thrown_message([&] { board.validate_comm_stats(); }), "invalid_count");
}

}  // namespace
