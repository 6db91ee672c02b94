// The bridge: packets from the nodes wrapped for the host, host packets unwrapped for the
// nodes, and the host packets the gateway answers itself.
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "app_utils/buffer.h"
#include "app_utils/exception.h"
#include "app_utils/reflexio_descriptor.h"
#include "bootlink/boot_flag.h"
#include "common/build_info.h"
#include "gateway/app_gateway.h"
#include "gateway_log.h"
#include "mock/mcu_reset.h"
#include "vela_mc/bootlink/boot_reset.h"
#include "vela_mc/bootlink/bootloader_install.h"
#include "vela_mc/bootlink/update_area.h"
#include "vela_mc/flash.h"
#include "vela_mc/flash_controller.h"
#include "vela_mc/mutex_scope.h"
#include "vela_mc/sys_lock_scope.h"

namespace vela::gateway {
namespace {

using Id = VelaPacketID_wrapper_t;

// Moves packets between the CAN adapter and the host senders. process_packet_impl picks the
// direction by comparing the sender with can_adapter. Node packets go to usb_adapter, wrapped with
// the sender's id unless they answer a bus scan; host packets are dispatched on byte 0 to be
// forwarded, answered or turned into a reset. The wrapping path and reply share packet_buffer, so
// both fill and send it under send_lock. target_node, set by a two-byte wrap packet or a scan
// answer, receives unlisted ids and unknown text commands.
constexpr std::string_view kShortRequest = "exceeding buffer capacity";
constexpr std::uint8_t kBroadcast = 255;
// The update package is staged in flash sector 2.
constexpr std::size_t kUpdateSector = 2;

// The index is not checked here, so each caller tests packet.size() first.
std::uint8_t byte_at(std::span<const std::byte> packet, std::size_t index) {
  return static_cast<std::uint8_t>(packet[index]);
}

}  // namespace

// Needs at least one byte, because both directions and drop read packet[0] unchecked. Handlers may
// throw on bad bounds and the packet ends here as a log line. A reset passes through:
// vela::reboot_exception_t derives directly from std::exception and matches neither handler.
void AppGateway::process_packet_impl(std::span<const std::byte> packet, vela::PacketSender* sender) {
  try {
    if (sender == &can_adapter) {
      process_from_can(packet);
    } else {
      process_from_host(packet, sender);
    }
  } catch (const std::out_of_range& error) {
    // A configuration member index beyond the record.
    drop(packet, error.what());
  } catch (const app_utils::Exception& error) {
    // Bounds of the packet buffer and of the record reader; the location is of no use here.
    std::string_view reason = app_utils::stripTrace(error.what());
    // For a text of blanks only, find_first_not_of returns npos, and the minimum then limits the
    // cut to the whole text.
    reason.remove_prefix(std::min(reason.size(), reason.find_first_not_of(" \n")));
    drop(packet, reason);
  }
}

void AppGateway::drop(std::span<const std::byte> packet, std::string_view reason) const {
  detail::log_line("[GW]drops", detail::packet_id(packet[0]), packet.size(), "B:", reason);
}

// ---- From the nodes ---------------------------------------------------------------------------

void AppGateway::process_from_can(std::span<const std::byte> packet) {
  const std::uint8_t node = can_adapter.get_last_sender_id();
  if (detail::tracing()) {
    detail::log_line("[GW]receives (CAN)", detail::packet_id(packet[0]), packet.size(), "B");
  }
  // A scan answer is passed on unwrapped from its own bytes, so it needs neither packet_buffer nor
  // send_lock. It sets target_node only while that holds no valid id, so a target already chosen
  // stays.
  if (packet[0] == std::byte{Id::ScanBus}) {
    usb_adapter.send_packet(packet.data(), packet.size());
    // The answering node is byte 1, when the answer holds it.
    if (!is_valid_vela_id(target_node) && packet.size() >= 2) target_node = byte_at(packet, 1);
    return;
  }
  // The wrapper adds two bytes in front: a packet of kPacketBufferSize - 1 bytes would end one
  // byte past the limit, and memcpy checks nothing.
  if (packet.size() > kPacketBufferSize - 2) {
    drop(packet, kShortRequest);
    return;
  }
  // Held until the send returns, because reply writes to the same buffer and could otherwise
  // overwrite this packet.
  const utils::mutex_scope_t hold(send_lock);
  packet_buffer[0] = std::byte{Id::GatewayWrap};
  packet_buffer[1] = std::byte{node};
  std::memcpy(packet_buffer.data() + 2, packet.data(), packet.size());
  usb_adapter.send_packet(packet_buffer.data(), packet.size() + 2);
}

// ---- From the host ----------------------------------------------------------------------------

void AppGateway::process_from_host(std::span<const std::byte> packet, vela::PacketSender* sender) {
  const std::byte id = packet[0];
  if (detail::tracing()) {
    if (id == std::byte{Id::GatewayWrap} && packet.size() >= 3) {
      detail::log_line("[GW]receives (serial)", detail::packet_id(id), static_cast<int>(byte_at(packet, 1)),
                       detail::packet_id(packet[2]), packet.size() - 2, "B");
    } else if (id == std::byte{Id::GatewayWrap} && packet.size() == 2) {
      detail::log_line("[GW]receives (serial)", detail::packet_id(id), static_cast<int>(byte_at(packet, 1)), 0, "B");
    } else {
      detail::log_line("[GW]receives (serial)", detail::packet_id(id), packet.size(), "B");
    }
  }
  vela::PacketSender* const to = get_sender(sender);
  switch (static_cast<std::uint8_t>(id)) {
    case Id::ScanBus:
    case Id::HeartbeatPulse:
      // Only a packet of exactly three bytes names its node, in byte 1; other sizes go to all
      // nodes. The address stays in the forwarded packet, whereas gateway_wrap strips it.
      send_to_CAN(packet.size() == 3 ? byte_at(packet, 1) : kBroadcast, packet);
      return;
    case Id::JumpToBootloader: return jump_to_bootloader(packet);
    case Id::EraseNewApp: return erase_new_app(to);
    case Id::WriteNewAppData: return write_new_app_data(packet, to);
    case Id::BootloaderInstall: return bootloader_install(packet, to);
    case Id::CanBaudrate: return can_baudrate(packet, to);
    case Id::AsciiProtocol: return ascii_protocol(packet);
    case Id::GatewayWrap: return gateway_wrap(packet);
    case Id::GetVersion: return get_version(packet, to);
    // Declared noreturn and left by an exception, so control cannot run on into the next case and
    // no reply is sent.
    case Id::Reboot: NVIC_SystemReset();
    case Id::PullSingleParam: return pull_single_param(packet, to);
    case Id::PushSingleParam: return push_single_param(packet, to);
    default:
      if (is_valid_vela_id(target_node)) send_to_CAN(static_cast<std::uint8_t>(target_node), packet);
      return;
  }
}

void AppGateway::reply(std::byte id, std::span<const std::byte> value, vela::PacketSender* to) {
  const utils::mutex_scope_t hold(send_lock);
  vela::buffer::BufferWriter writer(packet_buffer);
  writer.write(static_cast<std::uint8_t>(id));
  writer.write_bytes(value);
  send_packet(writer.written(), to);
}

void AppGateway::reply_status(std::byte id, bool success, vela::PacketSender* to) {
  const std::byte status = success ? SUCCESS_CODE : ERROR_CODE;
  // The span may point at a local, because reply copies it into packet_buffer before sending.
  reply(id, std::span(&status, 1), to);
}

void AppGateway::jump_to_bootloader(std::span<const std::byte> packet) {
  if (packet.size() < 2) return drop(packet, kShortRequest);
  switch (byte_at(packet, 1)) {
    case 1: bootlink::reset_in_recovery_mode(0);
    case 2: bootlink::reset_in_update_mode(0);
    default: return;
  }
}

void AppGateway::erase_new_app(vela::PacketSender* to) {
  std::int32_t result = 0;
  {
    // Covers the erase alone. The section must end before reply, which may wait for send_lock, and
    // a fiber must not block inside the system lock.
    const utils::sys_lock_scope_t critical;
    result = flash::erase_zone_if_not_empty(vela::mock::get_flash_sector(kUpdateSector));
  }
  reply(std::byte{Id::EraseNewApp}, std::as_bytes(std::span(&result, 1)), to);
}

void AppGateway::write_new_app_data(std::span<const std::byte> packet, vela::PacketSender* to) {
  vela::buffer::BufferReader reader(packet);
  reader.increment_index(1);
  // After the id come index in bytes 1 and 2, crc in bytes 3 to 6, count in byte 7 and the data
  // from byte 8.
  const auto index = reader.read<std::uint16_t>();
  const auto crc = reader.read<std::uint32_t>();
  const auto count = reader.read<std::uint8_t>();
  // Asking first() for more than remains is undefined behaviour, so the length is capped here and
  // judged below. With count 16 and 10 bytes left, data holds 10 bytes and the packet is dropped
  // before any write.
  const std::span<const std::byte> data = reader.rest().first(std::min<std::size_t>(count, reader.remaining()));
  if (data.size() < count) return drop(packet, kShortRequest);
  const std::int32_t result =
      bootlink::remote_write_data(vela::mock::get_flash_sector(kUpdateSector), index, crc, data);
  reply(std::byte{Id::WriteNewAppData}, std::as_bytes(std::span(&result, 1)), to);
}

void AppGateway::bootloader_install(std::span<const std::byte> packet, vela::PacketSender* to) {
  const bool combined = packet.size() >= 2 && packet[1] != std::byte{0};
  reply_status(std::byte{Id::BootloaderInstall}, bootlink::update_bootloader(combined) == 0, to);
}

void AppGateway::can_baudrate(std::span<const std::byte> packet, vela::PacketSender* to) {
  load_configuration();
  // Exactly two bytes set a rate; any other size is a query, answered with the configured rate as
  // four raw bytes.
  if (packet.size() != 2) {
    const auto rate = static_cast<std::uint32_t>(configuration.can_baudrate);
    return reply(std::byte{Id::CanBaudrate}, std::as_bytes(std::span(&rate, 1)), to);
  }
  const std::uint8_t rate = byte_at(packet, 1);
  // A rate the bus cannot run would cut the gateway off from every node, now and after
  // every restart: refused with the error status, nothing changed.
  if (rate > CAN_Baudrate_wrapper_t::_8M) {
    drop(packet, "unknown CAN bit rate");
    return reply_status(std::byte{Id::CanBaudrate}, false, to);
  }
  // The request goes out at the old rate, which the nodes still use, so it must precede the
  // adapter's change. The sleep keeps 8 ms between this send and deinit_hw.
  send_to_CAN(kBroadcast, packet);
  chThdSleepMilliseconds(8);
  configuration.can_baudrate = static_cast<CAN_Baudrate_wrapper_t::EnumType>(rate);
  can_adapter.deinit_hw();
  can_adapter.set_baudrate(configuration.can_baudrate);
  can_adapter.init_hw(true);
  reply_status(std::byte{Id::CanBaudrate}, store_configuration(), to);
}

void AppGateway::ascii_protocol(std::span<const std::byte> packet) {
  const auto* text = reinterpret_cast<const char*>(packet.data() + 1);
  // The text has no terminating zero, so its length comes from the packet. The whole packet, id
  // byte included, goes to the target only when the first word is unknown here.
  if (!process_one_ascii_command(std::string_view(text, packet.size() - 1)) && is_valid_vela_id(target_node)) {
    send_to_CAN(static_cast<std::uint8_t>(target_node), packet);
  }
}

void AppGateway::gateway_wrap(std::span<const std::byte> packet) {
  if (packet.size() < 2) return drop(packet, kShortRequest);
  // Two bytes choose the target and send nothing. A longer packet goes to the node in byte 1
  // without its wrapper, so five bytes leave three, and target_node does not change.
  if (packet.size() == 2) {
    target_node = byte_at(packet, 1);
    return;
  }
  send_to_CAN(byte_at(packet, 1), packet.subspan(2));
}

void AppGateway::get_version(std::span<const std::byte> packet, vela::PacketSender* to) {
  // The named node gets the bare one-byte request, and its answer returns through process_from_can
  // inside a wrapper.
  if (packet.size() > 1) {
    const std::byte request{Id::GetVersion};
    return send_to_CAN(byte_at(packet, 1), std::span(&request, 1));
  }
  const std::string name = get_name();
  const std::string text = std::string(kIdentity) + "|" + version::compilation_timestamp() + "|" +
                           version::git_rev() + "|" + name + "|" + unique_id_text();
  reply(std::byte{Id::GetVersion}, std::as_bytes(std::span(text)), to);
}

void AppGateway::pull_single_param(std::span<const std::byte> packet, vela::PacketSender* to) {
  if (packet.size() < 3) return drop(packet, kShortRequest);
  const std::uint8_t member = byte_at(packet, 2);
  // An index beyond the record gets neither a reply nor a log line here, whereas push_single_param
  // logs a drop.
  if (member >= gw_configuration::member_count) return;
  const reflexio::member_descriptor_t& descriptor = *gw_configuration::s_member_var_register[member];
  std::array<std::byte, 32> value{};
  const std::size_t size = descriptor.to_bytes(value, &configuration);
  reply(std::byte{Id::PullSingleParam}, std::span(value).first(size), to);
}

void AppGateway::push_single_param(std::span<const std::byte> packet, vela::PacketSender* to) {
  if (packet.size() < 3) return drop(packet, kShortRequest);
  // Byte 1 decides whether the change is also stored, byte 2 names the member and the value starts
  // at byte 3. The range test below throws, so it must stay ahead of the register lookup.
  const bool store = packet[1] != std::byte{0};
  const std::uint8_t member = byte_at(packet, 2);
  // The member mask's own bound check and error text.
  static_cast<void>(gw_configuration::mask_type{}.test(member));
  // Read into a copy: a short value leaves the live configuration as it was.
  gw_configuration changed = configuration;
  gw_configuration::s_member_var_register[member]->from_bytes(packet.subspan(3), &changed);
  // From its next start on, the nodes' answers to a gateway on the broadcast id would reach
  // every node as requests: refused with the error status, nothing changed.
  if (changed.can_bus_id == kBroadcast) {
    drop(packet, "can_bus_id 255 addresses every node");
    return reply_status(std::byte{Id::PushSingleParam}, false, to);
  }
  configuration = changed;
  // Without the store flag the short circuit skips store_configuration and reports success. The
  // live record is already replaced, so an error status means in use but not saved.
  reply_status(std::byte{Id::PushSingleParam}, !store || store_configuration(), to);
}

}  // namespace vela::gateway
