// A value the motor model can only judge while it runs (a load or a brake that drives the rotor
// faster than the model can follow, an ambient temperature that takes the winding's beyond the
// float range), given to a controller alone or behind a gateway, whatever its motor did before:
// once the environment is good again, the next speed command turns the motor.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>

#include "mc_earlier_states.h"
#include "mc_recovery_controller.h"

namespace mc_sim_test {
namespace {

using units::temperature::celsius_t;
using units::torque::newton_meter_t;

struct Value {
  const char* name;
  void (*give)(vela::env_state_t&);
};

using Road = std::tuple<Value, Before, Placement>;

class HeldModelRecovery : public testing::TestWithParam<Road> {
 protected:
  std::unique_ptr<Controller> controller = controller_at(std::get<Placement>(GetParam()));
};

TEST_P(HeldModelRecovery, TheNextSpeedCommandAfterAGoodEnvironmentTurnsTheMotor) {
  const auto& [value, before, placement] = GetParam();
  bring_about(*controller, before);
  if (HasFatalFailure()) return;
  vela::env_state_t good;
  controller->change_environment([&](vela::env_state_t& env) {
    good = env;
    value.give(env);
  });
  controller->run(milliseconds{100});
  controller->change_environment([&](vela::env_state_t& env) { env = good; });

  command_speed(*controller);
  milliseconds into_command{0};
  const float rpm = run_until_turning(*controller, into_command);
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
      return std::string(std::get<Value>(info.param).name) + "While" + name_of(std::get<Before>(info.param)) +
             name_of(std::get<Placement>(info.param));
    });

}  // namespace
}  // namespace mc_sim_test
