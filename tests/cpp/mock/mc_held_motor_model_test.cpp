// A motor model held at rest on an environment value beyond its reach: a command given meanwhile
// is released at once, with a line that names it; once the environment is good again the motor
// rests released, the host's next command runs at once without a fault, and a stop given right
// after the good value stands, whichever road it takes.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app_utils/enumatic.h"
#include "app_utils/make_string.h"
#include "app_utils/vela_packet_id.h"
#include "mc_simulation_device.h"
#include "mock/vela/sim_thread_task.h"
#include "vela_mc/hwconf/vela_profiles.h"
#include "vela_mc/vela_mc.h"

namespace mc_sim_test {
namespace {

using milliseconds = std::chrono::milliseconds;
using units::angle::degree_t;
using units::angular_velocity::rpm_t;
using units::current::ampere_t;
using units::dutycycle_dim::dutycycle_t;
using Model = vela::VelaModel_wrapper_t::EnumType;
using Id = vela::VelaPacketID_wrapper_t;

constexpr float kCommandedRpm = 300.0f;
// The share of a speed command the output comes to: a T_220's speed loop settles near a third
// of it (60 rpm gives 18.5, 300 rpm 91, with no hold at all).
float settled_share(Model model) { return model == Model::VELA_T_220 ? 0.25f : 0.5f; }
constexpr float kCommandedAmperes = 2.0f;
constexpr float kCommandedDuty = 0.1f;
constexpr float kPositionStep = 90.0f;  // degrees past the output's angle at rest
// Near the target: the position loop settles within a few degrees.
constexpr float kPositionTolerance = 5.0f;
// A current or duty-cycle command turns the free output on and on: this far shows it follows.
constexpr float kTurnedDegrees = 20.0f;
// A stop that stands leaves the output where it rested.
constexpr float kRestingTolerance = 1.0f;
constexpr milliseconds kHeld{100};
constexpr milliseconds kSlice{5};
constexpr milliseconds kFollowBound{2000};
constexpr milliseconds kStopWatched{500};

const std::string kHeldLine = "vela_mc: m motor model held at rest until its environment changes; "
                              "released the firmware's command: ";

enum class Command { Speed, Position, Current, Duty };

const char* name_of(Command command) {
  switch (command) {
    case Command::Speed: return "Speed";
    case Command::Position: return "Position";
    case Command::Current: return "Current";
    case Command::Duty: return "Duty";
  }
  return "";
}

const char* name_of(Model model) {
  switch (model) {
    case Model::VELA_K_330: return "K330";
    case Model::VELA_K_110: return "K110";
    case Model::VELA_T_220: return "T220";
    default: return "Other";
  }
}

void hot_ambient(vela::env_state_t& env) { env.ambient_temp = units::temperature::celsius_t(3.4e38f); }

float wrapped(float degrees) { return std::fmod(std::fmod(degrees, 360.0f) + 360.0f, 360.0f); }
float angle_between(float a, float b) {
  const float d = wrapped(a - b);
  return std::fmin(d, 360.0f - d);
}

std::vector<std::string> lines_with(const std::string& log, std::string_view text) {
  std::vector<std::string> found;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

// A motion packet as the host's client sends it: the id, then the value as a little-endian float.
Packet motion_packet(Id::EnumType id, float value) {
  static_assert(sizeof(float) == 4);
  std::array<std::byte, 4> bytes{};
  std::memcpy(bytes.data(), &value, sizeof value);
  return {std::byte{static_cast<std::uint8_t>(id)}, bytes[0], bytes[1], bytes[2], bytes[3]};
}

vela::vela_mc_conf_t without_heartbeat_watch(Model model) {
  vela::vela_mc_conf_t conf;
  vela::set_defaults(conf, model, "m");
  conf.heartbeat_timeout = units::time::millisecond_t(0.0f);
  return conf;
}

// A controller of the model's hardware, with the firmware's watch of the host's heartbeat off
// as a script's user has it, held on an ambient temperature beyond the model's reach.
class HeldController {
 protected:
  explicit HeldController(Model model)
      : sim("m", vela::get_defaults(model), without_heartbeat_watch(model)),
        settles_at(settled_share(model) * kCommandedRpm) {
    sim.get_reply_sender().print_log_texts = false;
    boot(sim);
    target = wrapped(firmware_position() + kPositionStep);
    start_degrees = output_degrees();
  }

  // Holds the model, gives the command through the simulation's method meanwhile and returns the
  // environment before the hold, with the log of the hold.
  vela::env_state_t hold_under(Command command, std::string& log) {
    const vela::env_state_t good = sim.get_env_input();
    vela::env_state_t beyond = good;
    hot_ambient(beyond);
    testing::internal::CaptureStdout();
    sim.set_env_input(beyond);
    sim.run(kHeld);
    switch (command) {
      case Command::Speed: sim.set_speed(rpm_t(kCommandedRpm)); break;
      case Command::Position: sim.set_position(degree_t(target)); break;
      case Command::Current: sim.set_current(ampere_t(kCommandedAmperes), ampere_t(0.0f)); break;
      case Command::Duty: sim.set_dutycycle(dutycycle_t(kCommandedDuty)); break;
    }
    sim.run(kHeld);
    log = testing::internal::GetCapturedStdout();
    return good;
  }

  // The line that names the command released while held.
  std::string held_line(Command command) const {
    switch (command) {
      case Command::Speed: return kHeldLine + app_utils::make_string("speed", rpm_t(kCommandedRpm));
      case Command::Position: return kHeldLine + app_utils::make_string("position", degree_t(target));
      case Command::Current:
        return kHeldLine + app_utils::make_string("current", ampere_t(kCommandedAmperes), "and second current",
                                                  ampere_t(0.0f));
      case Command::Duty: return kHeldLine + app_utils::make_string("duty cycle", kCommandedDuty);
    }
    return {};
  }

  // The host's command, as its client sends it over USB.
  void host_gives(Command command) {
    switch (command) {
      case Command::Speed: sim.send_to_vela_USB(motion_packet(Id::SetSpeed, kCommandedRpm), true); break;
      case Command::Position: sim.send_to_vela_USB(motion_packet(Id::SetPosition, target), true); break;
      case Command::Current: sim.send_to_vela_USB(motion_packet(Id::SetCurrent, kCommandedAmperes), true); break;
      case Command::Duty: sim.send_to_vela_USB(motion_packet(Id::SetDutyCycle, kCommandedDuty), true); break;
    }
  }

  // Whether the motor does what the command asks, read from the model.
  bool follows(Command command) {
    switch (command) {
      case Command::Speed: return output_rpm() > settles_at && output_rpm() < 1.5f * kCommandedRpm;
      case Command::Position:
        return angle_between(output_degrees(), start_degrees + kPositionStep) < kPositionTolerance &&
               std::fabs(output_rpm()) < 0.1f * kCommandedRpm;
      case Command::Current:
      case Command::Duty: return output_rpm() > 0.0f && output_degrees() - start_degrees > kTurnedDegrees;
    }
    return false;
  }

  template <class Value, class Read>
  Value on_firmware(Read read) {
    return vela::read_on_sim_thread_and_wait<Value>(sim, read);
  }
  float firmware_position() {
    return on_firmware<float>([] { return vela::vela_mc.get_output_position(true).value(); });
  }
  vela::ControlMode_wrapper_t::EnumType firmware_mode() {
    return on_firmware<vela::ControlMode_wrapper_t::EnumType>(
        [] { return vela::vela_mc.get_controller().get_control_mode(); });
  }
  std::uint64_t faults_recorded() {
    return on_firmware<std::uint64_t>([] { return vela::vela_mc.get_fault_history().count; });
  }
  std::string newest_fault() {
    if (faults_recorded() == 0) return "none";
    return std::string(Enumatic<vela::FaultType>::to_string(
        on_firmware<vela::FaultType>([] { return vela::vela_mc.get_fault_history().newest().fault; })));
  }
  float output_rpm() { return sim.get_motor_model()->get_output_shaft_speed().value(); }
  // Unwrapped: the model's output angle counts whole turns.
  float output_degrees() { return sim.get_motor_model()->get_output_shaft_pos().value(); }

  vela::MCSimulation sim;
  const float settles_at;      // the least output speed a speed command comes to
  float target = 0.0f;         // the position command's, in the firmware's terms
  float start_degrees = 0.0f;  // the model's output angle at rest
};

// ---- The host's next command after the hold ----------------------------------------------------

struct NextCommandRow {
  Model model;
  Command command;
  milliseconds after_the_good_value;
};

void PrintTo(const NextCommandRow& row, std::ostream* out) {
  *out << name_of(row.model) << " " << name_of(row.command) << " " << row.after_the_good_value.count() << " ms";
}

class NextCommand : public HeldController, public testing::TestWithParam<NextCommandRow> {
 protected:
  NextCommand() : HeldController(GetParam().model) {}
};

TEST_P(NextCommand, RunsAtOnceWithoutAFault) {
  const NextCommandRow& row = GetParam();
  std::string held_log;
  const vela::env_state_t good = hold_under(row.command, held_log);
  EXPECT_EQ(lines_with(held_log, "released the firmware's command"), std::vector<std::string>{held_line(row.command)})
      << held_log;
  EXPECT_EQ(firmware_mode(), vela::ControlMode_wrapper_t::None) << "the firmware drives while the model is held";
  EXPECT_EQ(output_rpm(), 0.0f) << "held at rest";

  testing::internal::CaptureStdout();
  sim.set_env_input(good);
  if (row.after_the_good_value.count() > 0) sim.run(row.after_the_good_value);
  const float rested_degrees = output_degrees();
  const vela::ControlMode_wrapper_t::EnumType mode_before = firmware_mode();
  host_gives(row.command);
  milliseconds waited{0};
  while (!follows(row.command) && waited < kFollowBound) {
    sim.run(kSlice);
    waited += kSlice;
  }
  // A motor that comes to its command must stay there, and a fault comes within milliseconds.
  sim.run(kSlice * 4);
  const std::string log = testing::internal::GetCapturedStdout();

  EXPECT_EQ(mode_before, vela::ControlMode_wrapper_t::None) << "the firmware drove before the host's command";
  EXPECT_LT(std::fabs(rested_degrees - start_degrees), kRestingTolerance)
      << "the output moved before the host's command";
  EXPECT_TRUE(follows(row.command)) << output_rpm() << " rpm, output at " << output_degrees() << " deg (from "
                                    << start_degrees << " deg), " << waited.count() << " ms after the command";
  EXPECT_EQ(faults_recorded(), 0u) << "the newest fault: " << newest_fault();
  EXPECT_EQ(lines_with(log, "motor model"), std::vector<std::string>{}) << log;
}

std::vector<NextCommandRow> next_command_rows() {
  std::vector<NextCommandRow> rows;
  for (const Model model : {Model::VELA_K_330, Model::VELA_K_110, Model::VELA_T_220}) {
    for (const Command command : {Command::Speed, Command::Position, Command::Current, Command::Duty}) {
      for (const std::int64_t ms : {0, 1, 3, 10, 1000}) rows.push_back({model, command, milliseconds{ms}});
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Rows, NextCommand, testing::ValuesIn(next_command_rows()),
                         [](const testing::TestParamInfo<NextCommandRow>& info) {
                           return std::string(name_of(info.param.model)) + name_of(info.param.command) + "After" +
                                  std::to_string(info.param.after_the_good_value.count()) + "ms";
                         });

// ---- A routine of the firmware during a hold --------------------------------------------------

class RoutineDuringAHold : public HeldController, public testing::Test {
 protected:
  RoutineDuringAHold() : HeldController(Model::VELA_K_330) {}
};

// A routine drives again at each of its steps: each is released, and one line tells it.
TEST_F(RoutineDuringAHold, IsReleasedWithOneLine) {
  vela::env_state_t beyond = sim.get_env_input();
  hot_ambient(beyond);
  testing::internal::CaptureStdout();
  sim.set_env_input(beyond);
  sim.run(kHeld);
  sim.send_to_vela_USB(text_packet("measure_flux_linkage 0.1"), true);
  sim.run(kStopWatched);
  const std::string log = testing::internal::GetCapturedStdout();

  const std::vector<std::string> released = lines_with(log, "released the firmware's command");
  ASSERT_EQ(released.size(), 1u) << log;
  EXPECT_NE(released[0].find("(a routine of the firmware drives the motor)"), std::string::npos) << released[0];
  EXPECT_EQ(output_rpm(), 0.0f) << "held at rest";
}

// ---- A stop right after the good value -----------------------------------------------------------

enum class Road { ReleasePacket, SimulationMethod, ConsoleStop };

const char* name_of(Road road) {
  switch (road) {
    case Road::ReleasePacket: return "ReleasePacket";
    case Road::SimulationMethod: return "SimulationMethod";
    case Road::ConsoleStop: return "ConsoleStop";
  }
  return "";
}

struct StopRow {
  Model model;
  Road road;
  milliseconds after_the_good_value;
};

void PrintTo(const StopRow& row, std::ostream* out) {
  *out << name_of(row.model) << " " << name_of(row.road) << " " << row.after_the_good_value.count() << " ms";
}

class StopAfterTheHold : public HeldController, public testing::TestWithParam<StopRow> {
 protected:
  StopAfterTheHold() : HeldController(GetParam().model) {}

  void stop(Road road) {
    switch (road) {
      case Road::ReleasePacket: sim.send_to_vela_USB(Packet{std::byte{Id::Release}}, true); break;
      case Road::SimulationMethod: sim.release_motor(); break;
      case Road::ConsoleStop: sim.send_to_vela_USB(text_packet("stop"), true); break;
    }
  }
};

TEST_P(StopAfterTheHold, Stands) {
  const StopRow& row = GetParam();
  std::string held_log;
  const vela::env_state_t good = hold_under(Command::Position, held_log);
  testing::internal::CaptureStdout();
  sim.set_env_input(good);
  if (row.after_the_good_value.count() > 0) sim.run(row.after_the_good_value);
  stop(row.road);
  sim.run(kStopWatched);
  const std::string log = testing::internal::GetCapturedStdout();

  EXPECT_LT(std::fabs(output_degrees() - start_degrees), kRestingTolerance)
      << "a +" << kPositionStep << " deg position command given while held moved the output";
  EXPECT_EQ(firmware_mode(), vela::ControlMode_wrapper_t::None);
  EXPECT_EQ(faults_recorded(), 0u) << "the newest fault: " << newest_fault();
  EXPECT_EQ(lines_with(log, "motor model"), std::vector<std::string>{}) << log;
}

std::vector<StopRow> stop_rows() {
  std::vector<StopRow> rows;
  for (const Model model : {Model::VELA_K_330, Model::VELA_K_110, Model::VELA_T_220}) {
    for (const Road road : {Road::ReleasePacket, Road::SimulationMethod, Road::ConsoleStop}) {
      for (const std::int64_t ms : {0, 1}) rows.push_back({model, road, milliseconds{ms}});
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Rows, StopAfterTheHold, testing::ValuesIn(stop_rows()),
                         [](const testing::TestParamInfo<StopRow>& info) {
                           return std::string(name_of(info.param.model)) + name_of(info.param.road) + "After" +
                                  std::to_string(info.param.after_the_good_value.count()) + "ms";
                         });

}  // namespace
}  // namespace mc_sim_test
