// The firmware's held motion command, read back from its controller and given again through the
// application's entries, which the host's motion packets reach too.
#include "mock/vela_mc/mc_simulation_held_command.h"

#include "app_utils/enumatic.h"
#include "app_utils/make_string.h"
#include "vela_mc/vela_mc.h"

namespace vela {
namespace {

using mode = ControlMode_wrapper_t;
using units::angle::degree_t;
using units::angular_velocity::rpm_t;
using units::current::ampere_t;
using units::dutycycle_dim::dutycycle_t;

}  // namespace

// Yields a command only while the controller drives in some mode and no fault stands. The setpoint
// is kept as a bare number in the unit that give_command wraps it in again: rpm for speed, degrees
// for position, amperes for currents.
std::optional<held_command_t> read_held_command(vela_mc_t& mc) {
  const foc_controller_t& foc = mc.get_controller();
  if (foc.get_control_mode() == mode::None || mc.get_fault() != FaultType_wrapper_t::NoFault) return std::nullopt;
  held_command_t command{foc.get_control_mode()};
  switch (command.mode) {
    case mode::DutyCycle: command.setpoint = mc.get_dutycycle_target().value(); break;
    case mode::Speed: command.setpoint = foc.get_speed_target().value(); break;
    case mode::Position: command.setpoint = foc.get_position_target().value(); break;
    case mode::Current:
      // The sign takes the controller's q current back to the terms of set_current, which
      // give_command calls: with a sign of -1, a current_cmd_q of 5 A is held as -5 A.
      command.setpoint = mc.e_to_m_sign() * foc.current_cmd_q.value();
      command.second_current = foc.current_cmd_d.value();
      break;
    case mode::ActiveBrake: command.setpoint = foc.current_cmd_q.value(); break;
    // A lock brake's current sits on the d axis, the other brake's on the q axis; neither takes
    // the sign.
    case mode::LockBrake: command.setpoint = foc.current_cmd_d.value(); break;
    // Other modes leave with the mode alone, which why_not_restartable then turns down.
    default: break;
  }
  return command;
}

// An empty string means the command may be given again. It is asked before the release and once
// more just before the command is given, since a routine may have started in between.
std::string why_not_restartable(vela_mc_t& mc, const held_command_t& command) {
  // A routine's own drive is no command: given again under it, it would take the routine's motor.
  if (mc.input_locked > 0) return "a routine of the firmware drives the motor";
  switch (command.mode) {
    case mode::DutyCycle:
    case mode::Speed:
    case mode::Position:
    case mode::Current:
    case mode::ActiveBrake:
    // Keep this list equal to the cases of give_command: a mode let through here but absent there
    // would be logged as restarted while nothing was given.
    case mode::LockBrake: return {};
    default:
      return "it is none of the motion packets' commands, which alone are given again";
  }
}

bool controller_at_rest(vela_mc_t& mc) {
  const foc_controller_t& foc = mc.get_controller();
  // The mode alone does not tell rest: gate charging and the open-loop wait must have run out too.
  // Until then follow_held_command returns without moving the restart on.
  return foc.get_control_mode() == mode::None && foc.gate_charge_count == 0 && foc.openloop_wait.value() == 0.0f;
}

void give_command(vela_mc_t& mc, const held_command_t& command) {
  switch (command.mode) {
    case mode::DutyCycle: mc.set_dutycycle(dutycycle_t(command.setpoint)); break;
    case mode::Speed: mc.set_speed_target(rpm_t(command.setpoint)); break;
    case mode::Position: mc.set_position_target(degree_t(command.setpoint)); break;
    case mode::Current: mc.set_current(ampere_t(command.setpoint), ampere_t(command.second_current)); break;
    case mode::ActiveBrake: mc.set_brake_current(ampere_t(command.setpoint)); break;
    case mode::LockBrake: mc.set_lockbrake(ampere_t(command.setpoint)); break;
    default: break;
  }
}

std::string describe(const held_command_t& command) {
  switch (command.mode) {
    case mode::DutyCycle: return app_utils::make_string("duty cycle", command.setpoint);
    case mode::Speed: return app_utils::make_string("speed", rpm_t(command.setpoint));
    case mode::Position: return app_utils::make_string("position", degree_t(command.setpoint));
    case mode::Current:
      return app_utils::make_string("current", ampere_t(command.setpoint), "and second current",
                                    ampere_t(command.second_current));
    case mode::ActiveBrake: return app_utils::make_string("brake current", ampere_t(command.setpoint));
    case mode::LockBrake: return app_utils::make_string("lock brake", ampere_t(command.setpoint));
    // No setpoint was read for these modes, so the name is all there is to tell.
    default: return std::string(Enumatic<mode::EnumType>::to_string(command.mode));
  }
}

}  // namespace vela
