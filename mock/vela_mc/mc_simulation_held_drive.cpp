// While the motor model is held the firmware drives nothing: a rotor that cannot move would only
// wind up the firmware's loops, and their wound state would meet the motor once it moves again.
#include <string>

#include "app_utils/block_indent.h"
#include "app_utils/enumatic.h"
#include "app_utils/make_string.h"
#include "mock/vela_mc/mc_simulation.h"
#include "vela_mc/vela_mc.h"

namespace vela {
namespace {

using mode = ControlMode_wrapper_t;
using units::angle::degree_t;
using units::angular_velocity::rpm_t;
using units::current::ampere_t;

// The command the firmware's controller drives with, as a log names it ("speed 300 rpm"), in the
// terms its entry took.
std::string describe_command(vela_mc_t& mc) {
  const foc_controller_t& foc = mc.get_controller();
  switch (foc.get_control_mode()) {
    case mode::DutyCycle: return app_utils::make_string("duty cycle", mc.get_dutycycle_target().value());
    case mode::Speed: return app_utils::make_string("speed", foc.get_speed_target());
    case mode::Position: return app_utils::make_string("position", foc.get_position_target());
    case mode::Current:
      return app_utils::make_string("current", mc.e_to_m_sign() * foc.current_cmd_q, "and second current",
                                    foc.current_cmd_d);
    case mode::ActiveBrake: return app_utils::make_string("brake current", foc.current_cmd_q);
    case mode::LockBrake: return app_utils::make_string("lock brake", foc.current_cmd_d);
    default: return std::string(Enumatic<mode::EnumType>::to_string(foc.get_control_mode()));
  }
}

}  // namespace

void MCSimulation::let_motor_go() {
  if (vela_mc_t* const mc = vela_mc.load()) mc->release_motor();
  resting_until_released = false;
}

void MCSimulation::release_drive_while_held() {
  vela_mc_t* const mc = vela_mc.load();
  if (mc == nullptr || mc->get_controller().get_control_mode() == mode::None) return;
  // A host's command is released once, and its line names it. A routine of the firmware (it
  // holds the input lock) drives again at each of its steps: one line for the whole hold.
  const bool routine = mc->input_locked > 0;
  if (!routine || !routine_release_told) {
    std::string line = app_utils::make_string(description(),
                                              "motor model held at rest until its environment changes; "
                                              "released the firmware's command:",
                                              describe_command(*mc));
    if (routine) line += " (a routine of the firmware drives the motor)";
    app_utils::BlockIndent{line};
  }
  routine_release_told = routine_release_told || routine;
  // A command to a motor released a while ago charges the gates for some control periods before
  // its loops run: the release comes first.
  resting_until_released = true;
  run_soon([this] { let_motor_go(); });
}

}  // namespace vela
