// The simulated board around an echo firmware: plugging before and after the start, bytes and
// payloads on USB and UART kept apart, framed payloads sent to the firmware, the errors of
// every operation, and simulated resets that keep the links plugged.
#include "mock/vela/comm_sim_controller.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "test_support/bytes.h"
#include "test_support/echo_board.h"
#include "test_support/framing.h"
#include "test_support/thrown_message.h"

namespace {

using namespace std::chrono_literals;
using vela_test::bytes;
using vela_test::framed;
using vela_test::EchoBoard;
using vela_test::thrown_message;
constexpr auto USB = ConnectionType_wrapper_t::USB;
constexpr auto UART = ConnectionType_wrapper_t::UART;
constexpr auto CAN = ConnectionType_wrapper_t::CAN;
const auto INVALID = static_cast<ConnectionType_wrapper_t::EnumType>(7);

std::vector<std::byte> pop_all(vela::CommSimController& board, ConnectionType_wrapper_t::EnumType link) {
  std::array<std::byte, 600> buffer{};
  std::span<std::byte> span(buffer);
  EXPECT_TRUE(board.pop_bytes(link, span));
  return {span.begin(), span.end()};
}

// A board started with USB plugged, paused with its firmware up.
class CommSimControllerTest : public testing::Test {
 protected:
  void SetUp() override {
    board.run_until_init_done();
    board.plug_usb();
  }

  EchoBoard board{"echo"};
};

TEST(CommSimControllerBeforeStart, EveryPlugNeedsTheSimulationThreadAndNoLinkIsPlugged) {
  EchoBoard board;
  for (const auto type : {USB, UART}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(thrown_message([&] { board.plug(type); }), "sim init not done");
    EXPECT_EQ(thrown_message([&] { board.unplug(type); }), "sim init not done");
    EXPECT_FALSE(board.is_plugged(type));
    EXPECT_FALSE(board.receive_bytes(type, bytes({1})));
    std::size_t count = 99;
    EXPECT_FALSE(board.available_bytes(type, count));
    EXPECT_EQ(count, 99u) << "left untouched";
  }
  EXPECT_EQ(thrown_message([&] { board.plug(INVALID); }), "unsupported");
  EXPECT_EQ(thrown_message([&] { board.unplug(INVALID); }), "unsupported");
  EXPECT_FALSE(board.is_plugged(INVALID));
  EXPECT_EQ(thrown_message([&] { board.send_to_vela_USB(bytes({1}), false); }), "board not plugged-in");
  EXPECT_EQ(board.num_received_usb_payloads(), 1u) << "recorded before it failed";
}

TEST_F(CommSimControllerTest, AnEchoedPayloadComesBackOnTheUsbLinkOnly) {
  board.send_to_vela_USB(bytes({7, 1, 2}), true);
  board.run(2ms);
  EXPECT_EQ(board.num_received_usb_payloads(), 1u);
  EXPECT_EQ(board.pop_received_usb_payloads(), bytes({7, 1, 2}));
  ASSERT_EQ(board.num_sent_usb_payloads(), 1u);
  EXPECT_EQ(board.pop_sent_usb_payloads(), bytes({7, 1, 2}));
  EXPECT_EQ(board.received_from_host(USB), framed(bytes({7, 1, 2})));

  std::size_t count = 0;
  ASSERT_TRUE(board.available_bytes(USB, count));
  EXPECT_EQ(count, framed(bytes({7, 1, 2})).size());
  EXPECT_EQ(pop_all(board, USB), framed(bytes({7, 1, 2})));
  EXPECT_EQ(board.num_sent_uart_payloads(), 0u);
  EXPECT_FALSE(board.available_bytes(UART, count)) << "UART is not plugged";
}

// A board behind a mock port is read through its output pipe, and nobody pops its queues: over
// a long run they keep only the latest payloads.
TEST_F(CommSimControllerTest, PayloadQueuesKeepTheLatestPayloadsOnly) {
  constexpr std::size_t capacity = vela::CommSimController::kPayloadQueueCapacity;
  const auto payload = [](std::size_t i) { return bytes({static_cast<int>(i % 256), static_cast<int>(i / 256)}); };
  for (std::size_t i = 0; i < capacity + 5; ++i) {
    board.send_to_vela_USB(payload(i), false);
    if (i % 64 == 63) {
      board.run(1ms);
      std::array<std::byte, 600> drained{};
      for (std::span<std::byte> span(drained); board.pop_bytes(USB, span) && !span.empty(); span = drained) {
      }
    }
  }
  board.run(2ms);
  ASSERT_EQ(board.num_received_usb_payloads(), capacity);
  EXPECT_EQ(board.pop_received_usb_payloads(), payload(5));
  ASSERT_EQ(board.num_sent_usb_payloads(), capacity);
  EXPECT_EQ(board.pop_sent_usb_payloads(), payload(5));
}

TEST_F(CommSimControllerTest, TheUartLinkHasItsOwnOutputAndPayloads) {
  board.plug_uart();
  ASSERT_TRUE(board.receive_bytes(UART, framed(bytes({9, 8}))));
  board.run(2ms);
  EXPECT_EQ(board.received_from_host(UART), framed(bytes({9, 8})));
  ASSERT_EQ(board.num_sent_uart_payloads(), 1u);
  EXPECT_EQ(board.pop_sent_uart_payloads(), bytes({9, 8}));
  EXPECT_EQ(pop_all(board, UART), framed(bytes({9, 8})));
  EXPECT_EQ(board.num_sent_usb_payloads(), 0u);
  EXPECT_EQ(pop_all(board, USB), bytes({}));
}

TEST_F(CommSimControllerTest, PoppingShrinksTheSpanToTheBytesMoved) {
  board.send_to_host(USB, bytes({1, 2, 3}));
  std::array<std::byte, 2> small{};
  std::span<std::byte> span(small);
  ASSERT_TRUE(board.pop_bytes(USB, span));
  EXPECT_EQ(std::vector<std::byte>(span.begin(), span.end()), bytes({1, 2}));
  std::array<std::byte, 8> large{};
  span = large;
  ASSERT_TRUE(board.pop_bytes(USB, span));
  EXPECT_EQ(std::vector<std::byte>(span.begin(), span.end()), bytes({3}));
  span = large;
  ASSERT_TRUE(board.pop_bytes(USB, span));
  EXPECT_TRUE(span.empty());

  board.unplug_usb();
  span = large;
  EXPECT_FALSE(board.pop_bytes(USB, span));
  EXPECT_EQ(span.size(), large.size()) << "left untouched";
  EXPECT_FALSE(board.receive_bytes(USB, bytes({1}))) << "an unplugged link stores nothing";
}

TEST_F(CommSimControllerTest, SendingToTheUartPayloadsUsesTheUsbLinkWhileItIsPlugged) {
  board.plug_uart();
  board.send_to_vela_UART(bytes({5}), true);
  EXPECT_EQ(board.pop_received_uart_payloads(), bytes({5}));
  EXPECT_EQ(board.received_from_host(USB), framed(bytes({5})));
  EXPECT_TRUE(board.received_from_host(UART).empty());

  board.unplug_usb();
  board.send_to_vela_UART(bytes({6}), true);
  EXPECT_EQ(board.received_from_host(UART), framed(bytes({6})));
  board.unplug_uart();
  EXPECT_EQ(thrown_message([&] { board.send_to_vela_UART(bytes({7}), false); }), "board not plugged-in");
}

TEST_F(CommSimControllerTest, AnEmptyPayloadIsRecordedButNotSent) {
  board.send_to_vela_USB({}, true);
  EXPECT_EQ(board.num_received_usb_payloads(), 1u);
  EXPECT_TRUE(board.received_from_host(USB).empty());
  board.clear_received_usb_payloads();
  EXPECT_EQ(board.num_received_usb_payloads(), 0u);
}

TEST_F(CommSimControllerTest, EmptyPayloadQueuesRaiseWithTheLocationAlone) {
  for (const auto& pop : {&vela::CommSimController::pop_sent_usb_payloads, &vela::CommSimController::pop_sent_uart_payloads,
                          &vela::CommSimController::pop_received_usb_payloads,
                          &vela::CommSimController::pop_received_uart_payloads}) {
    EXPECT_EQ(thrown_message([&] { (board.*pop)(); }), "");
  }
}

TEST_F(CommSimControllerTest, BytesForAPluggedCanLinkAreRefusedAndAnUnpluggedOneStoresNothing) {
  EXPECT_FALSE(board.is_plugged(CAN));
  EXPECT_FALSE(board.receive_bytes(CAN, bytes({1})));
  EXPECT_FALSE(board.receive_bytes(INVALID, bytes({1})));
}

TEST_F(CommSimControllerTest, PlugAndUnplugAreLoggedWhenVerbose) {
  board.set_verbose(1);
  testing::internal::CaptureStdout();
  board.plug_uart();
  board.unplug_uart();
  const std::string out = testing::internal::GetCapturedStdout();
  board.set_verbose(0);
  EXPECT_NE(out.find("[echo] vela::CommSimController::plug_uart\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[echo] vela::CommSimController::unplug_uart\n"), std::string::npos) << out;
}

TEST_F(CommSimControllerTest, AResetIsAnnouncedCountedAndKeepsTheLinksPlugged) {
  board.plug_uart();
  testing::internal::CaptureStdout();
  board.request_reset();
  board.wait_num_reboots(1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("------- echo is rebooting -------\n"), std::string::npos) << out;
  EXPECT_EQ(board.num_reboots(), 1u);
  EXPECT_TRUE(board.is_usb_plugged());
  EXPECT_TRUE(board.is_uart_plugged());

  // The restarted firmware answers on the re-plugged link.
  board.send_to_vela_USB(bytes({3, 4}), true);
  board.run(2ms);
  EXPECT_EQ(board.pop_sent_usb_payloads(), bytes({3, 4}));
}

TEST_F(CommSimControllerTest, AnUnpluggedLinkStaysUnpluggedAfterAReset) {
  board.unplug_usb();
  board.request_reset();
  board.wait_num_reboots(1);
  EXPECT_FALSE(board.is_usb_plugged());
  board.plug_usb();
  board.send_to_vela_USB(bytes({1}), true);
  board.run(2ms);
  EXPECT_EQ(board.pop_sent_usb_payloads(), bytes({1}));
}

// An echo board that holds its simulation thread between the end of the reset firmware and the
// restart, until the test lets it go on.
class BoardHeldInItsRestart : public EchoBoard {
 public:
  using EchoBoard::EchoBoard;
  // The simulation thread ends before the members it waits on go.
  ~BoardHeldInItsRestart() override {
    let_go_on();
    try {
      stop();
    } catch (...) {  // the test has seen the error already
    }
  }
  void sim_thread_local_deinit_hook() override {
    EchoBoard::sim_thread_local_deinit_hook();
    if (num_reboots() > 0 && !held_once.exchange(true)) {
      in_restart.set_value();
      if (go_on.wait_for(vela::testing::kHangLimit) != std::future_status::ready) {
        ADD_FAILURE() << "the restart was never let go on";
      }
    }
  }
  void let_go_on() {
    if (!std::exchange(let_go, true)) go_on_promise.set_value();
  }

  std::promise<void> in_restart;

 private:
  std::promise<void> go_on_promise;
  std::shared_future<void> go_on = go_on_promise.get_future().share();
  std::atomic<bool> held_once{false};
  bool let_go = false;  // the test's thread
};

// A host that looks at the links while the device restarts finds them plugged, as their cables
// are: seen unplugged, the host would give the link up. What it sends meanwhile is lost, as
// with a processor in reset; the restarted firmware answers what comes after.
TEST(CommSimControllerRestart, TheSerialLinksStayPluggedWhileTheDeviceRestarts) {
  BoardHeldInItsRestart board("held");
  board.run_until_init_done();
  board.plug_usb();
  board.plug_uart();
  std::future<void> entered = board.in_restart.get_future();
  board.request_reset();
  auto restarted = std::async(std::launch::async, [&] { board.wait_num_reboots(1); });
  vela::testing::finished(entered, "the device to reach its restart");
  for (const auto type : {USB, UART}) {
    SCOPED_TRACE(type);
    EXPECT_TRUE(board.is_plugged(type));
    std::size_t count = 99;
    EXPECT_TRUE(board.available_bytes(type, count));
    EXPECT_TRUE(board.receive_bytes(type, framed(bytes({9}))));
  }
  board.let_go_on();
  vela::testing::finished(restarted, "the restart");
  EXPECT_TRUE(board.is_usb_plugged());
  EXPECT_TRUE(board.is_uart_plugged());
  board.send_to_vela_USB(bytes({3, 4}), true);
  board.run(2ms);
  EXPECT_EQ(board.pop_sent_usb_payloads(), bytes({3, 4})) << "only the packet sent after the restart comes back";
  EXPECT_EQ(board.num_sent_usb_payloads(), 0u);
}

// A device stopped while it restarts is not restarted: its links read unplugged from then on.
TEST(CommSimControllerRestart, ABoardStoppedWhileItRestartsIsUnplugged) {
  BoardHeldInItsRestart board("held");
  board.run_until_init_done();
  board.plug_usb();
  std::future<void> entered = board.in_restart.get_future();
  board.request_reset();
  board.resume(true);
  vela::testing::finished(entered, "the device to reach its restart");
  board.request_early_stop();
  EXPECT_FALSE(board.is_usb_plugged());
  EXPECT_FALSE(board.receive_bytes(USB, bytes({1})));
  board.let_go_on();
}

// A cable pulled or put in while the device restarts is out or in from then on, as the links
// read plugged meanwhile: a caller that unplugs what it finds plugged (a gateway letting its
// controllers go) must not fail there.
TEST(CommSimControllerRestart, ALinkPluggedOrUnpluggedWhileTheDeviceRestartsStaysSo) {
  BoardHeldInItsRestart board("held");
  board.run_until_init_done();
  board.plug_usb();
  std::future<void> entered = board.in_restart.get_future();
  board.request_reset();
  auto restarted = std::async(std::launch::async, [&] { board.wait_num_reboots(1); });
  vela::testing::finished(entered, "the device to reach its restart");
  EXPECT_TRUE(board.is_plugged(USB));
  EXPECT_NO_THROW(board.unplug(USB));
  EXPECT_NO_THROW(board.plug(UART));
  EXPECT_FALSE(board.is_plugged(USB));
  EXPECT_TRUE(board.is_plugged(UART));
  EXPECT_FALSE(board.receive_bytes(USB, framed(bytes({9}))));
  board.let_go_on();
  vela::testing::finished(restarted, "the restart");
  EXPECT_FALSE(board.is_usb_plugged());
  ASSERT_TRUE(board.is_uart_plugged());
  board.send_to_vela_UART(bytes({5, 6}), true);
  board.run(2ms);
  EXPECT_EQ(board.pop_sent_uart_payloads(), bytes({5, 6})) << "the restarted firmware answers on the link put in";
  // Afterwards plugging acts on the running firmware again.
  board.plug_usb();
  board.send_to_vela_USB(bytes({3}), true);
  board.run(2ms);
  EXPECT_EQ(board.pop_sent_usb_payloads(), bytes({3}));
}

TEST_F(CommSimControllerTest, WaitingForResetsNeedsNoOtherPauseCondition) {
  board.set_run_steps(100);
  EXPECT_EQ(thrown_message([&] { board.wait_num_reboots(1); }), "there already is a pause condition");
  board.clear_pause_conditions();
}

TEST(CommSimControllerErrors, OnlyASimulatedResetIsAbsorbed) {
  EchoBoard board;
  EXPECT_FALSE(board.filter_out_error(nullptr));
  EXPECT_FALSE(board.filter_out_error(std::make_exception_ptr(std::runtime_error("boom"))));
  EXPECT_EQ(board.num_reboots(), 0u);
}

TEST(CommSimControllerMockPort, InitMockSimPlugsTheLinkAndLetsTheSimulationRun) {
  EchoBoard board("mock");
  const auto link = UART;
  board.init_mock_sim(true, &link);
  EXPECT_TRUE(board.is_uart_plugged());
  EXPECT_FALSE(board.is_usb_plugged());
  EXPECT_TRUE(board.is_tracking_real_time());
  EXPECT_FALSE(board.is_paused());
}

}  // namespace
