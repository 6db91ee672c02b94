// The sampler's slot codes: currents, angles, frequency, voltages, and their decoding.
#include "vela_mc/sample_slot.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using units::current::ampere_t;

// Pins the sampler's packing of measurements into small integer codes, and their unpacking, to
// numbers worked out by hand. The encoders are tried one by one, then a slot filled with codes
// goes through decode_sample together with three voltage offsets. Codes are compared exactly,
// because a tolerance would hide a change in rounding or clamping; decoded values mostly get a
// small tolerance.
struct CurrentCase {
  float amperes;
  std::uint16_t code;
};

class CurrentCode : public testing::TestWithParam<CurrentCase> {};

TEST_P(CurrentCode, StoresTheInvertedRoundedCount) {
  EXPECT_EQ(vela::current_code(ampere_t(GetParam().amperes)), GetParam().code);
}

// Zero current sits at 32767 and positive current counts down from there. At about 124.09 counts
// per ampere, -300 A would need 32767 + 37227 = 69994, which 16 bits can't hold, so the code stops
// at 65535 instead of wrapping to a small one. NaN is stored as no current.
INSTANTIATE_TEST_SUITE_P(
    Currents, CurrentCode,
    testing::Values(CurrentCase{0.0f, 32767}, CurrentCase{1.0f, 32643},  // -124.09 rounds to -124
                    CurrentCase{-1.0f, 32891}, CurrentCase{300.0f, 0},    // saturates
                    CurrentCase{-300.0f, 65535},
                    CurrentCase{std::numeric_limits<float>::quiet_NaN(), 32767},
                    CurrentCase{std::numeric_limits<float>::infinity(), 0}));

TEST(CurrentCode, PlusOneAmpereReadsBackAsAbout0_9993) {
  // One ampere keeps 124 whole counts of 124.09, and 124 / 124.09 = 0.99927: the rounding loss
  // stays in the value read back.
  EXPECT_NEAR(vela::current_from_code(vela::current_code(ampere_t(1.0f))).value(), 0.99927f, 1e-5f);
  EXPECT_EQ(vela::current_from_code(32767).value(), 0.0f);
}

// A turn is 250 steps of 1.44 degrees, cut toward zero: -10 degrees is -6.94 steps and becomes -6,
// not -7.
TEST(SampleAngleByte, KeepsTheLowEightBitsOfTheIntegerStepCount) {
  EXPECT_EQ(vela::sample_angle_byte(units::angle::degree_t(0.0f)), 0);
  EXPECT_EQ(vela::sample_angle_byte(units::angle::degree_t(90.0f)), 62);   // 62.5 truncated
  EXPECT_EQ(vela::sample_angle_byte(units::angle::degree_t(-10.0f)), 250);  // -6 in 8 bits
  EXPECT_EQ(vela::sample_angle_byte(units::angle::degree_t(400.0f)), 21);   // 277 in 8 bits
  EXPECT_EQ(vela::sample_angle_byte(units::angle::degree_t(std::numeric_limits<float>::quiet_NaN())), 0);
  EXPECT_EQ(vela::sample_angle_byte(units::angle::degree_t(1e30f)), 0);  // a multiple of 256
}

TEST(ControlFreqCode, CountsTensOfHertzAndReadsBackSigned) {
  EXPECT_EQ(vela::control_freq_code(units::frequency::hertz_t(20000.0f)), 2000);
  EXPECT_EQ(vela::control_freq_code(units::frequency::hertz_t(40009.0f)), 4000);
  vela::sample_slot_t slot;
  // 40000 is above the signed 16-bit maximum of 32767, so decoding sees 40000 - 65536 = -25536
  // tens of hertz.
  slot.control_freq = vela::control_freq_code(units::frequency::hertz_t(400000.0f));  // 40000 tens
  EXPECT_EQ(vela::decode_sample(slot, {}).motor_control_freq.value(), (40000 - 65536) * 10.0f);
}

TEST(DecodeSample, ConvertsEveryCodeOfTheSlot) {
  vela::sample_slot_t slot;
  slot.current_u = vela::current_code(ampere_t(1.0f));
  slot.current_v = 32767;
  slot.current_w = vela::current_code(ampere_t(-1.0f));
  slot.motor_current = vela::current_code(ampere_t(2.0f));
  // The virtual ground is the integer mean of the three counts: 4001 / 3 = 1333.67, cut to 1333.
  vela::store_phase_voltages(slot, 2000, 1000, 1001);
  EXPECT_EQ(slot.virtual_ground, 1333);
  slot.control_freq = 2000;
  slot.svm_sector = 5;
  slot.e_angle = 62;
  slot.e_angle_encoder = 125;
  slot.e_angle_observer = 250;
  slot.e_angle_hfi = 0;

  // Each phase voltage has its own offset taken off before scaling: U 2000 - 1000 = 1000 counts, V
  // 0, W 1001 - 1010 = -9, so the difference must be signed. The virtual ground is scaled from its
  // raw 1333 counts, with no offset.
  const vela::mc_sample_t sample = vela::decode_sample(slot, {1000, 1000, 1010});
  EXPECT_NEAR(sample.phase_current_U.value(), 0.99927f, 1e-5f);
  EXPECT_EQ(sample.phase_current_V.value(), 0.0f);
  EXPECT_NEAR(sample.phase_current_W.value(), -0.99927f, 1e-5f);
  EXPECT_NEAR(sample.motor_current.value(), 1.99854f, 1e-4f);
  EXPECT_NEAR(sample.phase_voltage_U.value(), 1000.0f * 3.3f / 4095.0f * 18.727272f, 1e-4f);
  EXPECT_EQ(sample.phase_voltage_V.value(), 0.0f);
  EXPECT_NEAR(sample.phase_voltage_W.value(), -9.0f * 3.3f / 4095.0f * 18.727272f, 1e-5f);
  EXPECT_NEAR(sample.virtual_ground.value(), 1333.0f * 3.3f / 4095.0f * 18.727272f, 1e-3f);
  EXPECT_EQ(sample.motor_control_freq.value(), 20000.0f);
  EXPECT_EQ(sample.svm_sector, 5);
  EXPECT_NEAR(sample.e_angle.value(), 89.28f, 1e-4f);
  EXPECT_NEAR(sample.e_angle_encoder.value(), 180.0f, 1e-4f);
  EXPECT_NEAR(sample.e_angle_observer.value(), 360.0f, 1e-4f);
  EXPECT_EQ(sample.e_angle_hfi.value(), 0.0f);
}

TEST(StorePhaseVoltages, TheMeanOfFullScaleCountsDoesNotOverflow) {
  vela::sample_slot_t slot;
  // The sum is 196604, three times what 16 bits hold, so it must be formed in a wider type; a
  // third of it is 65534.67, cut to 65534.
  vela::store_phase_voltages(slot, 65535, 65535, 65534);
  EXPECT_EQ(slot.virtual_ground, 65534);
}

}  // namespace
