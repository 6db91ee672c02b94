// A motor model held at rest on an environment value beyond its reach, while the firmware holds
// a motion command or none: once the environment is back within the reach, the motor follows
// the command the firmware holds, without a new command from the host, and the simulation says
// that it restarted it; a firmware that holds none leaves the motor released.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app_utils/enumatic.h"
#include "app_utils/make_string.h"
#include "mc_simulation_device.h"
#include "mock/vela/sim_thread_task.h"
#include "vela_mc/hwconf/vela_profiles.h"
#include "vela_mc/vela_mc.h"

namespace mc_sim_test {
namespace {

using milliseconds = std::chrono::milliseconds;
using units::angle::degree_t;
using units::angular_velocity::rpm_t;
using Model = vela::VelaModel_wrapper_t::EnumType;

constexpr float kCommandedRpm = 300.0f;
constexpr float kPositionStep = 90.0f;  // degrees past the output's angle at rest
// Near the target: the position loop settles within a few degrees.
constexpr float kPositionTolerance = 5.0f;
constexpr milliseconds kHeld{100};
constexpr milliseconds kSlice{20};
constexpr milliseconds kFollowBound{2000};

enum class Command { None, Speed, Position };
enum class Given { WhileHeld, AfterTheHold };

struct Row {
  const char* name;
  Model model;
  void (*beyond_the_reach)(vela::env_state_t&);
  Command command;
  Given given;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

void hot_ambient(vela::env_state_t& env) { env.ambient_temp = units::temperature::celsius_t(3.4e38f); }
void huge_load(vela::env_state_t& env) { env.external_load = units::torque::newton_meter_t(1e30f); }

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

vela::vela_mc_conf_t without_heartbeat_watch(Model model) {
  vela::vela_mc_conf_t conf;
  vela::set_defaults(conf, model, "m");
  conf.heartbeat_timeout = units::time::millisecond_t(0.0f);
  return conf;
}

// A controller of the model's hardware with the configuration of a user who gives commands
// through the simulation, as a script does, without pulsing the heartbeat.
class HeldController {
 protected:
  explicit HeldController(Model model) : sim("m", vela::get_defaults(model), without_heartbeat_watch(model)) {
    sim.get_reply_sender().print_log_texts = false;
    boot(sim);
  }

  // Holds the model on the value beyond its reach; returns the environment before it.
  vela::env_state_t hold(void (*beyond_the_reach)(vela::env_state_t&)) {
    const vela::env_state_t good = sim.get_env_input();
    vela::env_state_t beyond = good;
    beyond_the_reach(beyond);
    sim.set_env_input(beyond);
    sim.run(kHeld);
    EXPECT_EQ(output_rpm(), 0.0f) << "held at rest";
    return good;
  }

  template <class Value, class Read>
  Value on_firmware(Read read) {
    return vela::read_on_sim_thread_and_wait<Value>(sim, read);
  }
  float firmware_position() {
    return on_firmware<float>([] { return vela::vela_mc.get_output_position(true).value(); });
  }
  // Faults recorded since the start, and the newest one's type.
  std::uint64_t faults_recorded() {
    return on_firmware<std::uint64_t>([] { return vela::vela_mc.get_fault_history().count; });
  }
  vela::FaultType newest_fault() {
    return on_firmware<vela::FaultType>([] { return vela::vela_mc.get_fault_history().newest().fault; });
  }
  float output_rpm() { return sim.get_motor_model()->get_output_shaft_speed().value(); }
  float output_degrees() { return sim.get_motor_model()->get_output_shaft_pos().value(); }

  vela::MCSimulation sim;
};

class HoldEnd : public HeldController, public testing::TestWithParam<Row> {
 protected:
  HoldEnd() : HeldController(GetParam().model) {}

  void give(Command command) {
    if (command == Command::Speed) sim.set_speed(rpm_t(kCommandedRpm));
    if (command == Command::Position) sim.set_position(degree_t(target));
  }

  // Whether the motor does what the command asks, read from the model.
  bool follows(Command command) {
    if (command == Command::Speed) return output_rpm() > 0.5f * kCommandedRpm && output_rpm() < 1.5f * kCommandedRpm;
    if (command == Command::Position) {
      return angle_between(output_degrees(), start_degrees + kPositionStep) < kPositionTolerance &&
             std::fabs(output_rpm()) < 0.1f * kCommandedRpm;
    }
    return output_rpm() == 0.0f;
  }

  float target = 0.0f;         // the position command's, in the firmware's terms
  float start_degrees = 0.0f;  // the model's output angle at rest
};

TEST_P(HoldEnd, TheMotorFollowsTheCommandTheFirmwareHolds) {
  const Row& row = GetParam();
  target = wrapped(firmware_position() + kPositionStep);
  start_degrees = output_degrees();
  const vela::env_state_t good = hold(row.beyond_the_reach);
  if (HasFailure()) return;
  if (row.given == Given::WhileHeld) {
    give(row.command);
    sim.run(kHeld);
  }

  testing::internal::CaptureStdout();
  sim.set_env_input(good);
  sim.run(kSlice);
  if (row.given == Given::AfterTheHold) give(row.command);
  milliseconds waited{0};
  while (!follows(row.command) && waited < kFollowBound) {
    sim.run(kSlice);
    waited += kSlice;
  }
  // A motor that comes to its command must stay there.
  sim.run(kSlice);
  const std::string log = testing::internal::GetCapturedStdout();

  EXPECT_TRUE(follows(row.command)) << row.name << ": " << output_rpm() << " rpm, output at " << output_degrees()
                                    << " deg (from " << start_degrees << " deg), " << waited.count()
                                    << " ms after the environment came back";
  EXPECT_EQ(faults_recorded(), 0u) << "the newest fault: " << Enumatic<vela::FaultType>::to_string(newest_fault());
  const std::vector<std::string> hold_ends = lines_with(log, "hold ended");
  if (row.given == Given::WhileHeld && row.command != Command::None) {
    const std::string command = row.command == Command::Speed ? app_utils::make_string("speed", rpm_t(kCommandedRpm))
                                                              : app_utils::make_string("position", degree_t(target));
    EXPECT_EQ(hold_ends, std::vector<std::string>{"vela_mc: m motor model hold ended on a change of its environment; "
                                                  "restarted the firmware's held command: " + command})
        << log;
  } else {
    EXPECT_EQ(hold_ends, std::vector<std::string>{}) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HoldEnd,
    testing::Values(
        Row{"K330HotAmbientSpeedWhileHeld", Model::VELA_K_330, hot_ambient, Command::Speed, Given::WhileHeld},
        Row{"K330HugeLoadSpeedWhileHeld", Model::VELA_K_330, huge_load, Command::Speed, Given::WhileHeld},
        Row{"K330HotAmbientPositionWhileHeld", Model::VELA_K_330, hot_ambient, Command::Position, Given::WhileHeld},
        Row{"K110HotAmbientSpeedWhileHeld", Model::VELA_K_110, hot_ambient, Command::Speed, Given::WhileHeld},
        Row{"K330HotAmbientNoCommand", Model::VELA_K_330, hot_ambient, Command::None, Given::WhileHeld},
        Row{"K330HotAmbientSpeedAfterTheHold", Model::VELA_K_330, hot_ambient, Command::Speed, Given::AfterTheHold},
        Row{"K330HotAmbientPositionAfterTheHold", Model::VELA_K_330, hot_ambient, Command::Position,
            Given::AfterTheHold}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// An open-loop run of the console is no motion command of the packets: the simulation does not
// give it again, and says so.
class OpenLoopRunAtTheHoldEnd : public HeldController, public testing::Test {
 protected:
  OpenLoopRunAtTheHoldEnd() : HeldController(Model::VELA_K_330) {}
};

TEST_F(OpenLoopRunAtTheHoldEnd, IsNotRestartedAndTheLogSaysWhy) {
  const vela::env_state_t good = hold(hot_ambient);
  vela::run_on_sim_thread_and_wait(sim, [] {
    vela::vela_mc.foc_instance().set_openloop(units::current::ampere_t(2.0f), rpm_t(500.0f));
  });
  sim.run(kHeld);
  testing::internal::CaptureStdout();
  sim.set_env_input(good);
  sim.run(kSlice);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(lines_with(log, "hold ended"),
            std::vector<std::string>{"vela_mc: m motor model hold ended on a change of its environment; the firmware's "
                                     "held command Openloop is not restarted: it is none of the motion packets' "
                                     "commands, which alone are given again"})
      << log;
}

}  // namespace
}  // namespace mc_sim_test
