// The states the motor model follows, in either power stage: a speed that its sub-steps follow
// at a small multiple of their ordinary cost, a winding between absolute zero and the melting
// point of copper. A step that leaves them fails, and goes back to the angles and temperatures
// where it began, from which the model runs again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "motor_models.h"

namespace {

using motor_test::kPwmPeriod30kHz;
using units::angular_velocity::radian_per_second_t;
using units::temperature::celsius_t;
using units::torque::newton_meter_t;

const motor_test::default_model_t& k330() { return motor_test::default_model("VELA_K_330"); }

enum class Stage { Averaged, Switching };
enum class Drive { Floating, Driven };

struct beyond_case_t {
  const char* name;
  std::function<void(vela::env_state_t&)> give;
  // What the refusal says.
  const char* reason;
};

// A rotor turning at 300 rpm, its winding at 40 degC, in the given stage and drive.
vela::motor_model_t turning_model(Stage stage, Drive drive) {
  vela::motor_model_t model = motor_test::make_model(k330());
  model.averaged = stage == Stage::Averaged;
  model.set_motor_speed(units::angular_velocity::rpm_t(300.0f));
  model.motor_temp = celsius_t(40.0f);
  model.motor_temp_b = celsius_t(40.0f);
  if (drive == Drive::Driven) model.duty = {0.52f, 0.5f, 0.48f};
  for (int step = 0; step < 10; ++step) model.run_motor_simulation(kPwmPeriod30kHz, step % 2 == 1);
  return model;
}

const beyond_case_t kBeyondCases[] = {
    {"Load", [](vela::env_state_t& env) { env.external_load = newton_meter_t(1e4f); },
     "sub-steps a driven interval as long may take: the torque on the rotor is too large for the model"},
    {"BackwardLoad", [](vela::env_state_t& env) { env.external_load = newton_meter_t(-1e30f); },
     "sub-steps a driven interval as long may take: the torque on the rotor is too large for the model"},
    // An ordinary load, so that the coasting rotor feels the inertia too; without friction, which
    // would hold it where the load and the friction balance.
    {"TinyInertiaUnderALoad",
     [](vela::env_state_t& env) {
       env.inertia = units::mechanics::gram_cm2_t(1e-3f);
       env.external_load = newton_meter_t(0.5f);
       env.friction = units::torque::newton_meter_per_rpm_t(0.0f);
     },
     "sub-steps a driven interval as long may take: the torque on the rotor is too large for the model"},
    {"HotAmbient", [](vela::env_state_t& env) { env.ambient_temp = celsius_t(1e6f); },
     "motor model winding temperature left the range from -273.149994 degC to 1085 degC"},
    {"AmbientBelowAbsoluteZero", [](vela::env_state_t& env) { env.ambient_temp = celsius_t(-1e30f); },
     "motor model winding temperature left the range from -273.149994 degC to 1085 degC"},
};

class BeyondTheModel : public testing::TestWithParam<std::tuple<beyond_case_t, Stage, Drive>> {};

// Run until the value fails a step (the winding needs many steps to heat), then check that the
// failed step changed none of the angles and temperatures, and that the rested model runs again
// in a good environment.
TEST_P(BeyondTheModel, FailsTheStepThatLeavesWhatTheModelFollowsAndRunsAgainFromWhereItBegan) {
  const auto& [value, stage, drive] = GetParam();
  vela::motor_model_t model = turning_model(stage, drive);
  const vela::env_state_t good = model.env;
  value.give(model.env);
  std::string failure;
  vela::motor_model_t before = model;
  for (int step = 0; step < 30000 && failure.empty(); ++step) {
    before = model;
    try {
      model.run_motor_simulation(kPwmPeriod30kHz, step % 2 == 1);
      ASSERT_TRUE(std::isfinite(model.rotor_speed.value()) && std::isfinite(model.rotor_angle.value()))
          << "step " << step << " handed out rotor speed " << model.rotor_speed << " at " << model.rotor_angle;
    } catch (const app_utils::Exception& e) {
      failure = e.what();
    }
  }
  ASSERT_THAT(failure, testing::HasSubstr(value.reason));
  EXPECT_EQ(model.e_angle.value(), before.e_angle.value());
  EXPECT_EQ(model.rotor_angle.value(), before.rotor_angle.value());
  EXPECT_EQ(model.motor_temp.value(), before.motor_temp.value());
  EXPECT_EQ(model.motor_temp_b.value(), before.motor_temp_b.value());

  model.rest();
  model.env = good;
  for (int step = 0; step < 3000; ++step) motor_test::step_turning_with_rotor(model, 0.0f, 2.0f, kPwmPeriod30kHz);
  EXPECT_GT(model.rotor_speed.value(), 10.0f) << "a drive turning with the rotor turns it forward";
  EXPECT_LT(model.rotor_speed.value(), 10000.0f);
}

std::string stage_name(Stage stage) { return stage == Stage::Averaged ? "Averaged" : "Switching"; }

INSTANTIATE_TEST_SUITE_P(
    Values, BeyondTheModel,
    testing::Combine(testing::ValuesIn(kBeyondCases), testing::Values(Stage::Averaged, Stage::Switching),
                     testing::Values(Drive::Floating, Drive::Driven)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + stage_name(std::get<1>(info.param)) +
             (std::get<2>(info.param) == Drive::Floating ? "Coasting" : "Driven");
    });

// Good values of the same members run on, both stages, driven and coasting.
TEST(WithinTheModel, OrdinaryValuesRunOnInBothStages) {
  const std::function<void(vela::env_state_t&)> values[] = {
      [](vela::env_state_t& env) { env.external_load = newton_meter_t(2.0f); },
      [](vela::env_state_t& env) { env.external_load = newton_meter_t(-2.0f); },
      [](vela::env_state_t& env) { env.inertia = units::mechanics::gram_cm2_t(1077.55f); },
      [](vela::env_state_t& env) { env.ambient_temp = celsius_t(150.0f); },
      [](vela::env_state_t& env) { env.ambient_temp = celsius_t(-40.0f); },
  };
  for (const Stage stage : {Stage::Averaged, Stage::Switching}) {
    for (const Drive drive : {Drive::Floating, Drive::Driven}) {
      for (std::size_t k = 0; k < std::size(values); ++k) {
        SCOPED_TRACE(testing::Message() << stage_name(stage) << (drive == Drive::Floating ? " coasting" : " driven")
                                        << ", value " << k);
        vela::motor_model_t model = turning_model(stage, drive);
        values[k](model.env);
        for (int step = 0; step < 3000; ++step) model.run_motor_simulation(kPwmPeriod30kHz, step % 2 == 1);
      }
    }
  }
}

// A rotor that some earlier step left faster than the model follows (a start speed, coasting
// without friction) fails the next driven interval rather than taking up to a million sub-steps;
// at twice the K_330's no-load speed on the highest supply its controller takes, an interval
// takes only a few.
TEST(SpeedSubsteps, ADrivenIntervalFollowsOrdinarySpeedsAndFailsBeyondWhatTheModelFollows) {
  const float no_load = 52.0f / std::sqrt(3.0f) / (k330().flux_linkage_mwb * 1e-3f);
  vela::motor_model_t ordinary = motor_test::make_model(k330());
  ordinary.set_e_speed(radian_per_second_t(2.0f * no_load));
  ordinary.duty = {0.5f, 0.5f, 0.5f};
  ordinary.run_motor_simulation(kPwmPeriod30kHz, false);
  EXPECT_GE(ordinary.step_dt.value(), kPwmPeriod30kHz.value() / 64.0f);

  vela::motor_model_t fast = motor_test::make_model(k330());
  fast.set_e_speed(radian_per_second_t(20.0f * no_load));
  fast.duty = {0.5f, 0.5f, 0.5f};
  try {
    fast.run_motor_simulation(kPwmPeriod30kHz, false);
    ADD_FAILURE() << "no error";
  } catch (const app_utils::Exception& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr("motor model interval of 33.333332 us at an electrical speed of "));
    EXPECT_THAT(e.what(), testing::EndsWith("rad_per_s needs more than 64 sub-steps for its speed"));
  }
  EXPECT_EQ(fast.e_speed.value(), 20.0f * no_load) << "the failed interval left the state as it was";
}

}  // namespace
