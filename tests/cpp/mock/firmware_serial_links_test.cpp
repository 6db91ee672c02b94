// The firmware's UART and USB packet links over the simulated board's serial mocks: packets
// from the host's pipe are decoded on the links' threads and answered on the same link, the
// rings wrap, the UART's overflows and is counted, USB holds the host off while its ring is
// full, and the links stop and start again, also from their own threads.
//
// These tests live with the mocks because they run over the byte pipe.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "mock/ChibiOS/ch.h"
#include "mock/sim_log.h"
#include "mock/thread_sim.h"
#include "mock/vela/mock_connection.h"
#include "mock/vela_mc/device_links.h"
#include "firmware_link_runner.h"
#include "simulated_thread_runner.h"
#include "test_support/bytes.h"
#include "test_support/framing.h"
#include "vela_comm/packet_handler.h"
#include "vela_mc/console_printf.h"
#include "vela_mc/printer.h"
#include "vela_mc/registered_handlers.h"
#include "vela_mc/uart_adapter.h"
#include "vela_mc/usb_adapter.h"
#include "vela_mc/usb_serial.h"

namespace {

using mock::threads::ThreadSimulationContext;
using vela::mock::MockConnection;
using vela_test::bytes;
using vela_test::framed;
using vela_test::text_bytes;
using Packets = std::vector<std::vector<std::byte>>;
using namespace std::chrono_literals;

// The host side of a pipe: the bytes the firmware sent.
struct HostSide : vela::DataHandler {
  void process_byte(std::byte b) override { received.push_back(b); }
  void send_impl(const std::byte*, std::size_t) override {}
  std::vector<std::byte> received;
};

// Records each packet and answers it with [0xA0, its first byte] on the link it came from.
struct EchoProcessor : vela::PacketProcessor {
  void process_packet(std::span<const std::byte> packet, vela::PacketSender* reply_to) override {
    packets.emplace_back(packet.begin(), packet.end());
    senders.push_back(reply_to);
    if (on_packet) on_packet(packet);
    const std::byte reply[] = {std::byte{0xA0}, packet[0]};
    reply_to->send_packet(reply, sizeof reply);
  }
  Packets packets;
  std::vector<vela::PacketSender*> senders;
  std::function<void(std::span<const std::byte>)> on_packet;
};

std::vector<std::byte> payload_of(std::size_t size, int seed) {
  std::vector<std::byte> payload(size);
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::byte>(i * 31 + static_cast<std::size_t>(seed));
  return payload;
}

std::vector<std::byte> joined(std::initializer_list<std::vector<std::byte>> parts) {
  std::vector<std::byte> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

class FirmwareSerialLinks : public testing::Test {
 protected:
  // Runs firmware on a simulation thread; the links are unplugged again afterwards.
  void run(const std::function<void()>& firmware) { mock_test::run_firmware_on_links(runner, firmware); }

  static std::vector<std::string_view> thread_names() { return ThreadSimulationContext::instance().getThreadNames(); }

  // Plugs the pipe, starts the USB link, writes every payload framed into the pipe at once and
  // runs for `run_for` before stopping the link: the log written meanwhile at verbosity 1.
  std::string send_all_at_verbosity_1(USBAdapter& usb, const Packets& payloads, std::chrono::microseconds run_for) {
    std::atomic<std::int32_t> verbosity{1};
    std::vector<std::byte> bytes_in;
    for (const auto& payload : payloads) {
      const auto frame = framed(payload);
      bytes_in.insert(bytes_in.end(), frame.begin(), frame.end());
    }
    std::string log;
    run([&] {
      mock::log::verbosity_level_ptr = &verbosity;
      vela::mock::usb_connection = &pipe;
      usb.init();
      testing::internal::CaptureStdout();
      pipe.add_data(bytes_in);
      chThdSleepMicroseconds(run_for.count());
      log = testing::internal::GetCapturedStdout();
      usb.stop();
      mock::log::verbosity_level_ptr = nullptr;
    });
    return log;
  }

  HostSide host;
  MockConnection pipe{host};
  EchoProcessor processor;
  mock_test::SimulatedThreadRunner runner;
};

// ---- UART -------------------------------------------------------------------------------------

TEST_F(FirmwareSerialLinks, UartPacketIsDecodedAndAnsweredOnTheUart) {
  UARTAdapter uart(processor);
  std::vector<bool> active;
  run([&] {
    vela::mock::uart_connection = &pipe;
    active.push_back(uart.is_active());
    uart.init(115200);
    active.push_back(uart.is_active());
    EXPECT_EQ(comm::registered_handlers.uart.load(), &uart);
    EXPECT_TRUE(uart.process_done());
    pipe.add_data(framed(text_bytes("123456789")));
    chThdSleepMicroseconds(10);
    EXPECT_TRUE(uart.process_done());
    uart.stop();
    active.push_back(uart.is_active());
    EXPECT_EQ(comm::registered_handlers.uart.load(), nullptr);
  });
  // "123456789" has the CRC-16/XMODEM check value 0x31C3.
  EXPECT_EQ(framed(text_bytes("123456789")),
            bytes({0x02, 9, '1', '2', '3', '4', '5', '6', '7', '8', '9', 0x31, 0xC3, 0x03}));
  EXPECT_EQ(processor.packets, Packets{text_bytes("123456789")});
  EXPECT_EQ(processor.senders, std::vector<vela::PacketSender*>{&uart});
  EXPECT_EQ(host.received, framed(bytes({0xA0, '1'})));
  EXPECT_EQ(active, (std::vector<bool>{false, true, false}));
}

// The ring holds 1023 unprocessed bytes; the 1024th makes it look empty, and all 1024 are
// counted as dropped: a UART cannot hold the host off.
TEST_F(FirmwareSerialLinks, UartRingHolds1023BytesAndLosesAllWithOneMore) {
  struct ring_case_t {
    std::size_t second_payload;
    std::size_t decoded;
    std::uint64_t dropped;
  };
  // 500 payload bytes frame to 506, 511 to 517 (1023 in all), 512 to 518 (1024).
  for (const ring_case_t& c : {ring_case_t{511, 2, 0}, ring_case_t{512, 0, 1024}}) {
    SCOPED_TRACE(c.second_payload);
    EchoProcessor fresh;
    UARTAdapter uart(fresh);
    const auto bytes_in = joined({framed(payload_of(500, 1)), framed(payload_of(c.second_payload, 2))});
    run([&] {
      uart.init(115200);
      for (const std::byte b : bytes_in) uart.put_byte(b);  // before the thread runs
      chThdSleepMicroseconds(10);
      uart.stop();
    });
    EXPECT_EQ(fresh.packets.size(), c.decoded);
    EXPECT_EQ(uart.dropped_byte_count(), c.dropped);
  }
}

TEST_F(FirmwareSerialLinks, UartPacketAcrossTheRingEndIsDecodedWhole) {
  UARTAdapter uart(processor);
  const auto first = payload_of(500, 1), second = payload_of(490, 2), across = payload_of(60, 3);
  run([&] {
    uart.init(115200);
    // 506 + 496 = 1002 bytes, then a 65-byte frame from ring index 1002 to 1066 mod 1024.
    for (const auto& payload : {first, second, across}) {
      for (const std::byte b : framed(payload)) uart.put_byte(b);
      chThdSleepMicroseconds(10);
    }
    uart.stop();
  });
  EXPECT_EQ(processor.packets, (Packets{first, second, across}));
}

TEST_F(FirmwareSerialLinks, UartRestartedAtAnotherBaudRateDecodesFromAnEmptyBuffer) {
  UARTAdapter uart(processor);
  std::vector<std::string_view> names_after_restart;
  const auto packet = framed(text_bytes("after"));
  run([&] {
    vela::mock::uart_connection = &pipe;
    uart.init(115200);
    pipe.add_data(std::span(packet).first(4));  // a partial packet, dropped by the restart
    chThdSleepMicroseconds(10);
    uart.stop();
    EXPECT_TRUE(thread_names().empty());
    uart.init(9600);
    names_after_restart = thread_names();
    pipe.add_data(packet);
    chThdSleepMicroseconds(10);
    uart.stop();
  });
  EXPECT_EQ(names_after_restart, std::vector<std::string_view>{"uart::process"});
  EXPECT_EQ(processor.packets, Packets{text_bytes("after")});
}

// A baud-rate change requested over the UART stops and starts the link on "uart::process".
TEST_F(FirmwareSerialLinks, UartStoppedAndStartedFromItsOwnThreadKeepsDecoding) {
  UARTAdapter uart(processor);
  std::vector<std::size_t> threads;
  processor.on_packet = [&](std::span<const std::byte> packet) {
    if (packet[0] == std::byte{'B'}) {
      uart.stop();
      uart.init(9600);
    }
    if (packet[0] == std::byte{'S'}) uart.stop();
  };
  run([&] {
    vela::mock::uart_connection = &pipe;
    uart.init(115200);
    pipe.add_data(framed(text_bytes("Baud")));
    chThdSleepMicroseconds(10);
    threads.push_back(ThreadSimulationContext::instance().numRunningThreads());
    pipe.add_data(framed(text_bytes("next")));
    chThdSleepMicroseconds(10);
    pipe.add_data(framed(text_bytes("Stop")));
    chThdSleepMicroseconds(10);
    threads.push_back(ThreadSimulationContext::instance().numRunningThreads());
  });
  EXPECT_EQ(processor.packets, (Packets{text_bytes("Baud"), text_bytes("next"), text_bytes("Stop")}));
  // The UART's receive tasks are interrupt tasks, not RTOS threads: only "uart::process" counts.
  EXPECT_EQ(threads, (std::vector<std::size_t>{1, 0}));
}

TEST_F(FirmwareSerialLinks, DestroyedLinksLeaveNoRegistration) {
  run([&] {
    {
      UARTAdapter uart(processor);
      USBAdapter usb(processor);
      uart.init(115200);
      usb.init();
      EXPECT_EQ(comm::registered_handlers.uart.load(), &uart);
      EXPECT_EQ(comm::registered_handlers.usb.load(), &usb);
      usb.stop();
      EXPECT_EQ(comm::registered_handlers.usb.load(), &usb);  // stop keeps the USB entry
      uart.stop();
    }
    EXPECT_EQ(comm::registered_handlers.uart.load(), nullptr);
    EXPECT_EQ(comm::registered_handlers.usb.load(), nullptr);
  });
}

// ---- USB --------------------------------------------------------------------------------------

TEST_F(FirmwareSerialLinks, UsbPacketIsDecodedAndAnsweredOnUsb) {
  USBAdapter usb(processor);
  std::vector<std::string_view> names;
  run([&] {
    vela::mock::usb_connection = &pipe;
    usb.init();
    EXPECT_TRUE(usb.process_done());
    EXPECT_TRUE(comm::usb::serial::is_active());
    names = thread_names();
    pipe.add_data(framed(text_bytes("123456789")));
    chThdSleepMicroseconds(10);
    usb.stop();
    EXPECT_FALSE(comm::usb::serial::is_active());
  });
  EXPECT_EQ(names, (std::vector<std::string_view>{"usb::read", "usb::process"}));
  EXPECT_EQ(processor.packets, Packets{text_bytes("123456789")});
  EXPECT_EQ(processor.senders, std::vector<vela::PacketSender*>{&usb});
  EXPECT_EQ(host.received, framed(bytes({0xA0, '1'})));
}

// The host may queue more than the ring holds: the reader lets "usb::process" drain the ring
// between bytes, so nothing is lost and no overflow is reported.
TEST_F(FirmwareSerialLinks, UsbLosesNothingWhenMoreThanTheRingWaitsInThePipe) {
  USBAdapter usb(processor);
  const Packets payloads{payload_of(512, 1), payload_of(512, 2), payload_of(300, 3)};
  EXPECT_EQ(send_all_at_verbosity_1(usb, payloads, 10us), "");
  EXPECT_EQ(processor.packets, payloads);
}

// "usb::process" held busy by each packet (as the gateway is while it forwards a big packet
// over CAN) while the host sends more than the ring holds: the reader stops at 511 unprocessed
// bytes, the rest waits in the pipe as USB holds a host off, and every packet is handed on
// whole, without an overflow line.
TEST_F(FirmwareSerialLinks, UsbHoldsTheHostOffWhileItsProcessThreadIsBusy) {
  USBAdapter usb(processor);
  // 487 payload bytes frame to 493, 200 to 205: 1313 bytes in all.
  const Packets payloads{payload_of(487, 1), payload_of(200, 2), payload_of(200, 3), payload_of(200, 4),
                         payload_of(200, 5)};
  std::vector<std::size_t> waiting_in_pipe;
  processor.on_packet = [&](std::span<const std::byte>) {
    chThdSleepMilliseconds(1);
    waiting_in_pipe.push_back(pipe.available_data());
  };
  EXPECT_EQ(send_all_at_verbosity_1(usb, payloads, 10ms), "");
  EXPECT_EQ(processor.packets, payloads);
  ASSERT_FALSE(waiting_in_pipe.empty());
  EXPECT_EQ(waiting_in_pipe[0], 1313u - 493u - 511u) << "the ring full, the rest left in the pipe";
  EXPECT_EQ(usb.dropped_byte_count(), 0u);
}

// A reader waiting for room that is stopped takes no byte: the bytes stay in the pipe, and the
// link started again hands the packet on whole.
TEST_F(FirmwareSerialLinks, UsbStoppedWhileWaitingForRoomLeavesTheBytesInThePipe) {
  USBAdapter usb(processor);
  // 487 payload bytes frame to 493, 300 to 306: 1105 bytes in all.
  const Packets payloads{payload_of(487, 1), payload_of(300, 2), payload_of(300, 3)};
  processor.on_packet = [&](std::span<const std::byte>) { chThdSleepMilliseconds(5); };
  std::vector<std::size_t> waiting_in_pipe;
  run([&] {
    vela::mock::usb_connection = &pipe;
    usb.init();
    pipe.add_data(joined({framed(payloads[0]), framed(payloads[1]), framed(payloads[2])}));
    chThdSleepMilliseconds(1);
    waiting_in_pipe.push_back(pipe.available_data());
    usb.stop();
    waiting_in_pipe.push_back(pipe.available_data());
    usb.init();
    chThdSleepMilliseconds(10);
    waiting_in_pipe.push_back(pipe.available_data());
    usb.stop();
  });
  EXPECT_EQ(waiting_in_pipe, (std::vector<std::size_t>{1105 - 493 - 511, 1105 - 493 - 511, 0}));
  EXPECT_EQ(processor.packets, payloads);
}

TEST_F(FirmwareSerialLinks, UsbReadWithoutAConnectionStoresNothing) {
  USBAdapter usb(processor);
  bool read = true;
  run([&] { read = usb.blocking_read(); });
  EXPECT_FALSE(read);
  EXPECT_TRUE(usb.process_done());
}

TEST_F(FirmwareSerialLinks, UsbStoppedAndStartedAgainDecodesOnNewThreads) {
  USBAdapter usb(processor);
  std::vector<std::size_t> threads;
  run([&] {
    vela::mock::usb_connection = &pipe;
    usb.init();
    pipe.add_data(framed(text_bytes("one")));
    chThdSleepMicroseconds(10);
    usb.stop();
    chThdSleepMicroseconds(10);
    // The reader ends with the next byte it takes, which stays in the ring.
    pipe.add_data(framed(text_bytes("two")));
    chThdSleepMicroseconds(10);
    threads.push_back(ThreadSimulationContext::instance().numRunningThreads());
    usb.init();
    threads.push_back(ThreadSimulationContext::instance().numRunningThreads());
    chThdSleepMicroseconds(10);
    usb.stop();
  });
  EXPECT_EQ(threads, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(processor.packets, (Packets{text_bytes("one"), text_bytes("two")}));
}

// A packet that makes the device stop its USB link arrives on "usb::process" itself.
TEST_F(FirmwareSerialLinks, UsbStoppedFromItsOwnThreadEndsWithoutWaitingForItself) {
  USBAdapter usb(processor);
  processor.on_packet = [&](std::span<const std::byte>) { usb.stop(); };
  std::vector<std::size_t> threads;
  run([&] {
    vela::mock::usb_connection = &pipe;
    usb.init();
    pipe.add_data(framed(text_bytes("stop")));
    chThdSleepMicroseconds(10);
    // The reader yielded after the packet's last byte, so it sees the stop at once.
    threads.push_back(ThreadSimulationContext::instance().numRunningThreads());
    pipe.add_data(framed(text_bytes("late")));
    chThdSleepMicroseconds(10);
  });
  EXPECT_EQ(threads, std::vector<std::size_t>{0});
  EXPECT_FALSE(pipe.is_all_data_processed());  // nobody reads any more
  EXPECT_FALSE(usb.is_active());
  EXPECT_EQ(processor.packets, Packets{text_bytes("stop")});
}

TEST_F(FirmwareSerialLinks, UsbStatusAddsTheWriteTimeoutsToTheLinkCounters) {
  struct Console : vela::PacketSender {
    bool send_packet(const std::byte* data, std::size_t size) override {
      texts.emplace_back(reinterpret_cast<const char*>(data) + 1, size - 1);
      return true;
    }
    std::vector<std::string> texts;
  } console;
  comm::Printer printer(console);
  USBAdapter usb(processor);
  run([&] {
    vela::comm::set_console_printer(&printer);
    usb.print_status(vela::comm::printf);  // nothing received yet: the USB line only
    vela::comm::set_console_printer(nullptr);
  });
  EXPECT_EQ(console.texts, std::vector<std::string>{"# usb write timeouts : 0\n"});
}

}  // namespace
