// The motor controller's command handler: the dispatch of every packet id of the device
// protocol to the application, the replies to the link that delivered the packet, and the
// packets the device sends by itself (state uploads, fault reports, inductance plot points,
// raw position-sensor data).
//
// Bad input never stops the device: a packet too short for its fields, a mask longer than the
// packet or record data that ends early is dropped with the reader's error text in the log
// (at trace level above 1), nothing of it is applied, and the next packet is handled as usual.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "app_utils/reflexio_view.h"
#include "app_utils/units.h"
#include "app_utils/vela_packet_id.h"
#include "vela_mc/ascii_command_parser.h"
#include "vela_comm/packet_interfaces.h"
#include "vela_mc/commands_handler.h"
#include "vela_mc/vela_mc_conf.h"

namespace vela {

class vela_mc_t;

class CommandsHandler : public commands::CommandsHandler {
 public:
  // The first 49 characters of the version reply.
  static constexpr std::string_view kIdentity = "vela_mc-2023.3.0-h725-vela.v0.6_B_A1|GCC10.2.1-02";
  // SetTorque's torque per ampere (N·m/A); no configuration value enters.
  static constexpr float kTorquePerAmpere = 0.1095f;
  // State uploads: the id and at most 82 bytes of state.
  static constexpr std::size_t kStateBufferSize = 83;

  // Keeps the application; it may not be constructed yet (only its address is taken).
  explicit CommandsHandler(vela_mc_t& mc);

  // Sends the application's state-feed record, less the members its upload mask excludes, as
  // [235, state] to the calling thread's reply target: the state-feed thread's goes to the last
  // link that delivered, a pull's to the link it came from. Each is built on the calling
  // thread's stack, so uploads on different links go out side by side.
  void upload_state();
  // Sends [20, 5, present fault] to the stored reply sender (the state-feed thread's report).
  void send_fault_state();
  // Sends one inductance plot point [76, index, f32 µH] to the calling thread's reply target.
  void send_hfi_L(std::uint8_t index, units::inductance::microhenry_t inductance);
  // Reads both raw iC-MU track values and sends [248, u16, u16] to the calling thread's reply
  // target; sends nothing when the read fails.
  void send_icmu_raw_data();

  // The configuration reader of SetVelaConf and PushSingleParam (id, then the payload behind
  // the id byte): reads values into a copy of the live configuration, applies it and stores
  // it when the payload asks. True when applied and, if asked, stored. Raises the reader's
  // errors before anything is applied; any other id raises std::invalid_argument.
  bool set_conf_from_data(VelaPacketID_wrapper_t::EnumType id, const std::byte* data, std::size_t size);

  // One console command: the words of the text console (mc_console*.cpp).
  void process_ascii_command(std::string_view command) override;

  // Packets dropped as malformed since construction.
  std::uint64_t dropped_packet_count() const { return dropped_packets; }

 protected:
  void process_packet_impl(std::span<const std::byte> packet, vela::PacketSender* sender) override;

 private:
  friend class McConsole;
  using Payload = std::span<const std::byte>;

  void dispatch(std::uint8_t id, Payload payload, vela::PacketSender* to);

  // Motion, heartbeat and device-state packets.
  void motion_command(std::uint8_t id, Payload payload, vela::PacketSender* to);
  void fault_feed(Payload payload, vela::PacketSender* to);
  void configure_state_upload(Payload payload, vela::PacketSender* to);
  void collect_samples(Payload payload, vela::PacketSender* sender);
  void get_version(vela::PacketSender* to);
  void init_session(vela::PacketSender* to);
  void gateway_wrap(Payload payload);

  // Configuration, CAN identity, calibration and firmware-staging packets.
  void scan_bus(Payload payload, vela::PacketSender* to);
  void jump_to_bootloader(Payload payload);
  void erase_new_app(vela::PacketSender* to);
  void write_new_app_data(Payload payload, vela::PacketSender* to);
  void bootloader_install(Payload payload, vela::PacketSender* to);
  void can_baudrate(Payload payload, vela::PacketSender* to);
  void get_configuration(std::uint8_t id, Payload payload, vela::PacketSender* to);
  void set_speed_pid(Payload payload, vela::PacketSender* to);
  void get_speed_pid(vela::PacketSender* to);
  void set_max_current(Payload payload, vela::PacketSender* to);
  void clear_configuration(vela::PacketSender* to);
  void icmu_calibration_data(Payload payload, vela::PacketSender* to);
  void set_position_zero(Payload payload, vela::PacketSender* to);

  // The configuration change: the scratch record starts as a copy of the live one ...
  vela_mc_conf_t& begin_configuration_change();
  // ... and is applied as a whole through the configuration view, unless the controller cannot
  // run with it: then nothing is applied and the result is false.
  bool apply_configuration_change();
  // Stores the live configuration; prints "error storing configuration" when that fails.
  bool store_applied_configuration();

  // Sends [id, bytes] built in the packet buffer, with the sending trace.
  void reply(std::uint8_t id, std::span<const std::byte> value, vela::PacketSender* to);
  template <class T>
  void reply_value(std::uint8_t id, const T& value, vela::PacketSender* to) {
    reply(id, std::as_bytes(std::span(&value, 1)), to);
  }
  void reply_status(std::uint8_t id, bool success, vela::PacketSender* to);
  // The acknowledgement rule: [id, 0] when the first byte behind the arguments is 1.
  void acknowledge(std::uint8_t id, Payload rest, vela::PacketSender* to);
  // Writes the drop line of a malformed packet and counts it.
  void drop(std::span<const std::byte> packet, std::string_view reason);

  vela_mc_t& mc;
  // Working copy of configuration changes; holds the schema defaults at construction.
  vela_mc_conf_t scratch_configuration{};
  // The member mask (a set bit leaves the member out) joined to the scratch record; the mask
  // persists from packet to packet.
  reflexio::reflexio_view<vela_mc_conf_t> configuration_view{{}, &scratch_configuration};
  std::uint64_t dropped_packets = 0;
  // The console's words; views into the packet being handled.
  commands::AsciiCommandParser console_parser;
};

}  // namespace vela
