// A value the motor model can only judge while it runs (a load or a brake that drives the rotor
// faster than the model can follow, an ambient temperature that takes the winding's beyond the
// float range), given to a controller alone or behind a gateway, whatever its motor did before:
// once the environment is good again, the next speed command turns the motor.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "app_utils/serial_buffer.h"
#include "gateway_group_device.h"
#include "mc_simulation_device.h"
#include "mock/vela/sim_thread_task.h"
#include "vela_mc/vela_mc.h"

namespace mc_sim_test {
namespace {

using app_utils::serial::make_buffer;
using vela_test::bytes;
using u8 = std::uint8_t;
using units::temperature::celsius_t;
using units::torque::newton_meter_t;
using milliseconds = std::chrono::milliseconds;

constexpr float kCommandedRpm = 300.0f;
// Clearly turning towards the command, and by it: a motor held at rest reads 0, a rotor that a
// load drove beyond what the model follows reads about 1e33 rpm.
constexpr float kTurningRpm = 0.1f * kCommandedRpm;
constexpr float kRunawayRpm = 1.5f * kCommandedRpm;

bool turns_by_the_command(float rpm) { return rpm > kTurningRpm && rpm < kRunawayRpm; }
constexpr milliseconds kTurnBound{1000};
constexpr milliseconds kSlice{20};
// The configuration's default fault_stop_time.
constexpr milliseconds kFaultStopTime{500};

const Packet kSpeedCommand = make_buffer(u8{232}, kCommandedRpm, u8{1});
const Packet kSpeedAcknowledged = bytes({232, 0});
const Packet kRelease = bytes({233});

// One controller as a host reaches it, with its simulation's environment and motor at hand.
class Controller {
 public:
  virtual ~Controller() = default;
  // Sends a packet and runs until the controller has given its answers (as many as expected).
  virtual Packets exchange(const Packet& request, std::size_t expected) = 0;
  virtual void run(milliseconds duration) = 0;
  // Changes the environment between two steps of the model.
  virtual void change_environment(const std::function<void(vela::env_state_t&)>& change) = 0;
  virtual float output_rpm() = 0;
  virtual vela::FaultType fault() = 0;
};

// A VELA_K_330 on its own USB link.
class LoneController : public Controller {
 public:
  LoneController() {
    sim.get_reply_sender().print_log_texts = false;
    boot(sim);
  }
  Packets exchange(const Packet& request, std::size_t /*expected*/) override {
    return request_replies(sim, request);
  }
  void run(milliseconds duration) override { sim.run(duration); }
  void change_environment(const std::function<void(vela::env_state_t&)>& change) override {
    change(sim.get_env_input());  // paused: the model does not step meanwhile
  }
  float output_rpm() override { return sim.get_motor_model()->get_output_shaft_speed().value(); }
  vela::FaultType fault() override {
    return vela::read_on_sim_thread_and_wait<vela::FaultType>(sim, [] { return vela::vela_mc.get_fault(); });
  }

 private:
  vela::MCSimulation sim{"m", vela::VelaModel_wrapper_t::VELA_K_330};
};

// Node 2 of a gateway group with two controllers, reached through the gateway's USB link.
class GroupMember : public Controller {
 public:
  Packets exchange(const Packet& request, std::size_t expected) override {
    Packets answers =
        group.exchange(gateway_sim_test::joined(bytes({34, 2}), request), expected, kAnswerBound, false);
    for (Packet& answer : answers) answer.erase(answer.begin(), answer.begin() + 2);  // the wrap
    return answers;
  }
  void run(milliseconds duration) override { group.gateway->run(duration); }
  void change_environment(const std::function<void(vela::env_state_t&)>& change) override {
    on_member([change](vela::MCSimulation& member) { change(member.get_env_input()); });
  }
  float output_rpm() override {
    auto rpm = std::make_shared<float>(0.0f);
    on_member([rpm](vela::MCSimulation& member) { *rpm = member.get_motor_model()->get_output_shaft_speed().value(); });
    return *rpm;
  }
  vela::FaultType fault() override {
    auto fault = std::make_shared<vela::FaultType>(vela::FaultType_wrapper_t::NoFault);
    on_member([fault](vela::MCSimulation&) { *fault = vela::vela_mc.get_fault(); });
    return *fault;
  }

 private:
  // Runs work on the member's own thread at its next step, the group running until it has: a
  // paused member would only take it once the gateway runs.
  void on_member(std::function<void(vela::MCSimulation&)> work) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    vela::MCSimulation& member = group.mc(0);
    member.inject_firmware_task([&member, work, done] {
      work(member);
      done->store(true);
    });
    const auto deadline = group.gateway->simulated_time() + kTaskBound;
    group.gateway->run_while([&] { return !done->load() && group.gateway->simulated_time() < deadline; });
    ASSERT_TRUE(done->load()) << "the member took the task within " << kTaskBound.count() << " ms";
  }

  static constexpr milliseconds kTaskBound{100};
  static constexpr milliseconds kAnswerBound{100};
  gateway_sim_test::GatewayGroup group{2};
};

struct Value {
  const char* name;
  void (*give)(vela::env_state_t&);
};

enum class Before { NeverCommanded, Released, Turning, Faulted };
enum class Placement { Lone, InGroup };

std::string name_of(Before before) {
  switch (before) {
    case Before::NeverCommanded: return "NeverCommanded";
    case Before::Released: return "Released";
    case Before::Turning: return "Turning";
    case Before::Faulted: return "Faulted";
  }
  return "";
}

using Road = std::tuple<Value, Before, Placement>;

class HeldModelRecovery : public testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    const Placement placement = std::get<Placement>(GetParam());
    if (placement == Placement::Lone) {
      controller = std::make_unique<LoneController>();
    } else {
      controller = std::make_unique<GroupMember>();
    }
  }

  void command_speed() { ASSERT_EQ(controller->exchange(kSpeedCommand, 1), Packets{kSpeedAcknowledged}); }

  // What the motor did before the value came.
  void bring_about(Before before) {
    if (before == Before::NeverCommanded) return;
    command_speed();
    controller->run(milliseconds{100});
    if (before == Before::Turning) {
      ASSERT_TRUE(turns_by_the_command(controller->output_rpm())) << "the motor turns";
    } else if (before == Before::Released) {
      EXPECT_EQ(controller->exchange(kRelease, 0), Packets{});
    } else if (before == Before::Faulted) {
      // Over the supply limit, then back; the controller takes commands again once its fault
      // stop time has passed.
      controller->change_environment([](vela::env_state_t& env) { env.v_supply = units::voltage::volt_t(80.0f); });
      controller->run(milliseconds{50});
      ASSERT_EQ(controller->fault(), vela::FaultType_wrapper_t::OverVoltage) << "the controller faulted";
      controller->change_environment([](vela::env_state_t& env) { env.v_supply = units::voltage::volt_t(48.0f); });
      controller->run(kFaultStopTime);
    }
    controller->run(milliseconds{50});
  }

  std::unique_ptr<Controller> controller;
};

TEST_P(HeldModelRecovery, TheNextSpeedCommandAfterAGoodEnvironmentTurnsTheMotor) {
  const auto& [value, before, placement] = GetParam();
  bring_about(before);
  if (HasFatalFailure()) return;
  vela::env_state_t good;
  controller->change_environment([&](vela::env_state_t& env) {
    good = env;
    value.give(env);
  });
  controller->run(milliseconds{100});
  controller->change_environment([&](vela::env_state_t& env) { env = good; });

  command_speed();
  milliseconds into_command{0};
  float rpm = controller->output_rpm();
  while (!turns_by_the_command(rpm) && into_command < kTurnBound) {
    controller->run(kSlice);
    into_command += kSlice;
    rpm = controller->output_rpm();
  }
  EXPECT_TRUE(turns_by_the_command(rpm)) << value.name << " given while the motor was " << name_of(before)
                              << ", then the good environment: the output turns at " << rpm << " rpm "
                              << into_command.count() << " ms into a " << kCommandedRpm << " rpm command";
}

INSTANTIATE_TEST_SUITE_P(
    Values, HeldModelRecovery,
    testing::Combine(
        testing::Values(
            Value{"GoodLoad", [](vela::env_state_t& env) { env.external_load = newton_meter_t(0.05f); }},
            Value{"Load1e30", [](vela::env_state_t& env) { env.external_load = newton_meter_t(1e30f); }},
            Value{"LoadMinus1e30", [](vela::env_state_t& env) { env.external_load = newton_meter_t(-1e30f); }},
            Value{"Load3p4e38", [](vela::env_state_t& env) { env.external_load = newton_meter_t(3.4e38f); }},
            Value{"LoadMinus3p4e38", [](vela::env_state_t& env) { env.external_load = newton_meter_t(-3.4e38f); }},
            Value{"BrakeMinus1e30", [](vela::env_state_t& env) { env.brake_torque = newton_meter_t(-1e30f); }},
            Value{"Ambient3p4e38", [](vela::env_state_t& env) { env.ambient_temp = celsius_t(3.4e38f); }}),
        testing::Values(Before::NeverCommanded, Before::Released, Before::Turning, Before::Faulted),
        testing::Values(Placement::Lone, Placement::InGroup)),
    [](const testing::TestParamInfo<Road>& info) {
      const Placement placement = std::get<Placement>(info.param);
      return std::string(std::get<Value>(info.param).name) + "While" + name_of(std::get<Before>(info.param)) +
             (placement == Placement::Lone ? "Lone" : "InGroup");
    });

}  // namespace
}  // namespace mc_sim_test
