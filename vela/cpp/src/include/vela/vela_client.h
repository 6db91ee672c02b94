// The host-side object of one actuator node, reached directly on a serial port or behind a
// gateway: connection, the request paths every operation sends through, motion commands, and
// the operations that forward to the serial hub and to the node's firmware updater.
#pragma once

#include <array>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_utils/units.h"
#include "app_utils/vela_packet_id.h"
#include "bootlink/boot_flag.h"
#include "common/version_info.h"
#include "vela/serial_hub_client.h"
#include "vela/vela_app_updater.h"
#include "vela/vela_serial_hub.h"
#include "vela_mc/vela_mc_conf.h"

namespace vela {

// Held through a shared pointer by its users; never copied. Several clients share one hub, one
// per node behind a gateway. The client owns no thread: its operations run on the caller's
// thread, while the hub's background reader hands it the node's unawaited packets
// (packet_reception_filter) and the hub's polling thread calls refresh_state.
//
// Time-outs are milliseconds: 0 sends without waiting; a positive one raises
// vela::TimeoutException when the reply does not come; a negative one waits its magnitude and
// then gives an empty reply (false for commands).
class VelaClient final : public SerialHubClient {
 public:
  using milliseconds = std::chrono::milliseconds;
  using config_mask_t = vela_mc_conf_t::mask_type;

  // Takes over the hub, or makes one of its own for the empty port name (connecting then takes
  // the first listed port whose device passes the version check), and registers with it under
  // node_id (255: none assigned yet). Throws "client already registered for <id>" when the
  // hub has a client for that id.
  VelaClient(std::shared_ptr<VelaSerialHub> hub, std::uint8_t node_id);
  explicit VelaClient(std::uint8_t node_id);
  // Unregisters first, so that no hub thread is inside a call to this client once its members
  // go. Python callers release the interpreter lock around the destruction.
  ~VelaClient();

  // ---- Identity ---------------------------------------------------------------------------

  // Changes the node id and moves the client's registration with it.
  void set_node_id(std::uint8_t node_id);
  std::shared_ptr<VelaSerialHub> get_serial_hub() const { return serial_hub; }
  VelaSerialHub& get_vela_hub() const { return hub; }
  bool has_direct_vela_mc_connection() const;
  // The hub's verbosity, shared by every client of the hub.
  bool get_verbose() const;
  void set_verbose(bool on);

  // ---- Connection -------------------------------------------------------------------------

  // Connects the hub when it is not connected (false when that fails). Behind a gateway an
  // unassigned client takes the first scanned node without a client ("no vela instance found"
  // for an empty scan, "no available vela instance" when every node has one), then the node's
  // version is read (100 ms). The version text ends at its first NUL character.
  bool connect();
  // Disconnects the hub, and so every client on it.
  void disconnect(bool stop_auto_connect);
  bool is_connected() const;
  std::string get_connected_version() const { return connected_version; }
  version_info_t get_connected_app_info() const;

  // ---- Request paths (payloads start with the packet id) ----------------------------------

  // Time-out 0: sends without waiting and returns true. Otherwise send_bytes_wait_ok.
  bool send_bytes(std::span<const std::byte> payload, milliseconds timeout);
  // The node's reply without the gateway wrap; without reply_id the reply id follows the
  // payload's packet id and the node.
  std::vector<std::byte> send_bytes_wait_reply(std::span<const std::byte> payload, const int* reply_id,
                                               milliseconds timeout);
  std::vector<std::byte> send_bytes_wait_reply(std::span<const std::byte> payload, milliseconds timeout);
  // True when the reply has at least two bytes and the second (the status) is 0.
  bool send_bytes_wait_ok(std::span<const std::byte> payload, const int* reply_id, milliseconds timeout);
  bool send_bytes_wait_ok(std::span<const std::byte> payload, milliseconds timeout);
  // node × 256 + id behind a gateway, id alone on a direct controller link.
  int make_reply_id(std::uint8_t node, VelaPacketID_wrapper_t::EnumType id) const;
  int make_reply_id(VelaPacketID_wrapper_t::EnumType id) const;
  // Starts the hub's heartbeat when none runs and its automatic heartbeat is on.
  void start_heartbeat_if_needed();

  // ---- Forwarding operations --------------------------------------------------------------

  bool push_name(std::string_view name, bool persistent);
  // The node's name, also kept as the last pulled name.
  std::string pull_name(bool from_persistent_memory);
  std::string pull_version(milliseconds timeout);
  std::vector<std::string> send_ascii_command(std::string_view text, milliseconds timeout);
  std::vector<std::string> pop_ascii_command_replies();
  // After a restart the cached live configuration no longer holds: reboot and update_firmware
  // mark it stale.
  void reboot();
  void jump_to_bootloader(bootlink::BootKey key);
  // Restarts the node in its system bootloader, reached through the node's own USB port.
  void reboot_in_dfu();
  bool update_firmware(std::string_view path, bool install_app, bool with_bootloader, bool check_version);

  // ---- Motion commands --------------------------------------------------------------------

  // Each sends [packet id, value as float, 1] with a non-zero time-out (the 1 asks for an
  // acknowledgement, true when it reports success) or [packet id, value] with 0 (true once
  // handed to the transport). All but release_motor start the heartbeat when needed.
  bool command_position(units::angle::degree_t position, milliseconds timeout);
  bool set_torque(units::torque::newton_meter_t torque, milliseconds timeout);
  bool command_speed(units::angular_velocity::rpm_t speed, milliseconds timeout);
  bool command_dutycycle(units::dutycycle_dim::dutycycle_t dutycycle, milliseconds timeout);
  bool command_current(units::current::ampere_t current, milliseconds timeout);
  bool command_brake_current(units::current::ampere_t current, milliseconds timeout);
  bool release_motor(milliseconds timeout);
  // command_current(0 A, timeout).
  bool stop(milliseconds timeout);

  // ---- Configuration caches ---------------------------------------------------------------

  // Which members of the cached configuration are stale (a set bit), in RAM (false) or flash.
  const config_mask_t& get_stale_mc_configuration_mask(bool stored) const;
  // Marks every member of that cache stale.
  void invalidate_config_params(bool stored);

  // ---- Calls of the hub's threads ---------------------------------------------------------

  bool packet_reception_filter(std::span<const std::byte> packet) override;
  void refresh_state() override;

 private:
  // Sends a motion payload: the packet id, the value and, with a time-out, the request for an
  // acknowledgement.
  bool send_command(VelaPacketID_wrapper_t::EnumType id, float value, milliseconds timeout);

  std::shared_ptr<VelaSerialHub> serial_hub;
  VelaSerialHub& hub;
  std::string connected_version;
  std::string name;
  // Index 0 for the configuration in RAM, 1 for the one in flash.
  std::array<config_mask_t, 2> stale_masks;
  std::unique_ptr<VelaAppUpdater> updater;
};

}  // namespace vela
