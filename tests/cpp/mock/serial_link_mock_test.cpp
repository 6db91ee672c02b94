// The serial links of the simulated board: the UART's per-byte receive interrupts and its
// restarts, the USB port's blocking read, and sending into the plugged pipe's handler.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <span>
#include <vector>

#include "mock/ChibiOS/ch.h"
#include "mock/thread_sim.h"
#include "mock/vela/mock_connection.h"
#include "mock/vela_mc/device_links.h"
#include "mock/vela_mc/serial_links.h"
#include "firmware_link_runner.h"
#include "simulated_thread_runner.h"
#include "test_support/bytes.h"
#include "vela_mc/thread_bases.h"
#include "vela_mc/usb_serial.h"

namespace {

using namespace std::chrono_literals;
using mock_test::simNow;
using std::chrono::microseconds;
using vela::mock::MockConnection;
using vela_test::bytes;

// The host side of a pipe: what the firmware sent.
struct HostSide : vela::DataHandler {
  void process_byte(std::byte b) override { received.push_back(b); }
  void send_impl(const std::byte*, std::size_t) override {}
  std::vector<std::byte> received;
};

// The firmware's UART link: stores each byte with the context it arrived in.
struct UartLink {
  void put_byte(std::byte b) {
    received.push_back(b);
    in_interrupt.push_back(mock::is_in_interrupt_context);
  }
  std::vector<std::byte> received;
  std::vector<bool> in_interrupt;
};

class SerialLinkMock : public testing::Test {
 protected:
  // Runs firmware on a simulation thread; the links are unplugged again afterwards.
  void run(const std::function<void()>& firmware) { mock_test::run_firmware_on_links(runner, firmware); }

  HostSide host;
  MockConnection pipe{host};
  UartLink link;
  mock_test::SimulatedThreadRunner runner;
};

// ---- UART -------------------------------------------------------------------------------------

TEST_F(SerialLinkMock, UartDeliversEachByteInOrderAsOneReceiveInterrupt) {
  run([&] {
    vela::mock::uart_connection = &pipe;
    pipe.add_data(bytes({1, 2}));  // queued before the start
    EXPECT_TRUE(vela::mock::start_uart(link));
    chThdSleepMicroseconds(10);
    pipe.add_data(bytes({3, 4, 5}));
    chThdSleepMicroseconds(10);
  });
  EXPECT_EQ(link.received, bytes({1, 2, 3, 4, 5}));
  EXPECT_EQ(link.in_interrupt, std::vector<bool>(5, true));
}

TEST_F(SerialLinkMock, StoppedUartEndsAtItsNextWakeUpAndTakesNoMoreBytes) {
  run([&] {
    vela::mock::uart_connection = &pipe;
    vela::mock::start_uart(link);
    pipe.add_data(bytes({1}));
    chThdSleepMicroseconds(10);
    vela::mock::stop_uart();
    pipe.add_data(bytes({2}));  // wakes the task, which ends
    chThdSleepMicroseconds(10);
    pipe.add_data(bytes({3}));
    chThdSleepMicroseconds(10);
  });
  EXPECT_EQ(link.received, bytes({1}));
  EXPECT_EQ(pipe.pop_data(), std::byte{2});  // both stay queued
  EXPECT_EQ(pipe.pop_data(), std::byte{3});
}

TEST_F(SerialLinkMock, RestartedUartDeliversEveryLaterByteOnce) {
  UartLink restarted;
  run([&] {
    vela::mock::uart_connection = &pipe;
    vela::mock::start_uart(link);
    pipe.add_data(bytes({1}));
    chThdSleepMicroseconds(10);
    vela::mock::stop_uart();  // a baud-rate change: stop, then start at the new rate
    vela::mock::start_uart(restarted);
    for (int b = 2; b <= 5; ++b) {
      pipe.add_data(bytes({b}));
      chThdSleepMicroseconds(10);
    }
  });
  EXPECT_EQ(link.received, bytes({1}));
  EXPECT_EQ(restarted.received, bytes({2, 3, 4, 5}));
}

TEST_F(SerialLinkMock, UartStartedWhileUnpluggedWaitsForTheNextStart) {
  run([&] {
    vela::mock::start_uart(link);
    chThdSleepMicroseconds(10);
    vela::mock::uart_connection = &pipe;  // plugged later
    pipe.add_data(bytes({1, 2}));
    chThdSleepMicroseconds(10);
    EXPECT_TRUE(link.received.empty());
    vela::mock::start_uart(link);
    chThdSleepMicroseconds(10);
  });
  EXPECT_EQ(link.received, bytes({1, 2}));
}

// The board announces its plug: a UART started unplugged then receives without a new start,
// and one whose receiver still runs, or that was stopped, gets no second one.
TEST_F(SerialLinkMock, AnnouncedPlugGivesAUartStartedUnpluggedItsReceiver) {
  UartLink stopped;
  run([&] {
    vela::mock::start_uart(link);
    chThdSleepMicroseconds(10);
    vela::mock::uart_connection = &pipe;
    vela::mock::on_uart_plugged();
    vela::mock::on_uart_plugged();  // the receiver runs: nothing more
    pipe.add_data(bytes({1, 2}));
    chThdSleepMicroseconds(10);
    vela::mock::stop_uart();
    pipe.add_data(bytes({3}));  // wakes the receiver, which ends
    chThdSleepMicroseconds(10);
    vela::mock::on_uart_plugged();  // stopped: nothing
    pipe.add_data(bytes({4}));
    chThdSleepMicroseconds(10);
  });
  EXPECT_EQ(link.received, bytes({1, 2}));
  EXPECT_EQ(pipe.pop_data(), std::byte{3});
  EXPECT_EQ(pipe.pop_data(), std::byte{4});
}

TEST_F(SerialLinkMock, SendingReachesThePluggedPipeOnlyAndNeverBlocks) {
  microseconds sent_at{-1};
  run([&] {
    const auto out = bytes({7, 8, 9});
    vela::mock::uart_send(out.data(), out.size());  // nothing plugged: dropped
    comm::usb::serial::send_buffer(out.data(), out.size());
    vela::mock::uart_connection = &pipe;
    vela::mock::uart_send(out.data(), 2);
    vela::mock::uart_connection = nullptr;
    vela::mock::usb_connection = &pipe;
    comm::usb::serial::send_buffer(out.data() + 2, 1);
    sent_at = simNow();
  });
  EXPECT_EQ(host.received, bytes({7, 8, 9}));
  EXPECT_EQ(sent_at, 0us);
}

// ---- USB --------------------------------------------------------------------------------------

TEST_F(SerialLinkMock, UnpluggedUsbReadYieldsOnceAndReadsNothing) {
  std::vector<int> reads;
  microseconds after{};
  run([&] {
    reads.push_back(comm::usb::serial::stream_get_blocking());
    after = simNow();
  });
  EXPECT_EQ(reads, std::vector<int>{-1});
  EXPECT_EQ(after, 1us);  // one interrupt interval; at least 1 us without an interrupt task
}

TEST_F(SerialLinkMock, UsbReadReturnsQueuedBytesInOrderWithoutWaiting) {
  std::vector<int> reads;
  microseconds after{-1};
  run([&] {
    vela::mock::usb_connection = &pipe;
    pipe.add_data(bytes({0, 0x7F, 0xFF}));
    for (int i = 0; i < 3; ++i) reads.push_back(comm::usb::serial::stream_get_blocking());
    after = simNow();
  });
  EXPECT_EQ(reads, (std::vector<int>{0, 0x7F, 0xFF}));
  EXPECT_EQ(after, 0us);
}

TEST_F(SerialLinkMock, UsbReadBlocksUntilABytesArrivesAndEndsWhenUnplugged) {
  std::vector<std::pair<int, microseconds>> reads;
  run([&] {
    vela::mock::usb_connection = &pipe;
    // The host side writes at 30 us; at 70 us it unplugs the link, and a byte that arrives
    // then wakes the reader without reaching it.
    mock::threads::ThreadSimulationContext::instance().schedule_task([&] {
      chThdSleepMicroseconds(30);
      pipe.add_data(bytes({0x42}));
      chThdSleepMicroseconds(40);
      vela::mock::usb_connection = nullptr;
      pipe.add_data(bytes({0x43}));
    });
    for (int i = 0; i < 2; ++i) {
      const int read = comm::usb::serial::stream_get_blocking();
      reads.emplace_back(read, simNow());
    }
  });
  EXPECT_EQ(reads, (std::vector<std::pair<int, microseconds>>{{0x42, 30us}, {-1, 70us}}));
}

struct UsbReader : HybridThread {
  UsbReader() : HybridThread("comm::usb", TIME_INFINITE) {}
  void run_inside_loop() override {}
};

TEST_F(SerialLinkMock, UsbInitWakesItsReaderWhenTheLinkIsPlugged) {
  UsbReader unplugged_reader, plugged_reader;
  std::vector<bool> active;
  run([&] {
    comm::usb::serial::init(&unplugged_reader);
    active.push_back(comm::usb::serial::is_active());
    comm::usb::serial::stop();
    active.push_back(comm::usb::serial::is_active());
    vela::mock::usb_connection = &pipe;
    comm::usb::serial::init(&plugged_reader);
    active.push_back(comm::usb::serial::is_active());
    EXPECT_EQ(comm::usb::serial::configured_cnt(), 1);
    EXPECT_EQ(comm::usb::serial::get_write_timeout_count(), 0);
    comm::usb::serial::stop();
  });
  EXPECT_EQ(active, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(unplugged_reader.period_ticks, TIME_INFINITE);
  EXPECT_EQ(plugged_reader.period_ticks, 0u);  // reads continuously from now on
}

}  // namespace
