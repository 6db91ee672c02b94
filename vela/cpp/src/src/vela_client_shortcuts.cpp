// The actuator client's single-parameter shortcuts: PID gains and current limits through the
// masked configuration transfer on the live configuration, the node id, the position
// reference, the multi-turn setting, the encoder offset detection and the iC-MU calibration.
#include <array>
#include <optional>

#include "answer_forms.h"
#include "app_utils/buffer.h"
#include "app_utils/exception.h"
#include "app_utils/finite_argument.h"
#include "hub_log.h"
#include "vela/vela_client.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using PacketId = VelaPacketID_wrapper_t;
using Conf = vela_mc_conf_t;

constexpr auto kSingleParameterTimeout = 100ms;
constexpr bool kLive = false;
constexpr std::size_t kCanBusIdMember = Conf::member_index(&Conf::can_bus_id);
constexpr std::size_t kPositionZeroMember = Conf::member_index(&Conf::position_zero);
constexpr auto kMultiTurnMember = static_cast<std::uint8_t>(Conf::member_index(&Conf::use_multi_turn_position));

std::byte flag_byte(bool flag) { return flag ? std::byte{1} : std::byte{0}; }

// The mask with the member's bit alone.
VelaClient::config_mask_t only(std::size_t member) { return VelaClient::config_mask_t().set(member); }

}  // namespace

// ---- Gains and limits ----------------------------------------------------------------------

std::tuple<float, units::frequency::hertz_t, units::time::second_t> VelaClient::pull_speed_pid() {
  const Conf conf = pull_configuration(kLive, Conf::make_vars_mask(&Conf::speed_kp, &Conf::speed_ki, &Conf::speed_kd));
  return {conf.speed_kp, conf.speed_ki, conf.speed_kd};
}

bool VelaClient::push_speed_pid(float kp, units::frequency::hertz_t ki, units::time::second_t kd) {
  VELA_HUB_LOG(hub, kp, ki, kd);
  Conf conf;
  conf.speed_kp = kp;
  conf.speed_ki = ki;
  conf.speed_kd = kd;
  return push_configuration(conf, kLive, Conf::make_vars_mask(&Conf::speed_kp, &Conf::speed_ki, &Conf::speed_kd));
}

std::tuple<float, units::frequency::hertz_t, units::time::second_t> VelaClient::pull_position_pid() {
  const Conf conf =
      pull_configuration(kLive, Conf::make_vars_mask(&Conf::position_kp, &Conf::position_ki, &Conf::position_kd));
  return {conf.position_kp, conf.position_ki, conf.position_kd};
}

bool VelaClient::push_position_pid(float kp, units::frequency::hertz_t ki, units::time::second_t kd) {
  VELA_HUB_LOG(hub, kp, ki, kd);
  Conf conf;
  conf.position_kp = kp;
  conf.position_ki = ki;
  conf.position_kd = kd;
  return push_configuration(conf, kLive,
                            Conf::make_vars_mask(&Conf::position_kp, &Conf::position_ki, &Conf::position_kd));
}

units::current::ampere_t VelaClient::pull_max_current() {
  return pull_configuration(kLive, Conf::make_vars_mask(&Conf::phase_current_max)).phase_current_max;
}

bool VelaClient::push_max_current(units::current::ampere_t current) {
  VELA_HUB_LOG(hub, current);
  Conf conf;
  conf.phase_current_max = current;
  return push_configuration(conf, kLive, Conf::make_vars_mask(&Conf::phase_current_max));
}

units::current::ampere_t VelaClient::pull_max_supply_current() {
  return pull_configuration(kLive, Conf::make_vars_mask(&Conf::supply_current_max)).supply_current_max;
}

bool VelaClient::push_max_supply_current(units::current::ampere_t current) {
  VELA_HUB_LOG(hub, current);
  Conf conf;
  conf.supply_current_max = current;
  return push_configuration(conf, kLive, Conf::make_vars_mask(&Conf::supply_current_max));
}

// ---- Node id and position reference --------------------------------------------------------
//
// These change one member on the node without the caches knowing its new value: like a push,
// they mark it stale in each storage they change (the node id is stored as it is applied). A store
// keeps the node's live id with the rest, so it changes where the node comes back: it goes in the
// restart turn (VelaSerialHub::restart_turn), as a multi-turn setting stored below does.

bool VelaClient::push_node_id(std::uint8_t new_id) {
  mark_stale(false, only(kCanBusIdMember));
  mark_stale(true, only(kCanBusIdMember));
  const VelaSerialHub::Operation operation(hub);
  // The id read in the restart turn, which a restart that moves the client holds until it did.
  const std::optional<AsyncPacketHandler::ExchangeScope> restart_turn = hub.restart_turn();
  return hub.move_node_id(get_node_id(), new_id);
}

bool VelaClient::reset_position_zero(bool store_to_flash) {
  VELA_HUB_LOG(hub, store_to_flash);
  mark_stale(false, only(kPositionZeroMember));
  mark_stale(store_to_flash, only(kPositionZeroMember));
  const std::array request{std::byte{PacketId::SetPositionZero}, flag_byte(store_to_flash)};
  const std::optional<AsyncPacketHandler::ExchangeScope> restart_turn =
      hub.restart_turn(store_to_flash ? VelaSerialHub::RestartTurnUse::store : VelaSerialHub::RestartTurnUse::none);
  return send_bytes_wait_ok(request, kSingleParameterTimeout);
}

bool VelaClient::push_position_zero(units::angle::degree_t zero_position, bool store_to_flash) {
  VELA_HUB_LOG(hub, zero_position, store_to_flash);
  app_utils::require_finite("zero_position", zero_position);
  mark_stale(false, only(kPositionZeroMember));
  mark_stale(store_to_flash, only(kPositionZeroMember));
  std::array<std::byte, 6> request{};
  buffer::BufferWriter writer(request);
  writer.write(static_cast<std::uint8_t>(PacketId::SetPositionZero));
  writer.write(static_cast<std::uint8_t>(store_to_flash ? 1 : 0));
  writer.write(zero_position);
  const std::optional<AsyncPacketHandler::ExchangeScope> restart_turn =
      hub.restart_turn(store_to_flash ? VelaSerialHub::RestartTurnUse::store : VelaSerialHub::RestartTurnUse::none);
  return send_bytes_wait_ok(request, kSingleParameterTimeout);
}

// ---- Multi-turn position -------------------------------------------------------------------

bool VelaClient::pull_multi_turn_position(bool stored) {
  VELA_HUB_LOG(hub, stored);
  const std::array request{std::byte{PacketId::PullSingleParam}, flag_byte(stored), std::byte{kMultiTurnMember}};
  const std::vector<std::byte> reply = send_bytes_wait_reply(request, kSingleParameterTimeout);
  const reflexio::member_descriptor_t& member = *Conf::s_member_var_register[kMultiTurnMember];
  const std::byte value = detail::answer_value(reply, member.name, member.serial_size())[0];
  // A flag travels as 0 or 1: another byte (a late stored id, say) answers another question.
  if (value > std::byte{1}) {
    detail::refuse_answer(reply, member.name, "which is one byte, 0 or 1");
  }
  return value != std::byte{0};
}

bool VelaClient::push_multi_turn_position(bool use_multi_turn, bool store_to_flash) {
  VELA_HUB_LOG(hub, use_multi_turn, store_to_flash);
  const std::array request{std::byte{PacketId::PushSingleParam}, flag_byte(store_to_flash),
                           std::byte{kMultiTurnMember}, flag_byte(use_multi_turn)};
  const std::optional<AsyncPacketHandler::ExchangeScope> restart_turn =
      hub.restart_turn(store_to_flash ? VelaSerialHub::RestartTurnUse::store : VelaSerialHub::RestartTurnUse::none);
  return send_bytes_wait_ok(request, kSingleParameterTimeout);
}

// ---- Calibration ---------------------------------------------------------------------------

bool VelaClient::run_encoder_offset_detection(milliseconds timeout) {
  // 100 samples of high-frequency-injection tracking against the encoder; 1 sets the offset.
  const std::vector<std::string> lines = send_ascii_command("track_hfi 100 1", timeout);
  return timeout == milliseconds::zero() || !lines.empty();
}

void VelaClient::calibrate_icmu_encoder(float /*num_rotations*/, bool /*manual*/, bool /*debug*/) {
  THROW_APP_EXCEPTION("ICMU encoder feature is not present in this build");
}

}  // namespace vela
