// The end of a motor model's hold: the motor follows the command the firmware holds, given
// again once the firmware's controller has come to rest from the drive that wound it up.
#include <cstdint>
#include <string>

#include "app_utils/block_indent.h"
#include "app_utils/make_string.h"
#include "mock/vela_mc/mc_simulation.h"
#include "vela_mc/vela_mc.h"

namespace vela {

void MCSimulation::let_motor_go() {
  vela_mc_t* const mc = vela_mc.load();
  if (mc != nullptr) mc->release_motor();
  resting_until_released = false;
  if (mc == nullptr || !pending_restart || pending_restart->stage != pending_restart_t::stage_t::releasing) return;
  pending_restart->stage = pending_restart_t::stage_t::winding_down;
  // Every motion packet pulses the heartbeat: a later pulse tells that the host spoke meanwhile.
  pending_restart->pulse = mc->heartbeat.last_pulse;
}

void MCSimulation::restart_held_command() {
  vela_mc_t* const mc = vela_mc.load();
  // The release of the failed step is still on its way: the motor follows that.
  if (mc == nullptr || resting_until_released) return;
  const std::optional<held_command_t> command = read_held_command(*mc);
  if (!command) return;
  if (const std::string why = why_not_restartable(*mc, *command); !why.empty()) {
    log_not_restarted(*command, why);
    return;
  }
  pending_restart = pending_restart_t{*command};
  resting_until_released = true;
  run_soon([this] { let_motor_go(); });
}

void MCSimulation::follow_held_command() {
  vela_mc_t* const mc = vela_mc.load();
  if (mc == nullptr || pending_restart->stage != pending_restart_t::stage_t::winding_down) return;
  if (!controller_at_rest(*mc)) return;
  pending_restart->stage = pending_restart_t::stage_t::due;
  run_soon([this] { give_held_command(); });
}

void MCSimulation::give_held_command() {
  vela_mc_t* const mc = vela_mc.load();
  if (mc == nullptr || !pending_restart) return;
  const held_command_t command = pending_restart->command;
  const std::uint32_t pulse = pending_restart->pulse;
  pending_restart.reset();
  // What the host or the firmware did since the release stands.
  const bool untouched = mc->get_controller().get_control_mode() == ControlMode_wrapper_t::None &&
                         mc->get_fault() == FaultType_wrapper_t::NoFault && mc->heartbeat.last_pulse == pulse;
  const std::string why = untouched ? why_not_restartable(*mc, command)
                                    : "the firmware took a command or a fault while its controller came to rest";
  if (!why.empty()) {
    log_not_restarted(command, why);
    return;
  }
  give_command(*mc, command);
  log_hold_end(app_utils::make_string("restarted the firmware's held command:", describe(command)));
}

void MCSimulation::log_not_restarted(const held_command_t& command, const std::string& why) const {
  log_hold_end(app_utils::make_string("the firmware's held command", describe(command), "is not restarted:", why));
}

void MCSimulation::log_hold_end(const std::string& outcome) const {
  app_utils::BlockIndent(
      app_utils::make_string(description(), "motor model hold ended on a change of its environment;", outcome));
}

}  // namespace vela
