// Any finite value of any environment member, given for a while to a controller alone or behind
// a gateway, in either power stage, whatever its motor did before: once the environment is good
// again, the next speed command turns the motor, or the simulation refused the value outright.
//
// By default the rows below run as tests. With VELA_SWEEP=full the whole sweep runs instead
// (every member, both signs of log-spaced magnitudes): rows do not fail but each writes its
// outcome as a tab-separated line to VELA_SWEEP_OUT (default stdout);
// scripts/environment_sweep.sh runs it in shards and sums it up.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "app_utils/enumatic.h"
#include "app_utils/reflexio.h"
#include "mc_earlier_states.h"
#include "mc_recovery_controller.h"

namespace mc_sim_test {
namespace {

using wall_clock = std::chrono::steady_clock;
using wall_seconds = std::chrono::duration<double>;

// One member of the environment, set by name as the Python binding's users do.
struct Member {
  std::string name;
  float good;  // the default: a value the motor runs with
};

template <std::size_t I>
void set_member(vela::env_state_t& env, float value) {
  constexpr auto pointer = vela::env_state_t::reflexio_member_pointer(reflexio::detail::index<I>{});
  env.*pointer = std::remove_cvref_t<decltype(env.*pointer)>(value);
}

// Indexed, so a row names its member by its place in the record.
void set_indexed(vela::env_state_t& env, std::size_t index, float value) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((I == index ? set_member<I>(env, value) : void()), ...);
  }(std::make_index_sequence<vela::env_state_t::member_count>{});
}

const std::vector<Member>& members() {
  static const std::vector<Member> all = [] {
    std::vector<Member> list;
    const vela::env_state_t defaults;
    reflexio::for_each_member<vela::env_state_t>([&](const auto& descriptor, auto pointer) {
      list.push_back({std::string(descriptor.name), (defaults.*pointer).value()});
    });
    return list;
  }();
  return all;
}

struct Value {
  std::size_t member;
  float value;
  bool control;  // the member's good value
};

enum class Stage { Averaged, Switching };
std::string name_of(Stage stage) { return stage == Stage::Averaged ? "Averaged" : "Switching"; }

using Row = std::tuple<Value, Before, Placement, Stage>;

// 1.5e-6 -> "1p5em6", -1e30 -> "Minus1e30": test names allow letters, digits and underscores.
std::string value_text(float value) {
  std::ostringstream text;
  text << value;
  std::string name;
  for (const char c : text.str()) {
    if (c == '-') {
      name += name.empty() ? "Minus" : "m";
    } else if (c == '.') {
      name += 'p';
    } else if (c != '+') {
      name += c;
    }
  }
  return name;
}

std::string row_name(const Row& row) {
  const auto& [value, before, placement, stage] = row;
  return members()[value.member].name + "_" + (value.control ? "Good" : value_text(value.value)) + "_" +
         name_of(before) + "_" + name_of(placement) + "_" + name_of(stage);
}

constexpr std::array kBefores = {Before::NeverCommanded, Before::Released,       Before::Turning,
                                 Before::Faulted,        Before::Positioning,    Before::DrivingCurrent,
                                 Before::InRoutine,      Before::JustRebooted};
constexpr std::array kPlacements = {Placement::Lone, Placement::InGroup};
constexpr std::array kStages = {Stage::Averaged, Stage::Switching};
// Log-spaced magnitudes up to the float range's edge.
constexpr std::array kMagnitudes = {1e-6f, 1e-3f, 1.0f, 1e3f, 1e6f, 1e10f, 1e15f, 1e20f, 1e25f, 1e30f, 3.4e38f};

std::vector<Row> every_placing_of(const std::vector<Value>& values) {
  std::vector<Row> rows;
  for (const Value& value : values) {
    for (const Before before : kBefores) {
      for (const Placement placement : kPlacements) {
        for (const Stage stage : kStages) rows.emplace_back(value, before, placement, stage);
      }
    }
  }
  return rows;
}

std::vector<Value> control_values() {
  std::vector<Value> values;
  for (std::size_t m = 0; m < members().size(); ++m) values.push_back({m, members()[m].good, true});
  return values;
}

bool full_sweep() {
  const char* sweep = std::getenv("VELA_SWEEP");
  return sweep != nullptr && std::string_view(sweep) == "full";
}

std::size_t member_index(std::string_view name) {
  for (std::size_t m = 0; m < members().size(); ++m) {
    if (members()[m].name == name) return m;
  }
  throw std::invalid_argument("no environment member " + std::string(name));
}

// Rows at the edge of what the model follows: a huge load that held the switching stage for good,
// loads of about a thousand N m that drove the averaged stage just under its old sub-step limit
// (reversed in a routine, crawling after a reboot), and their neighbours in other earlier states;
// a tiny inertia under a command. The control rows above give each its good value.
std::vector<Row> edge_rows() {
  const auto value = [](std::string_view member, float x) { return Value{member_index(member), x, false}; };
  return {
      {value("external_load", 1e30f), Before::Released, Placement::Lone, Stage::Switching},
      {value("external_load", -1e6f), Before::NeverCommanded, Placement::InGroup, Stage::Switching},
      {value("external_load", -1e3f), Before::NeverCommanded, Placement::Lone, Stage::Averaged},
      {value("external_load", -1e3f), Before::Faulted, Placement::InGroup, Stage::Averaged},
      {value("external_load", 1e3f), Before::JustRebooted, Placement::Lone, Stage::Averaged},
      {value("external_load", -1e3f), Before::InRoutine, Placement::Lone, Stage::Averaged},
      {value("external_load", 1e4f), Before::DrivingCurrent, Placement::InGroup, Stage::Averaged},
      {value("external_load", -1e4f), Before::DrivingCurrent, Placement::InGroup, Stage::Switching},
      {value("inertia", 1e-3f), Before::Turning, Placement::Lone, Stage::Averaged},
      {value("inertia", 3e-4f), Before::Positioning, Placement::InGroup, Stage::Averaged},
  };
}

std::vector<Row> rows() {
  if (!full_sweep()) {
    std::vector<Row> table = every_placing_of(control_values());
    const std::vector<Row> edges = edge_rows();
    table.insert(table.end(), edges.begin(), edges.end());
    return table;
  }
  std::vector<Value> values;
  for (std::size_t m = 0; m < members().size(); ++m) {
    for (const float magnitude : kMagnitudes) {
      values.push_back({m, magnitude, false});
      values.push_back({m, -magnitude, false});
    }
  }
  return every_placing_of(values);
}

// What a row ended with. Turns and refused are the good outcomes; unanswered: the controller
// did not acknowledge the speed command (a fault stop holds).
struct Outcome {
  std::string name;
  float rpm = 0.0f;
  vela::FaultType fault = vela::FaultType_wrapper_t::NoFault;
  double wall_per_simulated_second = 0.0;  // seconds of wall time per simulated second
  bool hung = false;  // the run passed the wall-clock guard and was stopped
  // How long a fault held the speed command off after the good environment came back.
  milliseconds held_off{0};
};

// A winding the value heated beyond the overheat limit cools with a 33 s time constant: from the
// hottest the model allows, 1085 degC, below 90 degC within about 95 s.
constexpr milliseconds kFaultClearBound{150000};

// A guard, not a measure: a stretch of a row that takes longer is stopped, so a crawling model
// ends.
constexpr wall_seconds kHangBound{20.0};
constexpr milliseconds kGiven{100};
constexpr milliseconds kGivenSlice{5};

// Runs the row on a fresh controller: its earlier state, the value for 100 ms, the good
// environment back, then the speed command.
Outcome run_row(const Row& row) {
  const auto& [value, before, placement, stage] = row;
  const std::unique_ptr<Controller> controller = controller_at(placement);
  const bool averaged = stage == Stage::Averaged;
  controller->set_averaged(averaged);
  bring_about(*controller, before);
  if (testing::Test::HasFatalFailure()) return {"unreachable"};
  controller->set_averaged(averaged);  // a reboot builds the model again

  Outcome outcome;
  const auto started = wall_clock::now();
  // Each stretch of simulated time (the value's, each fault stop's, the command's) gets the
  // guard's wall time of its own.
  auto stretch_started = started;
  const auto within_guard = [&] { return wall_clock::now() - stretch_started < kHangBound; };
  auto good = std::make_shared<vela::env_state_t>();
  auto refusal = std::make_shared<std::optional<std::string>>();
  controller->between_steps([good, refusal, value](vela::MCSimulation& sim) {
    *good = sim.get_env_input();
    vela::env_state_t candidate = *good;
    set_indexed(candidate, value.member, value.value);
    try {
      sim.set_env_input(candidate);
    } catch (const std::exception& error) {
      *refusal = error.what();
    }
  });
  if (*refusal) return {"refused"};
  milliseconds simulated{0};
  for (; simulated < kGiven && within_guard(); simulated += kGivenSlice) controller->run(kGivenSlice);
  controller->change_environment([good](vela::env_state_t& env) { env = *good; });

  finish_routine(*controller);
  if (testing::Test::HasFatalFailure()) return {"unreachable"};
  // A real fault (a supply out of range, a winding the value heated, a current spike of the
  // motion the value left) holds commands off or stops the one taken, until it has cleared and its
  // stop time has passed; a user sends the command again meanwhile.
  milliseconds held_off{0};
  vela::FaultType stopped_by = vela::FaultType_wrapper_t::NoFault;
  const auto watching_faults = [&] {
    const vela::FaultType fault = controller->fault();
    if (fault != vela::FaultType_wrapper_t::NoFault) stopped_by = fault;
    return within_guard();
  };
  bool acknowledged = false;
  milliseconds into_command{0};
  do {
    held_off += into_command;  // the run of a command that a fault stopped
    stopped_by = vela::FaultType_wrapper_t::NoFault;
    acknowledged = speed_command_acknowledged(*controller);
    for (; !acknowledged && held_off < kFaultClearBound && within_guard(); held_off += kFaultStopTime) {
      stretch_started = wall_clock::now();
      controller->run(kFaultStopTime);
      acknowledged = speed_command_acknowledged(*controller);
    }
    if (!acknowledged) break;
    into_command = milliseconds{0};
    stretch_started = wall_clock::now();
    outcome.rpm = run_until_turning(*controller, into_command, watching_faults);
  } while (!turns_by_the_command(outcome.rpm) && stopped_by != vela::FaultType_wrapper_t::NoFault &&
           held_off < kFaultClearBound && within_guard());
  outcome.held_off = held_off;
  if (!acknowledged) return {"unanswered", 0.0f, controller->fault(), 0.0, !within_guard(), held_off};
  simulated += held_off + into_command;
  outcome.hung = !within_guard();
  outcome.wall_per_simulated_second =
      wall_seconds(wall_clock::now() - started).count() / std::chrono::duration<double>(simulated).count();
  outcome.fault = controller->fault();
  if (outcome.hung) {
    outcome.name = "crawl";
  } else if (!std::isfinite(outcome.rpm)) {
    outcome.name = "nan";
  } else if (turns_by_the_command(outcome.rpm)) {
    outcome.name = "turns";
  } else if (outcome.rpm <= -kTurningRpm) {
    outcome.name = "reverses";
  } else if (outcome.rpm >= kRunawayRpm) {
    outcome.name = "runaway";
  } else {
    outcome.name = "held";
  }
  return outcome;
}

// Wall time per simulated second of the row's control (the first member at its good value),
// measured once per earlier state, placement and stage.
double control_wall_per_simulated_second(const Row& row) {
  static std::map<std::tuple<Before, Placement, Stage>, double> measured;
  const auto& [value, before, placement, stage] = row;
  const auto key = std::make_tuple(before, placement, stage);
  if (!measured.contains(key)) {
    measured[key] = run_row({control_values().front(), before, placement, stage}).wall_per_simulated_second;
  }
  return measured[key];
}

// How much slower than its control a row may run before the sweep calls it a crawl.
constexpr double kCrawlRatio = 5.0;

void write_line(const std::string& line) {
  const char* path = std::getenv("VELA_SWEEP_OUT");
  if (path == nullptr) {
    std::cout << line << std::endl;
    return;
  }
  std::ofstream(path, std::ios::app) << line << std::endl;
}

class EnvironmentSweep : public testing::TestWithParam<Row> {};

TEST_P(EnvironmentSweep, TheNextSpeedCommandAfterAGoodEnvironmentTurnsTheMotor) {
  const auto& [value, before, placement, stage] = GetParam();
  Outcome outcome = run_row(GetParam());
  if (HasFatalFailure()) return;
  const double ratio = outcome.name == "refused" ? 0.0
                                                 : outcome.wall_per_simulated_second /
                                                       control_wall_per_simulated_second(GetParam());
  if (full_sweep() && outcome.name == "turns" && ratio > kCrawlRatio) outcome.name = "crawl";
  std::ostringstream line;
  line << members()[value.member].name << '\t' << value.value << '\t' << name_of(before) << '\t' << name_of(placement)
       << '\t' << name_of(stage) << '\t' << outcome.name << '\t' << outcome.rpm << '\t'
       << Enumatic<vela::FaultType>::to_string(outcome.fault) << '\t' << ratio << '\t'
       << std::chrono::duration<double>(outcome.held_off).count();
  if (full_sweep()) {
    write_line(line.str());
    return;
  }
  // Tests never hinge on wall-clock speed: only the hang guard fails a row here.
  EXPECT_TRUE(outcome.name == "turns" || outcome.name == "refused")
      << "member, value, before, placement, stage, outcome, rpm, fault, wall ratio, seconds held off: " << line.str();
}

INSTANTIATE_TEST_SUITE_P(Rows, EnvironmentSweep, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& info) { return row_name(info.param); });

}  // namespace
}  // namespace mc_sim_test
