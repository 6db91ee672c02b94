// The motor model's step as the simulated device runs it, reading the counting direction of
// the PWM timer. The timer is faked here: its register block is a direction flag and the
// firmware's direction test counts its reads. The hardware mocks will define both for real;
// this fake goes when they do.
#include <gtest/gtest.h>

#include "mock/vela_mc/timer_direction.h"
#include "motor_models.h"

struct TIM_TypeDef {
  bool counting_down;
};

namespace {
int direction_reads = 0;
}  // namespace

namespace hw::timer {
thread_local TIM_TypeDef* TIM_PWM = nullptr;

bool is_counting_down(TIM_TypeDef* timer) {
  ++direction_reads;
  return timer->counting_down;
}
}  // namespace hw::timer

namespace {

class PwmTimerDirection : public testing::Test {
 protected:
  void SetUp() override {
    direction_reads = 0;
    hw::timer::TIM_PWM = &timer_;
  }
  void TearDown() override { hw::timer::TIM_PWM = nullptr; }

  TIM_TypeDef timer_{false};
  vela::motor_model_t model_ = motor_test::make_model(motor_test::default_model("VELA_K_110"));
};

TEST_F(PwmTimerDirection, DrivenStepSamplesThePhaseNodesWhereTheTimerCounts) {
  model_.duty = {0.6f, 0.4f, 0.5f};
  for (const bool down : {true, false, true}) {
    timer_.counting_down = down;
    model_.run_motor_simulation(motor_test::kPwmPeriod30kHz);
    for (const auto& v : model_.v_phase_sensed) EXPECT_EQ(v.value(), down ? 0.0f : 48.0f);
  }
  EXPECT_EQ(direction_reads, 3);
}

TEST_F(PwmTimerDirection, FloatingPhasesDoNotReadTheTimer) {
  hw::timer::TIM_PWM = nullptr;  // a timer that is not set up must not be touched
  model_.duty = {0.6f, vela::motor_model_state_t::kFloating, 0.5f};
  model_.run_motor_simulation(motor_test::kPwmPeriod30kHz);
  EXPECT_EQ(direction_reads, 0);
  EXPECT_EQ(model_.id.value(), 0.0f);
}

}  // namespace
