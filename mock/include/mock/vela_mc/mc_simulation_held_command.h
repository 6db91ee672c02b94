// The motion command a motor controller's firmware holds, read from the firmware, and given to it
// again through the firmware's own entry for its mode, as a host's command of the same mode and
// set-point would give it: how the simulation makes the motor follow a command that its motor
// model's hold kept from turning the motor.
#pragma once

#include <optional>
#include <string>

#include "app_utils/record_enums.h"

namespace vela {

class vela_mc_t;

struct held_command_t {
  ControlMode_wrapper_t::EnumType mode = ControlMode_wrapper_t::None;
  // In the terms the mode's entry takes: duty cycle, output rpm, output degrees or amperes.
  float setpoint = 0.0f;
  float second_current = 0.0f;  // a current command's second current, amperes
};

// The command the firmware drives the motor with; empty when it holds none (released, or
// stopped by a fault) or a fault is active.
std::optional<held_command_t> read_held_command(vela_mc_t& mc);
// Why the firmware cannot be given the command again; empty when it can.
std::string why_not_restartable(vela_mc_t& mc, const held_command_t& command);
// Whether the firmware's controller rests as after a release long past, so that a command
// starts its loops from a motor at rest: not driving, its gate charge counted down to none (its
// idle steps have set the current loops' integrators from the measured voltages) and the time it
// timed the motor below the open-loop speed forgotten (its thread forgets it once the output duty
// cycle is none; kept, it starts the open-loop sequence at once).
bool controller_at_rest(vela_mc_t& mc);
// Gives the command through the firmware's entry for its mode.
void give_command(vela_mc_t& mc, const held_command_t& command);
// The command as a log names it ("speed 300 rpm").
std::string describe(const held_command_t& command);

}  // namespace vela
