// Proof that stepping the motor model allocates nothing, in every mode, counted with the
// program's replacement of the global operator new (vela_allocation_counter).
#include <gtest/gtest.h>

#include "motor_models.h"
#include "test_support/allocation_counter.h"

namespace {

TEST(MotorModelAllocation, StepsAllocateNothing) {
  vela::motor_model_t model = motor_test::make_model(motor_test::default_model("VELA_K_330"));
  model.hw.direct_rotation = false;
  const std::size_t before = vela_test::allocation_count();
  for (int i = 0; i < 100; ++i) {  // floating
    model.run_motor_simulation(motor_test::kPwmPeriod30kHz, false);
  }
  model.set_e_speed(units::angular_velocity::radian_per_second_t(9000.0f));
  for (int i = 0; i < 100; ++i) {  // averaged, with sub-steps at this speed
    motor_test::step_turning_with_rotor(model, 0.0f, 20.0f, motor_test::kPwmPeriod30kHz);
  }
  model.averaged = false;
  for (int i = 0; i < 100; ++i) {
    motor_test::step_turning_with_rotor(model, 0.0f, 20.0f, motor_test::kPwmPeriod30kHz);
  }
  EXPECT_EQ(vela_test::allocation_count(), before);
}

TEST(MotorModelAllocation, CounterSeesAllocations) {
  const std::size_t before = vela_test::allocation_count();
  auto* p = new int(1);
  EXPECT_GT(vela_test::allocation_count(), before);
  delete p;
}

}  // namespace
