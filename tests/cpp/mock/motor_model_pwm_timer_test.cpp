// The motor model's step as the simulated device runs it, reading the counting direction of
// the PWM timer: the real register block of this thread's PWM timer.
#include <gtest/gtest.h>

#include "mock/vela_mc/tim_registers.h"
#include "motor_models.h"
#include "vela_mc/hw_timer.h"

namespace {

class PwmTimerDirection : public testing::Test {
 protected:
  void TearDown() override {
    hw::timer::TIM_PWM = TIM1;
    TIM1->control = 0;
  }

  static void set_counting_down(bool down) {
    if (down) {
      TIM1->control |= TIM_TypeDef::kCountingDownBit;
    } else {
      TIM1->control &= ~TIM_TypeDef::kCountingDownBit;
    }
  }

  vela::motor_model_t model_ = motor_test::make_model(motor_test::default_model("VELA_K_110"));
};

TEST_F(PwmTimerDirection, DrivenStepSamplesThePhaseNodesWhereTheTimerCounts) {
  model_.duty = {0.6f, 0.4f, 0.5f};
  for (const bool down : {true, false, true}) {
    set_counting_down(down);
    model_.run_motor_simulation(motor_test::kPwmPeriod30kHz);
    for (const auto& v : model_.v_phase_sensed) EXPECT_EQ(v.value(), down ? 0.0f : 48.0f);
  }
}

TEST_F(PwmTimerDirection, FloatingPhasesDoNotReadTheTimer) {
  hw::timer::TIM_PWM = nullptr;  // a timer that is not set up must not be touched
  model_.duty = {0.6f, vela::motor_model_state_t::kFloating, 0.5f};
  model_.run_motor_simulation(motor_test::kPwmPeriod30kHz);
  EXPECT_EQ(model_.id.value(), 0.0f);
}

}  // namespace
