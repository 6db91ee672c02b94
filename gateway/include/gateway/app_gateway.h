// The gateway's firmware application: a USB-to-CAN bridge. Host packets addressed to a node
// (wrapped as [34, node, packet], or unwrapped while a target node is selected) go out over
// CAN; every packet a node sends comes back to the host wrapped as [34, node, packet], scan
// answers unchanged. The gateway answers its own packets (identity, configuration, CAN bit
// rate, firmware staging, resets) and runs a small text console.
//
// Bad input never stops the gateway: a packet too short for its fields, a member index
// outside the configuration or a node packet too long to wrap is dropped with a log line, and
// the next packet is handled as usual.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "gateway/gw_configuration.h"
#include "vela_mc/ascii_command_parser.h"
#include "vela_mc/can_adapter.h"
#include "vela_mc/can_frame.h"
#include "vela_mc/commands_handler.h"
#include "vela_mc/thread_bases.h"
#include "vela_mc/thread_profile.h"
#include "vela_mc/usb_adapter.h"

namespace vela::gateway {

// Does nothing in the simulation: the board has no pins to set up.
void init_gpio();

// The gateway's two switched supplies; one pair per simulated gateway, off at start.
void set_main_power(bool on);
bool get_main_power();
void set_auxiliary_power(bool on);
bool get_auxiliary_power();

// "comm_reset_thread": every millisecond, the USB link's receive time-out tick, which discards
// a partial packet that stopped arriving.
class comm_reset_thread_t : public PeriodicThread {
 public:
  explicit comm_reset_thread_t(USBAdapter& usb);
  void run_inside_loop() override;

 private:
  USBAdapter& usb;
};

class AppGateway : public commands::CommandsHandler {
 public:
  // The first 48 characters of the identity reply.
  static constexpr std::string_view kIdentity = "vela_gateway-2023.3.0-g474-quelmarn|GCC10.2.1-02";
  // The configuration's place in the EEPROM emulation.
  static constexpr std::uint16_t kConfigurationKey = 1000;
  // Node ids that address one node.
  static bool is_valid_vela_id(int id) { return id >= 1 && id <= 127; }

  AppGateway();

  // Loads the configuration (defaults when nothing valid is stored), starts the USB link, the
  // CAN transport at the configured id and bit rate, and "comm_reset_thread".
  void init();

  // Logs the send at verbosity above 0, then sends the packet as CAN frames to node.
  void send_to_CAN(std::uint8_t node, std::span<const std::byte> packet);
  // The configured name, else "vela_gw-" and the unique id's 24 hexadecimal digits.
  std::string get_name() const;
  // Seconds since the firmware started.
  float get_uptime() const;
  bool init_sequence_done() const { return init_done; }
  int get_target_node() const { return target_node; }
  const gw_configuration& get_configuration() const { return configuration; }
  CANAdapter& can() { return can_adapter; }
  USBAdapter& usb() { return usb_adapter; }

  // One console command, the whole text (no split at ';' or line ends); false when the
  // command word is not the gateway's own.
  bool process_one_ascii_command(std::string_view text);

 protected:
  void process_packet_impl(std::span<const std::byte> packet, vela::PacketSender* sender) override;

 private:
  void process_from_can(std::span<const std::byte> packet);
  void process_from_host(std::span<const std::byte> packet, vela::PacketSender* sender);
  // The handlers of the host packets the gateway answers itself.
  void jump_to_bootloader(std::span<const std::byte> packet);
  void erase_new_app(vela::PacketSender* to);
  void write_new_app_data(std::span<const std::byte> packet, vela::PacketSender* to);
  void bootloader_install(std::span<const std::byte> packet, vela::PacketSender* to);
  void can_baudrate(std::span<const std::byte> packet, vela::PacketSender* to);
  void ascii_protocol(std::span<const std::byte> packet);
  void gateway_wrap(std::span<const std::byte> packet);
  void get_version(std::span<const std::byte> packet, vela::PacketSender* to);
  void pull_single_param(std::span<const std::byte> packet, vela::PacketSender* to);
  void push_single_param(std::span<const std::byte> packet, vela::PacketSender* to);

  // Sends [id, value bytes] built in the packet buffer.
  void reply(std::byte id, std::span<const std::byte> value, vela::PacketSender* to);
  void reply_status(std::byte id, bool success, vela::PacketSender* to);
  // Writes the drop line: the packet is not handled.
  void drop(std::span<const std::byte> packet, std::string_view reason) const;

  void load_configuration();
  bool store_configuration();

  // The console commands with their own output.
  void help();
  void echo();
  void comm_counters();
  void ram_profile();
  void cpu_profile();
  void power_switch(bool main);
  void new_style_can_packet();

  bool init_done = false;
  int target_node = -1;
  std::array<comm::can::rx_can_frame_t, 128> can_frames{};
  std::array<comm::can::multi_frame_rx_buffer_t, 16> can_buffers{};
  commands::AsciiCommandParser parser;
  gw_configuration configuration;
  USBAdapter usb_adapter;
  CANAdapter can_adapter;
  comm_reset_thread_t comm_reset_thread;
};

// The gateway of the calling simulation thread, built on first use there.
extern thread_local AppGateway appGateway;

// The unique id's 12 bytes as 24 upper-case hexadecimal digits, each byte high digit first.
std::string unique_id_text();

// Thread-state names of the console's thread list; "?" beyond the table.
using commands::thread_state_name;

}  // namespace vela::gateway

// The gateway firmware's entry: initialises the application, then idles in 100 ms sleeps.
[[noreturn]] void vela_gateway_main();
