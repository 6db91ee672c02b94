// Test helper: what a controller's motor did before a test changes its environment (never
// commanded, turning, released, positioning, driving a current, in a console routine, faulted,
// just rebooted), brought about through the packets a host sends, and the speed command that
// shows the motor turns afterwards.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app_utils/serial_buffer.h"
#include "mc_recovery_controller.h"

namespace mc_sim_test {

enum class Before { NeverCommanded, Released, Turning, Faulted, Positioning, DrivingCurrent, InRoutine, JustRebooted };

inline std::string name_of(Before before) {
  switch (before) {
    case Before::NeverCommanded: return "NeverCommanded";
    case Before::Released: return "Released";
    case Before::Turning: return "Turning";
    case Before::Faulted: return "Faulted";
    case Before::Positioning: return "Positioning";
    case Before::DrivingCurrent: return "DrivingCurrent";
    case Before::InRoutine: return "InRoutine";
    case Before::JustRebooted: return "JustRebooted";
  }
  return "";
}

namespace earlier_states_detail {

using app_utils::serial::make_buffer;
using u8 = std::uint8_t;
constexpr u8 kAcknowledge = 1;

// Whether the controller answers the command with its acknowledgement alone.
inline bool acknowledged(Controller& controller, const Packet& request, u8 id) {
  Packets answers = controller.exchange(request, 1);
  // States a routine fed while it ran may still be queued on the link.
  std::erase_if(answers, [](const Packet& answer) { return answer.at(0) == std::byte{235}; });
  return answers == Packets{vela_test::bytes({id, 0})};
}

inline void command(Controller& controller, const Packet& request, u8 id) {
  ASSERT_TRUE(acknowledged(controller, request, id)) << "packet " << int{id} << " is acknowledged";
}

// Restarts the controller and runs until its firmware is up again, within a bound that fails.
inline void reboot(Controller& controller) {
  constexpr milliseconds kRestartBound{1000};
  constexpr milliseconds kPoll{5};
  const std::size_t reboots = controller.num_reboots();
  EXPECT_EQ(controller.exchange(vela_test::bytes({239}), 0), Packets{});
  milliseconds waited{0};
  while (controller.num_reboots() == reboots && waited < kRestartBound) {
    controller.run(kPoll);
    waited += kPoll;
  }
  ASSERT_GT(controller.num_reboots(), reboots) << "the controller rebooted within " << kRestartBound.count() << " ms";
  // A task reaches the firmware once its start-up is done.
  controller.on_firmware([](vela::MCSimulation&) {});
}

inline bool input_locked(Controller& controller) {
  auto locked = std::make_shared<bool>(false);
  controller.on_firmware([locked](vela::MCSimulation&) { *locked = vela::vela_mc.input_locked > 0; });
  return *locked;
}

}  // namespace earlier_states_detail

// Runs until a routine the controller runs has ended and given commands back, within a bound
// that fails: a host's commands are refused meanwhile.
inline void finish_routine(Controller& controller) {
  constexpr milliseconds kRoutineBound{5000};
  milliseconds waited{0};
  while (earlier_states_detail::input_locked(controller) && waited < kRoutineBound) {
    controller.run(kSlice);
    waited += kSlice;
  }
  ASSERT_FALSE(earlier_states_detail::input_locked(controller))
      << "the routine ended within " << kRoutineBound.count() << " ms";
}

// Sends the speed command; false when the controller does not acknowledge it (a fault stop).
inline bool speed_command_acknowledged(Controller& controller) {
  using namespace earlier_states_detail;
  return acknowledged(controller, make_buffer(u8{232}, kCommandedRpm, kAcknowledge), 232);
}

inline void command_speed(Controller& controller) {
  ASSERT_TRUE(speed_command_acknowledged(controller)) << "the speed command is acknowledged";
}

// Brings about what the motor did before; a fatal failure says it could not.
inline void bring_about(Controller& controller, Before before) {
  using namespace earlier_states_detail;
  constexpr milliseconds kCommanded{100};
  switch (before) {
    case Before::NeverCommanded: return;
    case Before::Positioning:
      command(controller, make_buffer(u8{240}, 90.0f, kAcknowledge), 240);
      controller.run(kCommanded);
      break;
    case Before::DrivingCurrent:
      command(controller, make_buffer(u8{241}, 2.0f, kAcknowledge), 241);
      controller.run(kCommanded);
      break;
    case Before::InRoutine:
      // The routine (about 2 s) runs on, its motor turning, while the test changes the
      // environment; finish_routine waits for its end.
      controller.send(text_packet("measure_flux_linkage 0.1"));
      controller.run(kCommanded);
      ASSERT_GT(controller.output_rpm(), 0.0f) << "the routine turns the motor";
      ASSERT_TRUE(input_locked(controller)) << "the routine runs";
      return;
    case Before::JustRebooted:
      reboot(controller);
      break;
    case Before::Released:
    case Before::Turning:
    case Before::Faulted:
      command_speed(controller);
      controller.run(kCommanded);
      if (before == Before::Turning) {
        ASSERT_TRUE(turns_by_the_command(controller.output_rpm())) << "the motor turns";
      } else if (before == Before::Released) {
        EXPECT_EQ(controller.exchange(vela_test::bytes({233}), 0), Packets{});
      } else {
        // Over the supply limit, then back; the controller takes commands again once its fault
        // stop time has passed.
        controller.change_environment([](vela::env_state_t& env) { env.v_supply = units::voltage::volt_t(80.0f); });
        controller.run(milliseconds{50});
        ASSERT_EQ(controller.fault(), vela::FaultType_wrapper_t::OverVoltage) << "the controller faulted";
        controller.change_environment([](vela::env_state_t& env) { env.v_supply = units::voltage::volt_t(48.0f); });
        controller.run(kFaultStopTime);
      }
      break;
  }
  controller.run(milliseconds{50});
}

// After a speed command: runs in slices until the output turns by it or the bound has passed;
// keep_going may end the run early (a wall-clock guard). Returns the last speed read.
inline float run_until_turning(Controller& controller, milliseconds& into_command,
                               const std::function<bool()>& keep_going = [] { return true; }) {
  float rpm = controller.output_rpm();
  while (!turns_by_the_command(rpm) && into_command < kTurnBound && keep_going()) {
    controller.run(kSlice);
    into_command += kSlice;
    rpm = controller.output_rpm();
  }
  return rpm;
}

}  // namespace mc_sim_test
