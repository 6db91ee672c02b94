// Motion commands of the actuator client: one short packet each, acknowledged on request.
#include <array>

#include "app_utils/buffer.h"
#include "app_utils/finite_argument.h"
#include "hub_log.h"
#include "vela/vela_client.h"

namespace vela {
namespace {

using PacketId = VelaPacketID_wrapper_t;
using app_utils::require_finite;

// The flag byte that asks the node for an acknowledgement.
constexpr std::uint8_t kAcknowledge = 1;

}  // namespace

// Builds the packet shared by the commands that carry one number: the id, the value as a float
// and, when the caller will wait, the flag that asks for an acknowledgement. A zero timeout means
// send and go on, so the flag is left out.
bool VelaClient::send_command(VelaPacketID_wrapper_t::EnumType id, float value, milliseconds timeout) {
  // Room for the longest form: 1 byte of id, 4 of float and 1 of flag.
  std::array<std::byte, 6> payload{};
  buffer::BufferWriter writer(payload);
  writer.write(static_cast<std::uint8_t>(id));
  writer.write(value);
  if (timeout != milliseconds::zero()) {
    writer.write(kAcknowledge);
  }
  // Only the part written goes out: 5 bytes without the flag, 6 with it.
  return send_bytes(writer.written(), timeout);
}

// The finite check comes before the heartbeat and the send, so a refused NaN or infinity neither
// starts a keep-alive nor reaches the node. The other setpoint commands keep this order.
bool VelaClient::command_position(units::angle::degree_t position, milliseconds timeout) {
  VELA_HUB_LOG(hub, position);
  require_finite("position", position);
  start_heartbeat_if_needed();
  return send_command(PacketId::SetPosition, position.value(), timeout);
}

bool VelaClient::set_torque(units::torque::newton_meter_t torque, milliseconds timeout) {
  VELA_HUB_LOG(hub, torque);
  require_finite("torque", torque);
  start_heartbeat_if_needed();
  return send_command(PacketId::SetTorque, torque.value(), timeout);
}

// The bare number sent is in the parameter's unit, so 1500 rpm leaves as 1500.0.
bool VelaClient::command_speed(units::angular_velocity::rpm_t speed, milliseconds timeout) {
  VELA_HUB_LOG(hub, speed);
  require_finite("speed", speed);
  start_heartbeat_if_needed();
  return send_command(PacketId::SetSpeed, speed.value(), timeout);
}

bool VelaClient::command_dutycycle(units::dutycycle_dim::dutycycle_t dutycycle, milliseconds timeout) {
  VELA_HUB_LOG(hub, dutycycle);
  require_finite("dutycycle", dutycycle);
  start_heartbeat_if_needed();
  return send_command(PacketId::SetDutyCycle, dutycycle.value(), timeout);
}

bool VelaClient::command_current(units::current::ampere_t current, milliseconds timeout) {
  VELA_HUB_LOG(hub, current);
  require_finite("current", current);
  start_heartbeat_if_needed();
  return send_command(PacketId::SetCurrent, current.value(), timeout);
}

bool VelaClient::command_brake_current(units::current::ampere_t current, milliseconds timeout) {
  VELA_HUB_LOG(hub, current);
  require_finite("current", current);
  start_heartbeat_if_needed();
  return send_command(PacketId::SetMaxBrakeCurrent, current.value(), timeout);
}

// Built without send_command, which would put a float between the id and the flag.
bool VelaClient::release_motor(milliseconds timeout) {
  VELA_HUB_LOG(hub, timeout);
  // A released motor needs no keep-alive: no heartbeat is started.
  if (timeout == milliseconds::zero()) {
    const std::array payload{static_cast<std::byte>(PacketId::Release)};
    return send_bytes(payload, timeout);
  }
  // Here the flag follows the id directly, making 2 bytes.
  const std::array payload{static_cast<std::byte>(PacketId::Release), std::byte{kAcknowledge}};
  return send_bytes(payload, timeout);
}

// Unlike release_motor, this is a setpoint of 0 A, so it goes through the heartbeat start as well.
bool VelaClient::stop(milliseconds timeout) {
  VELA_HUB_LOG(hub);
  return command_current(units::current::ampere_t(0.0F), timeout);
}

}  // namespace vela
