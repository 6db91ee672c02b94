// The motor controller's configuration and firmware packets: CAN node id and bit rate, the
// configuration set and read with member masks, single members, the speed-loop gains, the
// current limit, the stored iC-MU calibration, the position zero, the configuration store,
// and staging and installing new firmware.
// The application first: its header names ::comm as comm, which vela::comm would hide.
#include "vela_mc/vela_mc.h"

#include <algorithm>
#include <stdexcept>

#include "app_utils/buffer.h"
#include "app_utils/exception.h"
#include "app_utils/reflexio.h"
#include "app_utils/serial_mask.h"
#include "mc_packet_trace.h"
#include "mock/vela_mc/watchdog.h"
#include "vela_mc/bootlink/boot_reset.h"
#include "vela_mc/bootlink/bootloader_install.h"
#include "vela_mc/bootlink/update_area.h"
#include "vela_mc/conf_store.h"
#include "vela_mc/console_printf.h"
#include "vela_mc/flash.h"
#include "vela_mc/flash_controller.h"
#include "vela_mc/mc_commands_handler.h"
#include "vela_mc/mutex_scope.h"
#include "vela_mc/runnable_configuration.h"
#include "vela_mc/sys_lock_scope.h"

namespace vela {
namespace {

using Id = VelaPacketID_wrapper_t;
using conf_mask_t = reflexio::reflexio_view<vela_mc_conf_t>::mask_type;

// The update package is staged in flash sector 2.
constexpr std::size_t kUpdateSector = 2;
constexpr std::size_t kMembers = vela_mc_conf_t::member_count;
// Mask bytes a mask block may carry that count; the rest of a longer block is not mask.
constexpr std::size_t kMaskBytes = app_utils::serial::mask_byte_count<kMembers>;

std::uint8_t byte_at(std::span<const std::byte> bytes, std::size_t index) {
  return std::to_integer<std::uint8_t>(bytes[index]);
}

// Reads a mask block [n][n bytes] at the front of block into mask (n = 0: nothing excluded)
// and returns the bytes it spans up to the member data: 1 + min(n, 17).
std::size_t read_mask_block(std::span<const std::byte> block, conf_mask_t& mask) {
  const std::size_t count = byte_at(block, 0);
  const std::size_t available = block.size() - 1;
  if (count > available) THROW_APP_EXCEPTION("mask size doesn't fit in buffer:", count, '>', available);
  if (count == 0) {
    mask.reset();
    return 1;
  }
  return 1 + app_utils::serial::from_bytes(block.data() + 1, std::min(count, kMaskBytes), mask);
}

// Firmware flash work: no motion input, a one-minute heartbeat, inside the critical section
// and with the watchdog indulgent. The heartbeat is pulsed when the lock ends.
template <class Work>
auto with_flash_locks(vela_mc_t& mc, Work&& work) {
  const vela_mc_t::InputLock input_lock(mc);
  const utils::sys_lock_scope_t critical;
  const watchdog::indulgent_context indulgent;
  return work();
}

}  // namespace

// ---- Configuration changes ------------------------------------------------------------------------

vela_mc_conf_t& CommandsHandler::begin_configuration_change() {
  scratch_configuration = mc.get_configuration();
  return scratch_configuration;
}

bool CommandsHandler::apply_configuration_change() {
  if (!is_runnable(scratch_configuration)) return false;
  mc.set_configuration(reflexio::reflexio_view<const vela_mc_conf_t>{configuration_view.mask, &scratch_configuration});
  return true;
}

bool CommandsHandler::store_applied_configuration() {
  if (mc.store_configuration(nullptr)) return true;
  vela::comm::printf("error storing configuration");
  return false;
}

bool CommandsHandler::set_conf_from_data(VelaPacketID_wrapper_t::EnumType id, const std::byte* data,
                                         std::size_t size) {
  const std::span<const std::byte> payload(data, size);
  if (id != Id::SetVelaConf && id != Id::PushSingleParam) {
    throw std::invalid_argument("set_conf_from_data reads SetVelaConf and PushSingleParam only");
  }
  if (id == Id::SetVelaConf && payload.size() <= 1) {
    // Nothing to read: the live configuration applied again, stored unless the flag says not.
    begin_configuration_change();
    if (!apply_configuration_change()) return false;
    const bool store = payload.empty() || payload[0] != std::byte{0};
    return !store || store_applied_configuration();
  }
  buffer::BufferReader reader(payload);
  const bool store = reader.read<std::uint8_t>() != 0;
  conf_mask_t& mask = configuration_view.mask;
  if (id == Id::SetVelaConf) {
    reader.increment_index(read_mask_block(reader.rest(), mask));
  } else {
    const std::uint8_t member = reader.read<std::uint8_t>();
    // Only that member is read; an index beyond the record reads none.
    mask.set();
    if (member < kMembers) mask.reset(member);
  }
  vela_mc_conf_t& changed = begin_configuration_change();
  reflexio::from_bytes(reader.rest(), changed, mask);
  if (!apply_configuration_change()) return false;
  return !store || store_applied_configuration();
}

// ---- Configuration reads --------------------------------------------------------------------------

void CommandsHandler::get_configuration(std::uint8_t id, Payload payload, vela::PacketSender* to) {
  // Held from the scratch record's filling on: waiting for the lock yields, and a link thread
  // that changes the configuration meanwhile refills the scratch record.
  const utils::mutex_scope_t hold(send_lock);
  const vela_mc_conf_t* source = &mc.get_configuration();
  if (id == Id::GetVelaConfDefault) {
    reflexio::set_to_default_values(scratch_configuration);
    source = &scratch_configuration;
  }
  conf_mask_t mask;
  if (!payload.empty()) {
    buffer::BufferReader reader(payload);
    const bool from_store = reader.read<std::uint8_t>() != 0;
    if (id == Id::PullSingleParam) {
      const std::uint8_t member = reader.read<std::uint8_t>();
      // 129 asks for no member (an empty reply); above that there is nothing to answer.
      if (member > kMembers) return;
      mask.set();
      if (member < kMembers) mask.reset(member);
    } else if (reader.remaining() > 0) {
      read_mask_block(reader.rest(), mask);
    }
    if (from_store) {
      if (!conf_store::read_configuration(scratch_configuration)) return;
      source = &scratch_configuration;
    }
  }
  packet_buffer[0] = std::byte{id};
  const std::size_t size = reflexio::to_bytes(*source, std::span(packet_buffer).subspan(1), mask);
  mc_trace::packet_line("[MC]sending", id, 1 + size);
  send_packet(std::span(packet_buffer).first(1 + size), to);
}

// ---- Single-purpose changes -----------------------------------------------------------------------

void CommandsHandler::scan_bus(Payload payload, vela::PacketSender* to) {
  const std::uint8_t own = mc.get_configuration().can_bus_id;
  if (payload.empty()) return reply_value(Id::ScanBus, own, to);
  // Any other length, or an old id that is not this node's, is for another node.
  if (payload.size() != 2 || byte_at(payload, 0) != own) return;
  const std::uint8_t requested = byte_at(payload, 1);
  if (requested == own) return reply_value(Id::ScanBus, own, to);
  begin_configuration_change().can_bus_id = requested;
  // The new id is in effect either way; a failed store reports the old one.
  const bool stored = apply_configuration_change() && mc.store_configuration(nullptr);
  reply_value(Id::ScanBus, stored ? requested : own, to);
}

void CommandsHandler::can_baudrate(Payload payload, vela::PacketSender* to) {
  if (payload.size() != 1) {
    const auto code = static_cast<std::uint32_t>(mc.get_configuration().can_baudrate);
    return reply_value(Id::CanBaudrate, code, to);
  }
  const std::uint8_t code = byte_at(payload, 0);
  // A rate the bus cannot run would cut the node off its bus, now and after every restart.
  if (code > CAN_Baudrate_wrapper_t::_8M) THROW_APP_EXCEPTION("unknown CAN bit rate", static_cast<int>(code));
  begin_configuration_change().can_baudrate = static_cast<CAN_Baudrate_wrapper_t::EnumType>(code);
  if (!apply_configuration_change()) return;
  // Stores the record as given, so the changed flag stays as it is; nothing is reported.
  static_cast<void>(mc.store_configuration(&scratch_configuration));
}

void CommandsHandler::set_speed_pid(Payload payload, vela::PacketSender* to) {
  buffer::BufferReader reader(payload);
  const auto kp = reader.read<float>();
  const auto ki = reader.read<units::frequency::hertz_t>();
  const auto kd = reader.read<units::time::second_t>();
  vela_mc_conf_t& changed = begin_configuration_change();
  changed.speed_kp = kp;
  changed.speed_ki = ki;
  changed.speed_kd = kd;
  if (!apply_configuration_change()) return;
  acknowledge(Id::SetSpeedPID, reader.rest(), to);
}

void CommandsHandler::get_speed_pid(vela::PacketSender* to) {
  const vela_mc_conf_t& live = mc.get_configuration();
  std::array<std::byte, 12> gains{};
  buffer::BufferWriter writer(gains);
  writer.write(live.speed_kp);
  writer.write(live.speed_ki);
  writer.write(live.speed_kd);
  reply(Id::GetSpeedPID, gains, to);
}

void CommandsHandler::set_max_current(Payload payload, vela::PacketSender* to) {
  buffer::BufferReader reader(payload);
  const auto limit = reader.read<units::current::ampere_t>();
  begin_configuration_change().phase_current_max = limit;
  if (!apply_configuration_change()) return;
  acknowledge(Id::SetMaxCurrent, reader.rest(), to);
}

void CommandsHandler::clear_configuration(vela::PacketSender* to) {
  reply_status(Id::ClearConf, conf_store::clear_store(), to);
}

void CommandsHandler::icmu_calibration_data(Payload payload, vela::PacketSender* to) {
  icmu_calib_configuration calibration;
  reflexio::from_bytes(payload, calibration);
  begin_configuration_change().icmu_config = calibration;
  if (!apply_configuration_change() || !mc.store_configuration(nullptr)) {
    return reply_status(Id::IcmuCalibrationData, false, to);
  }
  EncoderAdapter& sensor = mc.encoder();
  if (sensor.configure_iCMU(mc.get_configuration().icmu_config)) {
    return reply_status(Id::IcmuCalibrationData, true, to);
  }
  for (std::size_t i = 0; i < sensor.configuration_statuses.size(); ++i) {
    const auto status = static_cast<int>(sensor.configuration_statuses[i]);
    if (status != 0) vela::comm::printf("calibration status [%d] = %d", static_cast<int>(i), status);
  }
  vela::comm::printf("Some parameters were not saved to icmu encoder: \n");
  reply_status(Id::IcmuCalibrationData, false, to);
}

void CommandsHandler::set_position_zero(Payload payload, vela::PacketSender* to) {
  buffer::BufferReader reader(payload);
  const bool store = reader.read<std::uint8_t>() != 0;
  bool done = false;
  if (reader.remaining() == 0) {
    done = mc.set_output_position_zero(store);
  } else {
    done = mc.set_output_position_zero(reader.read<units::angle::degree_t>(), store);
  }
  std::array<std::byte, 5> value{};
  buffer::BufferWriter writer(value);
  writer.write(std::uint8_t{done ? std::uint8_t{0} : std::uint8_t{1}});
  writer.write(mc.get_configuration().position_zero);
  reply(Id::SetPositionZero, value, to);
  mc.heartbeat.reset();
}

// ---- Firmware ---------------------------------------------------------------------------------------

void CommandsHandler::jump_to_bootloader(Payload payload) {
  buffer::BufferReader reader(payload);
  switch (reader.read<std::uint8_t>()) {
    case 1: bootlink::reset_in_recovery_mode(0);
    case 2: bootlink::reset_in_update_mode(0);
    default: return;
  }
}

void CommandsHandler::erase_new_app(vela::PacketSender* to) {
  mc.release_motor();
  const std::int32_t result =
      with_flash_locks(mc, [] { return flash::erase_zone_if_not_empty(vela::mock::get_flash_sector(kUpdateSector)); });
  reply_value(Id::EraseNewApp, result, to);
}

void CommandsHandler::write_new_app_data(Payload payload, vela::PacketSender* to) {
  buffer::BufferReader reader(payload);
  const auto index = reader.read<std::uint16_t>();
  const auto crc = reader.read<std::uint32_t>();
  const auto count = reader.read<std::uint8_t>();
  const std::span<const std::byte> data = reader.rest().first(std::min<std::size_t>(count, reader.remaining()));
  reader.increment_index(count);  // raises when the chunk is shorter than announced
  const std::int32_t result =
      bootlink::remote_write_data(vela::mock::get_flash_sector(kUpdateSector), index, crc, data);
  reply_value(Id::WriteNewAppData, result, to);
}

void CommandsHandler::bootloader_install(Payload payload, vela::PacketSender* to) {
  const bool combined = !payload.empty() && payload[0] != std::byte{0};
  const std::int32_t result = with_flash_locks(mc, [combined] { return bootlink::update_bootloader(combined); });
  reply_status(Id::BootloaderInstall, result == 0, to);
}

}  // namespace vela
