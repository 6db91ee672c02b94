// The controller's measurements from the ADC readings: phase currents with the saturation
// repair and the phase swap, the floored supply voltage and the dead-time compensation.
// Readings are written and converted inside one command, between two interrupts.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "test_support/foc_test_device.h"

namespace {

using namespace std::chrono_literals;
using units::time::microsecond_t;

// The board's conversion: -((sample - offset) x 3.3 / 4095) / 0.1 amperes.
float amperes(std::uint16_t sample, std::uint16_t offset) {
  return -((static_cast<float>(sample) - static_cast<float>(offset)) * 3.3f / 4095.0f) / 0.1f;
}

class FocMeasurements : public testing::Test {
 protected:
  void SetUp() override {
    device.run_for(40ms);
    ASSERT_TRUE(device.started_controller);
  }
  // Converts these current samples (U, V, W) with the controller's measurement.
  void measure(const std::array<std::uint16_t, 3>& samples) {
    device.command([&] {
      for (std::size_t k = 0; k < 3; ++k) {
        device.app.adc.phase_readings(k)[hw::adc::kPhaseCurrentReading] = samples[k];
      }
      device.controller().read_current_measurements(microsecond_t(33.3f));
      currents = device.controller().phase_currents;
      unbalance = device.controller().current_unbalance.value();
    });
  }
  std::uint16_t offset(std::size_t k) const { return device.app.adc.phase_offsets.offsets[k]; }

  foc_test::FocTestDevice device;
  std::array<units::current::ampere_t, 3> currents{};
  float unbalance = 0.0f;
};

TEST_F(FocMeasurements, CurrentsAndTheirSumWithoutRepair) {
  const std::array<std::uint16_t, 3> samples{62, 2000, 2100};  // U beyond 15.5 A
  measure(samples);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_FLOAT_EQ(currents[k].value(), amperes(samples[k], offset(k)));
  }
  EXPECT_NEAR(unbalance, currents[0].value() + currents[1].value() + currents[2].value(), 1e-5f);
}

TEST_F(FocMeasurements, OneSaturatedPhaseIsMinusTheSumOfTheOthers) {
  device.app.conf.model_current_extrap = units::current::ampere_t(-1.0f);  // 15.504 A
  const std::array<std::uint16_t, 3> samples{62, 2000, 2100};
  measure(samples);
  const float v = amperes(samples[1], offset(1));
  const float w = amperes(samples[2], offset(2));
  EXPECT_NEAR(currents[0].value(), -(v + w), 1e-4f);
  EXPECT_EQ(unbalance, 0.0f);
}

// A sample at an end of the converter's range tells only that its current is at least what it
// reads: it hides every current above a limit it does not exceed, unless the saturation repair
// takes the phase over. From the offsets of 2047, count 0 reads 16.496 A and 4095 -16.504 A.
TEST_F(FocMeasurements, ASampleAtAnEndOfTheRangeHidesTheCurrentsItCannotShow) {
  struct Case {
    const char* name;
    std::array<std::uint16_t, 3> samples;
    float repair;  // model_current_extrap, amperes
    bool swap;
    float limit;  // amperes
    bool hides;
  };
  const Case cases[] = {
      {"no sample at an end", {1, 2047, 4094}, 0.0f, false, 16.0f, false},
      {"U at 0, a limit beyond it", {0, 2047, 2047}, 0.0f, false, 40.0f, true},
      {"W at full scale, a limit beyond it", {2047, 2047, 4095}, 0.0f, false, 40.0f, true},
      {"V at full scale, swapped, taken over by the repair", {2047, 4095, 2047}, -1.0f, true, 40.0f, false},
      {"a limit just above the reading", {0, 2047, 2047}, 0.0f, false, 16.5f, true},
      {"a limit the reading exceeds", {0, 2047, 2047}, 0.0f, false, 16.4f, false},
      {"the smaller of two readings decides", {0, 4095, 2047}, 0.0f, false, 16.5f, true},
      {"the repair takes the phase over", {0, 2047, 2047}, -1.0f, false, 40.0f, false},
      {"a repair threshold the reading never reaches", {0, 2047, 2047}, 20.0f, false, 40.0f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device.app.conf.model_current_extrap = units::current::ampere_t(c.repair);
    device.app.conf.swap_motor_phases = c.swap;
    bool hides = !c.hides;
    device.command([&] {
      ASSERT_EQ(device.app.adc.phase_offsets.offsets, (std::array<std::uint16_t, 3>{2047, 2047, 2047}));
      for (std::size_t k = 0; k < 3; ++k) {
        device.app.adc.phase_readings(k)[hw::adc::kPhaseCurrentReading] = c.samples[k];
      }
      device.controller().read_current_measurements(microsecond_t(33.3f));
      hides = device.controller().full_scale_hides_current_above(units::current::ampere_t(c.limit));
    });
    EXPECT_EQ(hides, c.hides);
  }
}

TEST_F(FocMeasurements, SwappedPhasesExchangeVAndW) {
  device.app.conf.swap_motor_phases = true;
  const std::array<std::uint16_t, 3> samples{2047, 1900, 2200};
  measure(samples);
  EXPECT_FLOAT_EQ(currents[1].value(), amperes(samples[2], offset(2)));
  EXPECT_FLOAT_EQ(currents[2].value(), amperes(samples[1], offset(1)));
}

TEST_F(FocMeasurements, SwappedPhasesExchangeTheVoltagesToo) {
  std::array<float, 3> plain{}, swapped{};
  const auto measure_voltages = [&](std::array<float, 3>& out) {
    device.command([&] {
      for (std::size_t k = 0; k < 3; ++k) {
        device.app.adc.phase_readings(k)[hw::adc::kPhaseVoltageReading] =
            static_cast<std::uint16_t>(100 * (k + 1));
      }
      device.controller().update_valpha_vbeta(0.0f, 0.0f);
      for (std::size_t k = 0; k < 3; ++k) out[k] = device.controller().phase_voltages[k].value();
    });
  };
  measure_voltages(plain);
  device.app.conf.swap_motor_phases = true;
  measure_voltages(swapped);
  EXPECT_FLOAT_EQ(plain[0], 100.0f * 3.3f / 4095.0f * 18.727272f);
  EXPECT_EQ(swapped[0], plain[0]);
  EXPECT_EQ(swapped[1], plain[2]);
  EXPECT_EQ(swapped[2], plain[1]);
}

TEST_F(FocMeasurements, SupplyOfZeroReadsAsATenthOfAVolt) {
  float supply = 0.0f;
  device.command([&] {
    device.app.adc.phase_readings(1)[hw::adc::kBusVoltageReading] = 0;
    supply = device.controller().get_floored_v_supply().value();
  });
  EXPECT_EQ(supply, 0.1f);
  device.command([&] {
    device.app.adc.phase_readings(1)[hw::adc::kBusVoltageReading] = 1000;
    supply = device.controller().get_floored_v_supply().value();
  });
  EXPECT_FLOAT_EQ(supply, 1000.0f * 3.3f / 4095.0f * 18.727272f);
}

TEST_F(FocMeasurements, WithoutDeadTimeTheModulationPassesUnchanged) {
  device.app.conf.pwm_deadtime = microsecond_t(0.0f);
  float alpha = 0.0f, beta = 0.0f;
  device.command([&] {
    device.controller().update_valpha_vbeta(0.3f, -0.2f);
    alpha = device.controller().mod_alpha_applied;
    beta = device.controller().mod_beta_applied;
  });
  EXPECT_EQ(alpha, 0.3f);
  EXPECT_EQ(beta, -0.2f);
  device.app.conf.pwm_deadtime = microsecond_t(0.5f);
  device.command([&] {
    device.controller().id_filter = units::current::ampere_t(1.0f);  // a current to compensate
    device.controller().update_valpha_vbeta(0.3f, -0.2f);
    alpha = device.controller().mod_alpha_applied;
  });
  EXPECT_NE(alpha, 0.3f);  // compensated by about 0.5 us x 30 kHz
  EXPECT_NEAR(alpha, 0.3f, 2.0f * 0.5f * 30000.0f / 1e6f + 1e-6f);
}

TEST_F(FocMeasurements, IdleVoltageFollowsTheBackEmfOfATurningMotor) {
  device.command([&] { device.model.set_motor_speed(units::angular_velocity::rpm_t(1000.0f)); });
  device.model.env.friction = units::torque::newton_meter_per_rpm_t(0.0f);
  device.run_for(50ms);
  const vela::foc_controller_t& foc = device.controller();
  const float measured = std::hypot(foc.v_alpha.value(), foc.v_beta.value());
  const float rotor_frame = std::hypot(foc.vd.value(), foc.vq.value());
  // The board's ADC reads no voltage below ground, so the measured vector is smaller than the
  // model's back-EMF; the rotor-frame voltage follows what is measured.
  EXPECT_GT(measured, 0.5f * std::fabs(device.model.bemf.value()));
  EXPECT_NEAR(rotor_frame, measured, 0.1f * measured);
  EXPECT_EQ(foc.vd_int.value(), foc.vd.value());  // ready for a bumpless start
  EXPECT_EQ(foc.vq_int.value(), foc.vq.value());
}

}  // namespace
