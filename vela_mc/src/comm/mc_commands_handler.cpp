// The motor controller's packet dispatch: the id table with its input gate and heartbeat,
// motion commands with their acknowledgement, the fault feed, state uploads and their mask,
// sample collection, identity replies, gateway wrapping, console text and the packets the
// device sends by itself. The configuration and firmware packets are in
// mc_configuration_packets.cpp.
#include "vela_mc/mc_commands_handler.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "app_utils/buffer.h"
#include "app_utils/exception.h"
#include "app_utils/reflexio.h"
#include "common/build_info.h"
#include "mc_packet_trace.h"
#include "mock/vela_mc/debug_unit.h"
#include "vela_mc/build_flags.h"
#include "vela_mc/mc_sample.h"
#include "vela_mc/mutex_scope.h"
#include "vela_mc/state_sampler.h"
#include "vela_mc/unique_id.h"
#include "vela_mc/vela_mc.h"

namespace vela {
namespace {

using Id = VelaPacketID_wrapper_t;

// Bits of the upload mask in ConfigureStateUpload's mask bytes.
constexpr std::size_t kUploadMaskBytes = 3;

// FaultFeed actions, the first payload byte.
enum FaultFeedAction : std::uint8_t {
  kFeedOff = 0,
  kFeedOn = 1,
  kFeedAcknowledge = 2,
  kPresentFault = 3,
  kLatestRecordedFault = 4,
  kFaultReport = 5,  // the device's own report
};

std::uint8_t byte_at(std::span<const std::byte> bytes, std::size_t index) {
  return std::to_integer<std::uint8_t>(bytes[index]);
}

// The ids a motion command carries out only while the application accepts input.
bool is_gated(std::uint8_t id) {
  return (id >= Id::SetDutyCycle && id <= Id::SetLockBrake) || (id >= Id::SetPosition && id <= Id::SetTorque);
}

}  // namespace

CommandsHandler::CommandsHandler(vela_mc_t& mc) : commands::CommandsHandler(std::byte{21}), mc(mc) {}

void CommandsHandler::process_packet_impl(std::span<const std::byte> packet, vela::PacketSender* sender) {
  const std::uint8_t id = byte_at(packet, 0);
  mc_trace::packet_line("[MC]receives", id, packet.size());
  if (is_gated(id) && !mc.is_input_allowed()) return;
  try {
    dispatch(id, packet.subspan(1), sender);
  } catch (const app_utils::Exception& error) {
    // Short payloads, masks longer than the packet, record data that ends early: the
    // location and back trace are of no use in the drop line.
    std::string_view reason = app_utils::stripTrace(error.what());
    reason.remove_prefix(std::min(reason.size(), reason.find_first_not_of(" \n")));
    drop(packet, reason);
  } catch (const std::logic_error& error) {
    drop(packet, error.what());
  }
}

void CommandsHandler::drop(std::span<const std::byte> packet, std::string_view reason) {
  ++dropped_packets;
  if (!mc_trace::tracing()) return;
  const app_utils::BlockIndent line(app_utils::make_string("[MC]drops", mc_trace::packet_id(byte_at(packet, 0)),
                                                           packet.size(), "B:", reason, "@",
                                                           mc_trace::simulated_now()));
}

void CommandsHandler::dispatch(std::uint8_t id, Payload payload, vela::PacketSender* sender) {
  vela::PacketSender* const to = get_sender(sender);
  switch (id) {
    case Id::ScanBus: return scan_bus(payload, to);
    case Id::JumpToBootloader: return jump_to_bootloader(payload);
    case Id::EraseNewApp: return erase_new_app(to);
    case Id::WriteNewAppData: return write_new_app_data(payload, to);
    case Id::BootloaderInstall: return bootloader_install(payload, to);
    case Id::CanBaudrate: return can_baudrate(payload, to);
    case Id::SetVelaConf: {
      const bool done = set_conf_from_data(Id::SetVelaConf, payload.data(), payload.size());
      return reply_status(id, done, to);
    }
    case Id::GetVelaConf:
    case Id::GetVelaConfDefault:
    case Id::PullSingleParam: return get_configuration(id, payload, to);
    case Id::CollectSamples: return collect_samples(payload, sender);
    case Id::FaultFeed: return fault_feed(payload, to);
    case Id::AsciiProtocol:
      return process_ascii_commands(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    case Id::GatewayWrap: return gateway_wrap(payload);
    case Id::GetVersion: return get_version(to);
    case Id::SetDutyCycle:
    case Id::SetSpeed:
    case Id::Release:
    case Id::SetLockBrake:
    case Id::SetPosition:
    case Id::SetCurrent:
    case Id::SetTorque:
    case Id::SetMaxBrakeCurrent: return motion_command(id, payload, to);
    case Id::GetState:
      mc.refresh_mc_state();
      return upload_state();
    case Id::SetSpeedPID: return set_speed_pid(payload, to);
    case Id::GetSpeedPID: return get_speed_pid(to);
    case Id::HeartbeatPulse: return mc.heartbeat.reset();
    case Id::Reboot: return mc.reboot();
    case Id::ConfigureStateUpload: return configure_state_upload(payload, to);
    case Id::InitSession: return init_session(to);
    case Id::ClearConf: return clear_configuration(to);
    case Id::SetMaxCurrent: return set_max_current(payload, to);
    // Answered only by the veladuino build, which this firmware is not.
    case Id::GetMaxCurrent: return;
    case Id::IcmuCalibrationData: return icmu_calibration_data(payload, to);
    case Id::SetPositionZero: return set_position_zero(payload, to);
    case Id::PushSingleParam: {
      const bool done = set_conf_from_data(Id::PushSingleParam, payload.data(), payload.size());
      return reply_status(id, done, to);
    }
    default:
      // IcmuRawData and PlotData are the device's own; PlotConfig and ids without a name are
      // not the controller's.
      return print("unsupported packet ID: ", Enumatic<Id::EnumType>::to_string(mc_trace::packet_id(id)));
  }
}

// ---- Replies ----------------------------------------------------------------------------------

void CommandsHandler::reply(std::uint8_t id, std::span<const std::byte> value, vela::PacketSender* to) {
  const utils::mutex_scope_t hold(send_lock);
  buffer::BufferWriter writer(packet_buffer);
  writer.write(id);
  writer.write_bytes(value);
  mc_trace::packet_line("[MC]sending", id, writer.size());
  send_packet(writer.written(), to);
}

void CommandsHandler::reply_status(std::uint8_t id, bool success, vela::PacketSender* to) {
  const std::byte status = success ? SUCCESS_CODE : ERROR_CODE;
  reply(id, std::span(&status, 1), to);
}

void CommandsHandler::acknowledge(std::uint8_t id, Payload rest, vela::PacketSender* to) {
  if (!rest.empty() && rest[0] == std::byte{1}) reply_status(id, true, to);
}

// ---- Motion ---------------------------------------------------------------------------------------

void CommandsHandler::motion_command(std::uint8_t id, Payload payload, vela::PacketSender* to) {
  Payload rest = payload;
  float value = 0.0f;
  // Release has no argument; SetPosition's angle is skipped when there is no sensor to aim
  // with, but its acknowledgement byte stays the fifth.
  if (id != Id::Release) buffer::consume(rest, value);
  // A target that is not finite would stay in the control loops: the target stays as it was.
  if (!std::isfinite(value)) throw std::invalid_argument("the target is not finite");
  switch (id) {
    case Id::SetDutyCycle: mc.set_dutycycle(units::dutycycle_dim::dutycycle_t(value)); break;
    case Id::SetSpeed: mc.set_speed_target(units::angular_velocity::rpm_t(value)); break;
    case Id::Release: mc.release_motor(); break;
    case Id::SetLockBrake: mc.set_lockbrake(units::current::ampere_t(value)); break;
    case Id::SetPosition:
      if (mc.encoder().is_configured()) {
        mc.set_position_target(units::angle::degree_t(value));
      } else {
        printf("cannot set position - encoder not configured");
      }
      break;
    case Id::SetCurrent: mc.set_current(units::current::ampere_t(value), units::current::ampere_t(0.0f)); break;
    case Id::SetTorque:
      mc.set_current(units::current::ampere_t(value / kTorquePerAmpere), units::current::ampere_t(0.0f));
      break;
    case Id::SetMaxBrakeCurrent: mc.set_brake_current(units::current::ampere_t(value)); break;
    default: throw std::invalid_argument("not a motion command");
  }
  mc.heartbeat.reset();
  acknowledge(id, rest, to);
}

// ---- Faults -------------------------------------------------------------------------------------

void CommandsHandler::fault_feed(Payload payload, vela::PacketSender* to) {
  Payload rest = payload;
  std::uint8_t action = 0;
  buffer::consume(rest, action);
  switch (action) {
    case kFeedOff: mc.fault_feed_enabled = false; break;
    case kFeedOn: mc.fault_feed_enabled = true; break;
    case kFeedAcknowledge: break;
    case kPresentFault: {
      const std::array<std::byte, 2> value{std::byte{action}, std::byte{static_cast<std::uint8_t>(mc.get_fault())}};
      return reply(Id::FaultFeed, value, to);
    }
    case kLatestRecordedFault: {
      const fault_history_t& history = mc.get_fault_history();
      const FaultType_wrapper_t::EnumType fault = history.count == 0 ? FaultType_wrapper_t::NoFault : history.newest().fault;
      const std::array<std::byte, 2> value{std::byte{action}, std::byte{static_cast<std::uint8_t>(fault)}};
      return reply(Id::FaultFeed, value, to);
    }
    default: return;  // kFaultReport and above
  }
  acknowledge(Id::FaultFeed, rest, to);
}

void CommandsHandler::send_fault_state() {
  std::array<std::byte, 3> packet{};
  buffer::write(packet, Id::FaultFeed, kFaultReport, mc.get_fault());
  send_packet(packet, nullptr);
}

// ---- State upload ---------------------------------------------------------------------------------

void CommandsHandler::upload_state() {
  // Each upload builds on its sender's stack: a CAN send yields between its frames, and an
  // upload on another link meanwhile neither rewrites these bytes nor waits for them.
  std::array<std::byte, kStateBufferSize> packet{std::byte{Id::GetState}};
  const std::size_t size = reflexio::to_bytes(mc.state, std::span(packet).subspan(1), mc.feed_mask);
  send_packet(std::span(packet).first(1 + size), nullptr);
}

void CommandsHandler::configure_state_upload(Payload payload, vela::PacketSender* to) {
  auto& mask = mc.feed_mask;
  if (payload.empty()) {
    std::array<std::byte, kUploadMaskBytes> bytes{};
    for (std::size_t i = 0; i < mask.size(); ++i) {
      if (mask[i]) bytes[i / 8] |= std::byte{static_cast<std::uint8_t>(1u << (i % 8))};
    }
    return reply(Id::ConfigureStateUpload, bytes, to);
  }
  Payload rest = payload;
  float frequency = 0.0f;
  buffer::consume(rest, frequency);
  // A negative or NaN rate leaves the feed as it is.
  if (frequency >= 0.0f) mc.set_state_feed_freq(units::frequency::hertz_t(frequency));
  if (!rest.empty()) {
    const std::size_t count = std::min(kUploadMaskBytes, rest.size());
    for (std::size_t i = 0; i < mask.size(); ++i) {
      mask[i] = i / 8 < count && ((byte_at(rest, i / 8) >> (i % 8)) & 1u) != 0;
    }
  }
  const std::byte done{0};
  reply(Id::ConfigureStateUpload, std::span(&done, 1), to);
}

// ---- Samples ------------------------------------------------------------------------------------

void CommandsHandler::collect_samples(Payload payload, vela::PacketSender* sender) {
  mc_sample_spec_t spec;
  reflexio::from_bytes(payload, spec);
  StateSampler& sampler = mc.stateSampler();
  sampler.set_sender(get_sender(sender));
  // The request asks for a sample every decimation + 1 interrupts; the sampler takes
  // interrupts per sample.
  const std::size_t interrupts_per_sample = std::size_t{spec.decimation} + 1;
  sampler.start_sampling(spec.mode, spec.num_samples, interrupts_per_sample, spec.send_mode, true);
}

// ---- Identity -------------------------------------------------------------------------------------

void CommandsHandler::get_version(vela::PacketSender* to) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  const std::uint8_t* const uid = hw::getSTM32_UUID();
  std::array<char, 2 * hw::kUniqueIdBytes> uid_text{};
  for (std::size_t i = 0; i < hw::kUniqueIdBytes; ++i) {
    uid_text[2 * i] = kDigits[uid[i] >> 4];
    uid_text[2 * i + 1] = kDigits[uid[i] & 0xF];
  }
  const std::string timestamp = version::compilation_timestamp();
  const std::string revision = version::git_rev();
  const std::string_view name = vela_mc_t::get_name(mc.get_configuration());

  const utils::mutex_scope_t hold(send_lock);
  buffer::BufferWriter writer(packet_buffer);
  const auto text = [&writer](std::string_view part) { writer.write_bytes(std::as_bytes(std::span(part))); };
  writer.write(std::uint8_t{Id::GetVersion});
  text(kIdentity);
  for (const std::string_view part : {std::string_view(timestamp), std::string_view(revision), name,
                                      std::string_view(uid_text.data(), uid_text.size())}) {
    text("|");
    text(part);
  }
  mc_trace::packet_line("[MC]sending", Id::GetVersion, writer.size());
  send_packet(writer.written(), to);
}

void CommandsHandler::init_session(vela::PacketSender* to) {
  const auto device_word = static_cast<std::uint16_t>((DBGMCU->IDCODE & 0xFFFu) |
                                                      (velaconf::in_gateway_mode ? 1u << 12 : 0u));
  std::array<std::byte, 4> value{};
  buffer::BufferWriter writer(value);
  writer.write(device_word);
  writer.write(mc.canAdapter().get_node_id());
  writer.write(std::uint8_t{mc.conf_dirty ? std::uint8_t{1} : std::uint8_t{0}});
  reply(Id::InitSession, value, to);
}

// ---- Links ----------------------------------------------------------------------------------------

void CommandsHandler::gateway_wrap(Payload payload) {
  // A destination without a packet to carry is no request.
  if (payload.size() < 2) THROW_APP_EXCEPTION("exceeding buffer capacity");
  CANAdapter& can = mc.canAdapter();
  if (can.is_configured()) can.send_buffer(byte_at(payload, 0), payload.subspan(1));
}

// ---- Device-originated packets --------------------------------------------------------------------

void CommandsHandler::send_hfi_L(std::uint8_t index, units::inductance::microhenry_t inductance) {
  std::array<std::byte, 6> packet{};
  buffer::BufferWriter writer(packet);
  writer.write(std::uint8_t{Id::PlotData});
  writer.write(index);
  writer.write(inductance.value());
  send_packet(packet.data(), packet.size());
}

void CommandsHandler::send_icmu_raw_data() {
  std::uint16_t first = 0;
  std::uint16_t second = 0;
  if (mc.encoder().read_raw_data(first, second) != icmu::fctStatus::Success) return;
  std::array<std::byte, 5> packet{};
  buffer::BufferWriter writer(packet);
  writer.write(std::uint8_t{Id::IcmuRawData});
  writer.write(first);
  writer.write(second);
  send_packet(packet.data(), packet.size());
}

}  // namespace vela
