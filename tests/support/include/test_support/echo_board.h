// Test helper: a simulated board whose firmware echoes every packet it receives on its USB or
// UART link, framed back on the same link, and keeps every raw byte it read. Given a CAN node id
// its firmware also runs a CAN adapter, which keeps every packet it receives and answers those
// of node 1 (the boards' own endpoints) with the same bytes. Tests reach it as a device behind a
// mock port name, or drive the board directly. Programs that include it link the mock library.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_utils/link_enums.h"
#include "mock/ChibiOS/ch.h"
#include "mock/mcu_reset.h"
#include "mock/vela/comm_sim_controller.h"
#include "mock/vela/mock_connection.h"
#include "mock/vela_mc/device_links.h"
#include "mock/vela_mc/serial_links.h"
#include "test_support/finished.h"
#include "vela_comm/packet_handler.h"
#include "vela_comm/serial_id.h"
#include "vela_mc/can_adapter.h"
#include "vela_mc/can_frame.h"
#include "vela_mc/sys_lock_scope.h"
#include "vela_mc/thread_bases.h"
#include "vela_mc/usb_serial.h"

namespace vela_test {

class EchoBoard : public vela::CommSimController {
 public:
  using connection_t = ::ConnectionType_wrapper_t::EnumType;

  explicit EchoBoard(std::string_view name = "echo_board", bool serves_usb = true, bool serves_uart = true,
                     std::uint8_t can_node = 0)
      : vela::CommSimController([this] { run_firmware(); }, name),
        serves_usb(serves_usb),
        serves_uart(serves_uart),
        can_node(can_node) {}

  ~EchoBoard() override {
    try {
      stop();
    } catch (...) {  // the test has seen the error already, or does not care
    }
  }

  // A registered board as the registry's specification would start it: running, with the
  // given link plugged (none for null).
  static std::shared_ptr<EchoBoard> started(std::string_view name, const connection_t* link, bool track_real_time) {
    auto board = std::make_shared<EchoBoard>(name);
    board->init_mock_sim(track_real_time, link);
    return board;
  }

  std::string usb_vid_pid() const override {
    return vela::make_serial_id(vela::kVelaUsbVendorId, vela::kSimulatedControllerProductId, 0x200);
  }
  std::string description() const override { return get_name() + " simulation"; }
  bool has_usb() const override { return serves_usb; }
  bool has_uart() const override { return serves_uart; }
  bool has_can() const override { return can_node != 0; }

  // Starts the simulation when needed and runs it until the firmware has started its links.
  void run_until_init_done() override {
    if (!is_running()) start();
    if (!firmware_ready.load()) run_while([this] { return !firmware_ready.load(); });
  }
  void wait_messages_processed() override {
    run_while([this] { return !inputs_drained(); });
  }
  void sim_thread_local_deinit_hook() override {
    firmware_ready = false;
    vela::CommSimController::sim_thread_local_deinit_hook();
  }

  // Every byte the firmware read on the link, in order.
  std::vector<std::byte> received_from_host(connection_t link) const {
    const std::lock_guard lock(mutex);
    return link == ::ConnectionType_wrapper_t::UART ? uart_read : usb_read;
  }
  // Makes the firmware send raw bytes on the link, on the simulation thread, and returns once
  // they are in the board's output pipe. A paused simulation runs until then and pauses again.
  void send_to_host(connection_t link, std::vector<std::byte> bytes) {
    auto sent = std::make_shared<std::promise<void>>();
    std::future<void> done = sent->get_future();
    auto flag = std::make_shared<std::atomic<bool>>(false);
    inject_custom_task_ll(
        [link, bytes = std::move(bytes), sent, flag] {
          if (link == ::ConnectionType_wrapper_t::UART) {
            vela::mock::uart_send(bytes.data(), bytes.size());
          } else {
            comm::usb::serial::send_buffer(bytes.data(), bytes.size());
          }
          flag->store(true);
          sent->set_value();
        },
        run_now_value);
    if (is_paused()) {
      run_while([flag] { return !flag->load(); });
    } else {
      vela::testing::finished(done, "the firmware to send the bytes");
    }
  }
  // The firmware resets itself at its next millisecond.
  void request_reset() { reset_requested = true; }

  // Makes the firmware send the packet to a CAN node through its adapter, on the simulation
  // thread; the (paused) simulation runs until it is sent.
  void send_over_can(std::uint8_t destination, std::vector<std::byte> packet) {
    auto sent = std::make_shared<std::atomic<bool>>(false);
    inject_custom_task_ll(
        [this, destination, packet = std::move(packet), sent] {
          current_firmware()->can.send_buffer(destination, packet);
          sent->store(true);
        },
        run_now_value);
    run_while([sent] { return !sent->load(); });
  }
  // Every packet the firmware's CAN adapter completed, oldest first.
  std::vector<std::vector<std::byte>> received_over_can() const {
    const std::lock_guard lock(mutex);
    return can_read;
  }
  // The firmware's CAN adapter of the current start.
  CANAdapter& firmware_can_adapter() { return current_firmware()->can; }

  const bool serves_usb;
  const bool serves_uart;
  const std::uint8_t can_node;

 private:
  // The firmware's link on one byte stream: echoes each packet through `send`.
  struct EchoLink : vela::BufferedPacketHandler<512> {
    EchoLink(EchoBoard& board, connection_t link) : board(board), link(link) {}
    void put_byte(std::byte b) {
      board.record(link, b);
      process_byte(b);
    }
    void process_impl(const std::byte* data, std::size_t size) override { send_packet(data, size); }
    void send_impl(const std::byte* data, std::size_t size) override {
      if (link == ::ConnectionType_wrapper_t::UART) {
        vela::mock::uart_send(data, size);
      } else {
        comm::usb::serial::send_buffer(data, size);
      }
    }
    EchoBoard& board;
    connection_t link;
  };

  // The USB reader thread: one byte per pass from the USB driver.
  struct UsbReader : HybridThread {
    explicit UsbReader(EchoLink& link) : HybridThread("usb::read", TIME_INFINITE), link(link) {}
    void run_inside_loop() override {
      const int received = comm::usb::serial::stream_get_blocking();
      if (received >= 0) link.put_byte(static_cast<std::byte>(received));
    }
    EchoLink& link;
  };

  // The firmware's CAN side: keeps every packet, answers node 1 with the same bytes.
  struct CanEcho : vela::PacketProcessor {
    explicit CanEcho(EchoBoard& board) : board(board) {}
    void process_packet(std::span<const std::byte> packet, vela::PacketSender* reply_to) override {
      {
        const std::lock_guard lock(board.mutex);
        board.can_read.emplace_back(packet.begin(), packet.end());
      }
      if (adapter != nullptr && adapter->get_last_sender_id() == 1) reply_to->send_packet(packet.data(), packet.size());
    }
    EchoBoard& board;
    const CANAdapter* adapter = nullptr;
  };

  // One firmware instance per start; kept until the board goes, as a reset abandons its
  // threads rather than unwinding them.
  struct Firmware {
    explicit Firmware(EchoBoard& board)
        : usb(board, ::ConnectionType_wrapper_t::USB), uart(board, ::ConnectionType_wrapper_t::UART), can_echo(board) {
      can_echo.adapter = &can;
    }
    EchoLink usb;
    EchoLink uart;
    UsbReader reader{usb};
    CanEcho can_echo;
    std::array<comm::can::rx_can_frame_t, 128> can_frames{};
    std::array<comm::can::multi_frame_rx_buffer_t, 16> can_buffers{};
    CANAdapter can{can_echo, can_frames, can_buffers};
  };

  Firmware* current_firmware() {
    const std::lock_guard lock(mutex);
    return instances.back().get();
  }

  void run_firmware() {
    utils::sys_lock_scope_t::init();
    Firmware* firmware = nullptr;
    {
      const std::lock_guard lock(mutex);
      firmware = instances.emplace_back(std::make_unique<Firmware>(*this)).get();
    }
    firmware->reader.start(NORMALPRIO);
    comm::usb::serial::init(&firmware->reader);
    // The UART receiver ends while no UART pipe is plugged: started again on each plug.
    vela::mock::MockConnection* uart_plugged = vela::mock::uart_connection;
    vela::mock::start_uart(firmware->uart);
    if (can_node != 0) firmware->can.init(can_node, false);
    firmware_ready = true;
    for (;;) {
      chThdSleepMilliseconds(1);
      if (reset_requested.exchange(false)) NVIC_SystemReset();
      vela::mock::MockConnection* const now_plugged = vela::mock::uart_connection;
      if (now_plugged != nullptr && uart_plugged == nullptr) vela::mock::start_uart(firmware->uart);
      uart_plugged = now_plugged;
    }
  }

  void record(connection_t link, std::byte b) {
    const std::lock_guard lock(mutex);
    (link == ::ConnectionType_wrapper_t::UART ? uart_read : usb_read).push_back(b);
  }

  mutable std::mutex mutex;
  std::vector<std::byte> usb_read;
  std::vector<std::byte> uart_read;
  std::vector<std::vector<std::byte>> can_read;
  std::vector<std::unique_ptr<Firmware>> instances;
  std::atomic<bool> firmware_ready{false};
  std::atomic<bool> reset_requested{false};
};

}  // namespace vela_test
