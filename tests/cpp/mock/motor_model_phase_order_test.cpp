// A motor with two cables exchanged (direct_rotation false): the V and W drive inputs reach
// the motor's phases exchanged, and every phase result comes back in the drive order, paired
// with the duty of the leg that drives that phase.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>

#include "motor_models.h"

namespace {

using motor_test::kPwmPeriod30kHz;

struct mode_case_t {
  const char* name;
  bool averaged;
  bool floating;
};

void PrintTo(const mode_case_t& mode, std::ostream* out) { *out << mode.name; }

constexpr mode_case_t kModes[] = {
    {"averaged", true, false},
    {"switching cycles", false, false},
    {"floating", true, true},
};

// The same turning motor twice: once with the cables in order and duties (U, V, W), once
// with V and W exchanged both at the motor and at the drive.
struct motor_pair_t {
  vela::motor_model_t direct;
  vela::motor_model_t exchanged;
};

motor_pair_t run_pair(const mode_case_t& mode) {
  motor_pair_t pair;
  for (vela::motor_model_t* model : {&pair.direct, &pair.exchanged}) {
    *model = motor_test::make_model(motor_test::default_model("VELA_T_220"));
    model->averaged = mode.averaged;
    model->set_motor_speed(units::angular_velocity::rpm_t(300.0f));
    model->set_phase(units::angle::radian_t(0.4f));
    model->id = units::current::ampere_t(-1.0f);
    model->iq = units::current::ampere_t(3.0f);
  }
  pair.exchanged.hw.direct_rotation = false;
  if (!mode.floating) {
    pair.direct.duty = {0.6f, 0.3f, 0.5f};
    pair.exchanged.duty = {0.6f, 0.5f, 0.3f};
  }
  for (int i = 0; i < 20; ++i) {
    pair.direct.run_motor_simulation(kPwmPeriod30kHz, i % 2 == 0);
    pair.exchanged.run_motor_simulation(kPwmPeriod30kHz, i % 2 == 0);
  }
  return pair;
}

class ExchangedCables : public testing::TestWithParam<mode_case_t> {};

TEST_P(ExchangedCables, PhaseResultsComeBackInDriveOrder) {
  const auto [direct, exchanged] = run_pair(GetParam());
  const std::size_t swapped[] = {0, 2, 1};
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(testing::Message() << "drive phase " << k);
    EXPECT_EQ(exchanged.i_phase[k].value(), direct.i_phase[swapped[k]].value());
    EXPECT_EQ(exchanged.v_phase[k].value(), direct.v_phase[swapped[k]].value());
    EXPECT_EQ(exchanged.v_phase_sensed[k].value(), direct.v_phase_sensed[swapped[k]].value());
  }
  EXPECT_EQ(exchanged.id.value(), direct.id.value());
  EXPECT_EQ(exchanged.iq.value(), direct.iq.value());
  EXPECT_EQ(exchanged.torque.value(), direct.torque.value());
  EXPECT_EQ(exchanged.rotor_speed.value(), direct.rotor_speed.value());
  EXPECT_EQ(exchanged.i_bus.value(), direct.i_bus.value());
  EXPECT_EQ(exchanged.p_elec.value(), direct.p_elec.value());
  EXPECT_EQ(exchanged.p_loss.value(), direct.p_loss.value());
  EXPECT_EQ(exchanged.motor_temp.value(), direct.motor_temp.value());
  if (GetParam().floating) {
    // The ADC sees the back-EMF of the open windings on the terminals they are wired to,
    // lifted so that the lowest terminal sits at ground.
    const float lowest = std::min({exchanged.v_phase[0].value(), exchanged.v_phase[1].value(),
                                   exchanged.v_phase[2].value()});
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(exchanged.v_phase_sensed[k].value(), exchanged.v_phase[k].value() - lowest);
    }
  }
}

TEST(ExchangedCablesAveraged, EachCurrentIsPairedWithItsOwnLegsDuty) {
  const vela::motor_model_t exchanged = run_pair(kModes[0]).exchanged;
  float bus = 0.0f;
  float weighted = 0.0f;
  for (std::size_t k = 0; k < 3; ++k) {
    const float i = exchanged.i_phase[k].value();
    bus += i * exchanged.duty[k];
    weighted += i * i * exchanged.duty[k];
  }
  ASSERT_GT(std::fabs(exchanged.i_phase[1].value() - exchanged.i_phase[2].value()), 1.0f);
  EXPECT_FLOAT_EQ(exchanged.i_bus.value(), bus);
  EXPECT_FLOAT_EQ(exchanged.p_elec.value(), 48.0f * bus);
  EXPECT_FLOAT_EQ(exchanged.p_loss.value(), 140.0f * weighted / 1000.0f);
}

INSTANTIATE_TEST_SUITE_P(Modes, ExchangedCables, testing::ValuesIn(kModes),
                         [](const testing::TestParamInfo<mode_case_t>& info) {
                           std::string name = info.param.name;
                           for (char& c : name) {
                             if (c == ' ') c = '_';
                           }
                           return name;
                         });

}  // namespace
