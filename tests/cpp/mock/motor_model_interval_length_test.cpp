// The motor model in intervals from one period of the control loop to the tens of milliseconds a
// simulation steps a coasting rotor in while its firmware is down: which speeds it follows, and
// where a load and the friction take the rotor, do not depend on how long the intervals are.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "motor_models.h"

namespace {

using motor_test::kPwmPeriod30kHz;
using units::time::microsecond_t;
using units::torque::newton_meter_t;

const microsecond_t kIntervals[] = {kPwmPeriod30kHz, microsecond_t(1000.0f), microsecond_t(9000.0f),
                                    microsecond_t(20000.0f)};

struct load_case_t {
  const char* name;
  const char* motor;
  float load_nm;
};

class CoastingUnderALoad : public testing::TestWithParam<load_case_t> {};

// A released rotor from rest under a load, for 0.4 s in intervals of each length: no step fails,
// and the rotor ends where the default friction (0.001 N m per rpm) carries the load, load /
// (0.001 gear_ratio) rpm, however long its intervals.
TEST_P(CoastingUnderALoad, RunsTheRotorToWhereFrictionCarriesItInIntervalsOfAnyLength) {
  const motor_test::default_model_t& motor = motor_test::default_model(GetParam().motor);
  for (const microsecond_t dt : kIntervals) {
    SCOPED_TRACE(testing::Message() << "intervals of " << dt.value() << " us");
    vela::motor_model_t model = motor_test::make_model(motor);
    model.env.external_load = newton_meter_t(GetParam().load_nm);
    const float carried_rpm = GetParam().load_nm / (model.env.friction.value() * motor.gear_ratio);
    const int intervals = static_cast<int>(std::ceil(400000.0f / dt.value()));
    for (int interval = 0; interval < intervals; ++interval) {
      ASSERT_NO_THROW(model.run_motor_simulation(dt, false)) << "interval " << interval;
    }
    EXPECT_NEAR(model.rotor_speed.value(), carried_rpm, 0.01f * std::fabs(carried_rpm));
  }
}

INSTANTIATE_TEST_SUITE_P(Loads, CoastingUnderALoad,
                         testing::Values(load_case_t{"K330Of0_5Nm", "VELA_K_330", 0.5f},
                                         load_case_t{"K110Of2Nm", "VELA_K_110", 2.0f},
                                         load_case_t{"T220Of20Nm", "VELA_T_220", 20.0f},
                                         load_case_t{"K330Of20Nm", "VELA_K_330", 20.0f},
                                         load_case_t{"K330OfMinus50Nm", "VELA_K_330", -50.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

// A load that carries a released K_330 to 100,000 rpm, beyond the about 65,000 rpm it follows:
// the step that takes it there fails, in intervals of every length, and no step before hands out
// a speed beyond.
TEST(CoastingBeyondTheReach, FailsInIntervalsOfAnyLength) {
  for (const microsecond_t dt : kIntervals) {
    SCOPED_TRACE(testing::Message() << "intervals of " << dt.value() << " us");
    vela::motor_model_t model = motor_test::make_model(motor_test::default_model("VELA_K_330"));
    model.env.external_load = newton_meter_t(100.0f);
    std::string failure;
    float fastest_rpm = 0.0f;
    for (int interval = 0; failure.empty() && interval * dt.value() < 400000.0f; ++interval) {
      try {
        model.run_motor_simulation(dt, false);
        fastest_rpm = model.rotor_speed.value();
      } catch (const app_utils::Exception& e) {
        failure = e.what();
      }
    }
    EXPECT_THAT(failure, testing::HasSubstr("sub-steps a driven interval as long may take"));
    EXPECT_LT(fastest_rpm, 70000.0f);
  }
}

// A K_330 turning at 50,000 rpm, within its reach, driven along with its rotor: intervals of
// every length take it on, their sub-steps as long as those of one period of the control loop.
TEST(DrivenWithinTheReach, IsFollowedInIntervalsOfAnyLength) {
  for (const microsecond_t dt : kIntervals) {
    SCOPED_TRACE(testing::Message() << "intervals of " << dt.value() << " us");
    vela::env_state_t env;
    env.friction = units::torque::newton_meter_per_rpm_t(0.0f);
    vela::motor_model_t model = motor_test::make_model(motor_test::default_model("VELA_K_330"), env);
    model.set_motor_speed(units::angular_velocity::rpm_t(50000.0f));
    for (int interval = 0; interval < 3; ++interval) {
      ASSERT_NO_THROW(motor_test::step_turning_with_rotor(model, 0.0f, 0.0f, dt)) << "interval " << interval;
      EXPECT_GE(model.step_dt.value(), 0.99f * kPwmPeriod30kHz.value() / vela::motor_model_t::kMaxSpeedSubsteps);
    }
    EXPECT_GT(model.rotor_speed.value(), 40000.0f);
  }
}

}  // namespace
