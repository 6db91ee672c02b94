// Per-model defaults: the motor data sheets, each model's hardware parameters and default
// configuration against the product tables, the gateway's refusal, device names and the
// printout of time characteristics.
#include "vela_mc/hwconf/vela_profiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "app_utils/exception.h"
#include "vela_mc/hwconf/motor_profiles.h"

namespace {

using testing::EndsWith;
using testing::HasSubstr;
using testing::ThrowsMessage;
using vela::MotorType_wrapper_t;
using vela::VelaModel_wrapper_t;

// Within one part in a million of the table's value: the tables give at most seven digits.
void expect_close(float actual, float expected, const char* member) {
  // The tolerance is relative above 1 and a fixed 1e-6 below it. An expected 1077.55 may differ by
  // about 0.00108, while 0.008204299 may differ by 1e-6. Without the floor of 1, an expected zero
  // would allow no rounding error. The member name is the one clue to which value failed, as a
  // failure is reported from this shared line.
  EXPECT_NEAR(actual, expected, 1e-6f * std::max(1.0f, std::fabs(expected))) << member;
}

// Compares the whole object representation, so a member that a test does not name still counts. It
// is stricter than ==: 0.0f and -0.0f differ, and padding bytes take part. R must be trivially
// copyable for the result to mean anything.
template <class R>
bool same_bytes(const R& a, const R& b) {
  return std::memcmp(&a, &b, sizeof(R)) == 0;
}

TEST(MotorSpecs, DataSheetOfEachMotorType) {
  struct Row {
    vela::MotorType type;
    float rated_current, peak_current, rotor_inertia;
    unsigned pole_pairs;
    // Resistance is in mOhm and inductance in uH, the same scale as the hardware table further
    // down.
    float resistance, inductance, flux;
  };
  // The figures are compared with EXPECT_EQ, not expect_close: they are plain constants that reach
  // the specs without arithmetic, so even the last bit must match.
  const Row rows[] = {
      {MotorType_wrapper_t::FX40, 5.3f, 15.25f, 2.281e-6f, 7, 710.0f, 750.0f, 8.204299f},
      {MotorType_wrapper_t::FX55, 6.7f, 19.2f, 3.305e-6f, 14, 450.0f, 438.75f, 3.175858f},
      {MotorType_wrapper_t::FX70, 10.4f, 29.3f, 1.7668e-5f, 7, 140.0f, 494.15f, 10.501503f},
      {MotorType_wrapper_t::FX120, 16.9f, 47.6f, 2.1551e-5f, 14, 63.0f, 183.35f, 3.899073f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    const vela::motor_specs_t& specs = vela::get_motor_specs(row.type);
    EXPECT_EQ(specs.rated_current.value(), row.rated_current);
    EXPECT_EQ(specs.peak_current.value(), row.peak_current);
    EXPECT_EQ(specs.rotor_inertia.value(), row.rotor_inertia);
    EXPECT_EQ(specs.pole_pairs, row.pole_pairs);
    EXPECT_EQ(specs.phase_resistance.value(), row.resistance);
    EXPECT_EQ(specs.phase_inductance.value(), row.inductance);
    EXPECT_EQ(specs.flux_linkage.value(), row.flux);
  }
  // Peak torque is not a column of the table; it is checked for this one motor.
  EXPECT_EQ(vela::get_motor_specs(MotorType_wrapper_t::FX120).peak_torque.value(), 4.95f);
}

// The value 9 lies outside the enumeration, so the lookup has to throw instead of returning a
// reference to some other motor's data. The printed name falls back to a placeholder. EndsWith
// leaves any text in front of the function name free.
TEST(MotorSpecs, UnknownMotorTypeIsUnmapped) {
  EXPECT_THAT([] { vela::get_motor_specs(static_cast<vela::MotorType>(9)); },
              ThrowsMessage<app_utils::Exception>(
                  EndsWith("get_motor_specs():\n Unmapped motorType: <INVALID ENUM VALUE>")));
}

// The hardware parameters of one model, from the product table.
struct ExpectedHardware {
  vela::VelaModel model;
  float gear_ratio;
  bool encoder_on_rotor, encoder_flipped;
  float inertia;
  unsigned pole_pairs;
  // res is in mOhm, ld and lq in uH. The configuration table holds the same quantities a thousand
  // times smaller.
  float res, ld, lq, flux_linkage;
};

// Much of a row follows from the motor's data sheet. ld and lq are the phase inductance less and
// plus 10 %: 750 gives 675 and 825, 494.15 gives 444.735 and 543.565. The inertia is the rotor
// figure times 5e7: 2.281e-6 gives 114.05. A changed data sheet value therefore has to be carried
// into each model that uses the motor; T_220 and DEV_K9 share the FX70. The sign of the gear ratio
// is part of the expectation.
const ExpectedHardware hardware_table[] = {
    {VelaModel_wrapper_t::VELA_K_110, 1, true, false, 114.05f, 7, 710, 675, 825, 8.204299f},
    {VelaModel_wrapper_t::VELA_T_110, -8, false, true, 114.05f, 7, 710, 675, 825, 8.204299f},
    {VelaModel_wrapper_t::VELA_T_220, -8, false, true, 883.4f, 7, 140, 444.735f, 543.565f, 10.501503f},
    {VelaModel_wrapper_t::VELA_K_330, 1, true, false, 1077.55f, 14, 63, 165.015f, 201.685f, 3.899073f},
    {VelaModel_wrapper_t::DEV_K9, -9, true, false, 883.4f, 7, 140, 444.735f, 543.565f, 10.501503f},
};

// An empty fixture whose purpose is to carry the row type. The configuration tests need a separate
// one because their parameter type differs.
class ModelHardware : public testing::TestWithParam<ExpectedHardware> {};

TEST_P(ModelHardware, FollowsTheProductTable) {
  const ExpectedHardware& expected = GetParam();
  const vela::motor_hw_params_t hw = vela::get_defaults(expected.model);
  EXPECT_EQ(hw.gear_ratio, expected.gear_ratio);
  EXPECT_EQ(hw.encoder_on_rotor, expected.encoder_on_rotor);
  EXPECT_EQ(hw.encoder_flipped, expected.encoder_flipped);
  // Values that are scaled or derived go through expect_close, since the float arithmetic may
  // round differently from the literal. Ratios, flags and counts are compared exactly.
  expect_close(hw.inertia.value(), expected.inertia, "inertia");
  EXPECT_EQ(hw.pole_pairs, expected.pole_pairs);
  expect_close(hw.res.value(), expected.res, "res");
  expect_close(hw.ld.value(), expected.ld, "ld");
  expect_close(hw.lq.value(), expected.lq, "lq");
  expect_close(hw.flux_linkage.value(), expected.flux_linkage, "flux_linkage");

  // Every other member keeps its declared default.
  vela::motor_hw_params_t others = hw;
  // The members checked above are set back to their defaults in a copy, and the rest is then
  // compared as bytes. If the model defaults start to set a further member, this fails until that
  // member gets a table column, a check and a reset line here.
  const vela::motor_hw_params_t defaults{};
  others.gear_ratio = defaults.gear_ratio;
  others.encoder_on_rotor = defaults.encoder_on_rotor;
  others.encoder_flipped = defaults.encoder_flipped;
  others.inertia = defaults.inertia;
  others.pole_pairs = defaults.pole_pairs;
  others.res = defaults.res;
  others.ld = defaults.ld;
  others.lq = defaults.lq;
  others.flux_linkage = defaults.flux_linkage;
  EXPECT_TRUE(same_bytes(others, defaults));
}

// Each table row becomes a test of its own, numbered by its position, so inserting a row in the
// middle renumbers the later ones.
INSTANTIATE_TEST_SUITE_P(Models, ModelHardware, testing::ValuesIn(hardware_table));

// The default configuration of one model, from the product table.
struct ExpectedConfiguration {
  vela::VelaModel model;
  // One power figure serves both the motoring and the regeneration limit. The current limits are
  // given as maxima; the test negates them for the minima.
  float phase_current_max, supply_current_max, phase_current_fault, power, current_kp, current_ki;
  bool encoder_flipped;
  // The encoder position is a number here, 1 or 0, where the hardware table has a bool.
  float encoder_on_rotor, motor_phase_l, motor_phase_r, motor_flux_linkage, motor_phase_lq_ld_diff;
  unsigned pole_pairs;
  float gear_ratio;
};

const ExpectedConfiguration configuration_table[] = {
    {VelaModel_wrapper_t::VELA_K_110, 6.8f, 5, 8, 150, 0.75f, 710, false, 1, 0.75f, 0.71f, 0.008204299f, 0.15f, 7, 1},
    {VelaModel_wrapper_t::VELA_T_110, 6.8f, 5, 8, 125, 0.75f, 710, true, 0, 0.75f, 0.71f, 0.008204299f, 0.15f, 7, -8},
    {VelaModel_wrapper_t::VELA_T_220, 6.8f, 8, 8, 250, 0.49415f, 140, true, 0, 0.49415f, 0.14f, 0.010501503f,
     0.09883f, 7, -8},
    {VelaModel_wrapper_t::VELA_K_330, 13.6f, 16, 16, 450, 0.18335f, 63, false, 1, 0.18335f, 0.063f, 0.003899073f,
     0.03667f, 14, 1},
    {VelaModel_wrapper_t::DEV_K9, 6.8f, 8, 8, 150, 0.49415f, 140, false, 1, 0.49415f, 0.14f, 0.010501503f, 0.09883f,
     7, -9},
};

class ModelConfiguration : public testing::TestWithParam<ExpectedConfiguration> {};

TEST_P(ModelConfiguration, FollowsTheProductTable) {
  const ExpectedConfiguration& expected = GetParam();
  const vela::vela_mc_conf_t conf = vela::get_default_configuration(expected.model, "");
  expect_close(conf.phase_current_max.value(), expected.phase_current_max, "phase_current_max");
  expect_close(conf.phase_current_min.value(), -expected.phase_current_max, "phase_current_min");
  expect_close(conf.supply_current_max.value(), expected.supply_current_max, "supply_current_max");
  expect_close(conf.supply_current_min.value(), -expected.supply_current_max, "supply_current_min");
  expect_close(conf.phase_current_fault.value(), expected.phase_current_fault, "phase_current_fault");
  expect_close(conf.max_motor_power.value(), expected.power, "max_motor_power");
  expect_close(conf.max_regen_power.value(), expected.power, "max_regen_power");
  expect_close(conf.current_kp.value(), expected.current_kp, "current_kp");
  expect_close(conf.current_ki.value(), expected.current_ki, "current_ki");
  // Zero is expected for every model in the table, so the column is left out and the value is
  // written here.
  EXPECT_EQ(conf.pwm_deadtime.value(), 0.0f);
  EXPECT_EQ(conf.encoder_flipped, expected.encoder_flipped);
  EXPECT_EQ(conf.encoder_on_rotor, expected.encoder_on_rotor);
  expect_close(conf.motor_phase_l.value(), expected.motor_phase_l, "motor_phase_l");
  expect_close(conf.motor_phase_r.value(), expected.motor_phase_r, "motor_phase_r");
  expect_close(conf.motor_flux_linkage.value(), expected.motor_flux_linkage, "motor_flux_linkage");
  expect_close(conf.motor_phase_lq_ld_diff.value(), expected.motor_phase_lq_ld_diff, "motor_phase_lq_ld_diff");
  EXPECT_EQ(conf.pole_pairs, expected.pole_pairs);
  EXPECT_EQ(conf.gear_ratio, expected.gear_ratio);

  // Every other member, and the name, keep their declared defaults.
  vela::vela_mc_conf_t others = conf;
  // Same method as in the hardware test: undo the members checked above, then compare what is left
  // byte for byte. A member added to the checks above must be reset here as well.
  const vela::vela_mc_conf_t defaults{};
  others.phase_current_max = defaults.phase_current_max;
  others.phase_current_min = defaults.phase_current_min;
  others.supply_current_max = defaults.supply_current_max;
  others.supply_current_min = defaults.supply_current_min;
  others.phase_current_fault = defaults.phase_current_fault;
  others.max_motor_power = defaults.max_motor_power;
  others.max_regen_power = defaults.max_regen_power;
  others.current_kp = defaults.current_kp;
  others.current_ki = defaults.current_ki;
  others.pwm_deadtime = defaults.pwm_deadtime;
  others.encoder_flipped = defaults.encoder_flipped;
  others.encoder_on_rotor = defaults.encoder_on_rotor;
  others.motor_phase_l = defaults.motor_phase_l;
  others.motor_phase_r = defaults.motor_phase_r;
  others.motor_flux_linkage = defaults.motor_flux_linkage;
  others.motor_phase_lq_ld_diff = defaults.motor_phase_lq_ld_diff;
  others.pole_pairs = defaults.pole_pairs;
  others.gear_ratio = defaults.gear_ratio;
  EXPECT_TRUE(same_bytes(others, defaults));
}

INSTANTIATE_TEST_SUITE_P(Models, ModelConfiguration, testing::ValuesIn(configuration_table));

TEST(ModelDefaults, GatewayHasNoMotor) {
  // One matcher serves the five calls below because each is expected to fail in the same motor
  // lookup, whichever function was entered. The text between the function name and the final line
  // is left free.
  const auto unknown = ThrowsMessage<app_utils::Exception>(
      testing::AllOf(HasSubstr("get_motor_for_vela_type():"), EndsWith("\n Unknown motor type for VELA_GW")));
  const vela::vela_mc_conf_t defaults{};
  vela::vela_mc_conf_t conf{};
  EXPECT_THAT([] { vela::get_default_configuration(VelaModel_wrapper_t::VELA_GW, "gw"); }, unknown);
  EXPECT_THAT([&] { vela::set_defaults(conf, VelaModel_wrapper_t::VELA_GW, "gw"); }, unknown);
  EXPECT_THAT([&] { vela::set_peak_limits(conf, VelaModel_wrapper_t::VELA_GW); }, unknown);
  // Three calls have thrown by now, two of them with conf as their target. The record must be
  // unchanged, which means the motor lookup has to come before the first write.
  EXPECT_TRUE(same_bytes(conf, defaults));
  vela::motor_hw_params_t hw{};
  EXPECT_THAT([&] { vela::set_defaults(hw, VelaModel_wrapper_t::VELA_GW); }, unknown);
  EXPECT_THAT([] { vela::get_defaults(VelaModel_wrapper_t::VELA_GW); }, unknown);
  EXPECT_TRUE(same_bytes(hw, vela::motor_hw_params_t{}));
  // A number outside the enumeration is refused in the same way as the gateway, but with the
  // placeholder in place of the model name.
  EXPECT_THAT([] { vela::get_motor_for_vela_type(static_cast<vela::VelaModel>(12)); },
              ThrowsMessage<app_utils::Exception>(EndsWith("Unknown motor type for <INVALID ENUM VALUE>")));
}

// The two starting values differ from each other and from the table's powers, so a limit
// overwritten by mistake, or copied from the other one, would show. The second call on the same
// record proves that a model with a limit does replace both.
TEST(ModelDefaults, ModelsWithoutPowerLimitsKeepTheConfigurations) {
  vela::vela_mc_conf_t conf{};
  conf.max_motor_power = units::power::watt_t(99.0f);
  conf.max_regen_power = units::power::watt_t(77.0f);
  vela::set_defaults(conf, VelaModel_wrapper_t::VELA_K_110, "");
  EXPECT_EQ(conf.max_motor_power.value(), 99.0f);
  EXPECT_EQ(conf.max_regen_power.value(), 77.0f);
  vela::set_defaults(conf, VelaModel_wrapper_t::VELA_T_110, "");
  EXPECT_EQ(conf.max_motor_power.value(), 125.0f);
  EXPECT_EQ(conf.max_regen_power.value(), 125.0f);
}

// At 32 characters the array is full and has no terminating zero, so the name is read by its
// iterators; reading it as a C string would run past the end. The short name ends in a zero and
// can be read through data().
TEST(ModelDefaults, NameFillsTheThirtyTwoCharacters) {
  const std::string name(32, 'k');
  const vela::vela_mc_conf_t conf = vela::get_default_configuration(VelaModel_wrapper_t::VELA_K_330, name);
  EXPECT_EQ(std::string(conf.vela_name.begin(), conf.vela_name.end()), name);
  const vela::vela_mc_conf_t short_name = vela::get_default_configuration(VelaModel_wrapper_t::DEV_K9, "k9");
  EXPECT_EQ(std::string(short_name.vela_name.data()), "k9");
  EXPECT_EQ(short_name.vela_name[2], '\0');
}

// The name is written last. When 33 characters are refused, the motor and power values of the
// model are already in the record while the old name is still there, so a caller that catches the
// exception holds a partly updated record.
TEST(ModelDefaults, OverlongNameThrowsAfterTheOtherMembers) {
  vela::vela_mc_conf_t conf{};
  conf.vela_name[0] = 'x';
  EXPECT_THAT([&] { vela::set_defaults(conf, VelaModel_wrapper_t::VELA_K_330, std::string(33, 'k')); },
              ThrowsMessage<app_utils::Exception>(EndsWith("string size must be smaller than 32")));
  EXPECT_EQ(conf.pole_pairs, 14);
  EXPECT_EQ(conf.max_motor_power.value(), 450.0f);
  EXPECT_EQ(conf.vela_name[0], 'x');
}

TEST(ModelDefaults, HardwareFromAnotherRecordSetsPhaseOrderAndOffsets) {
  vela::motor_hw_params_t hw = vela::get_defaults(VelaModel_wrapper_t::VELA_K_330);
  // The flag is inverted on its way into the configuration: direct_rotation false becomes
  // swap_motor_phases true. The offset and the dead time are copied as they are.
  hw.direct_rotation = false;
  hw.encoder_e_offset = units::angle::degree_t(42.0f);
  hw.dead_time = units::time::microsecond_t(0.25f);
  hw.pole_pairs = 0x10E;  // the configuration keeps the low 8 bits
  vela::vela_mc_conf_t conf{};
  vela::set_defaults_from_hw(conf, hw);
  EXPECT_TRUE(conf.swap_motor_phases);
  EXPECT_EQ(conf.encoder_e_offset.value(), 42.0f);
  EXPECT_EQ(conf.pwm_deadtime.value(), 0.25f);
  EXPECT_EQ(conf.pole_pairs, 0x0E);
}

// T_220 has the FX70, whose peak current is 29.3. That one figure sets the fault threshold and
// both pairs of limits, in place of the 6.8 and 8 of the default configuration.
TEST(ModelDefaults, PeakLimitsFollowTheMotorsPeakCurrent) {
  vela::vela_mc_conf_t conf{};
  vela::set_peak_limits(conf, VelaModel_wrapper_t::VELA_T_220);
  EXPECT_EQ(conf.phase_current_fault.value(), 29.3f);
  EXPECT_EQ(conf.phase_current_max.value(), 29.3f);
  EXPECT_EQ(conf.supply_current_max.value(), 29.3f);
  EXPECT_EQ(conf.phase_current_min.value(), -29.3f);
  EXPECT_EQ(conf.supply_current_min.value(), -29.3f);
}

// std::getline drops the newline, and a newline at the very end adds no empty entry, so the size
// equals the number of lines printed. Blank lines in between are counted.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(TimeCharacteristics, ThreeLinesOfOneModel) {
  // The capture must start before the printout and is ended by GetCapturedStdout; googletest
  // allows one stdout capture at a time.
  testing::internal::CaptureStdout();
  vela::print_time_characteristics(vela::get_defaults(VelaModel_wrapper_t::VELA_K_110));
  const std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 3u);
  // 750 is the mean of this model's ld and lq, (675 + 825) / 2.
  EXPECT_EQ(lines[0], "motor L: 750 uH");
  // 750 uH / 710 mOhm = 1.056338 ms.
  const std::string prefix = "motor phase time-constant (L/R): ";
  // An assertion rather than an expectation, because the substr below relies on the prefix being
  // there. std::stod then reads the number and stops at the unit.
  ASSERT_THAT(lines[1], testing::StartsWith(prefix));
  EXPECT_THAT(lines[1], EndsWith(" ns"));
  EXPECT_NEAR(std::stod(lines[1].substr(prefix.size())), 1056338.0, 1.0);
  EXPECT_EQ(lines[2], "Dead time: (STDrive-enforced) 566.302673 ns");
}

TEST(TimeCharacteristics, EveryModelWithAMotor) {
  testing::internal::CaptureStdout();
  vela::print_time_characteristics();
  const std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStdout());
  // Five models with a motor, each with a heading and the three lines of the single-model
  // printout: 5 * 4 = 20. Headings therefore stand at multiples of 4, and the gateway has no
  // block.
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines[0], "VELA_K_110 (FX40):");
  EXPECT_EQ(lines[4], "VELA_T_110 (FX40):");
  EXPECT_EQ(lines[8], "VELA_T_220 (FX70):");
  EXPECT_EQ(lines[12], "VELA_K_330 (FX120):");
  EXPECT_EQ(lines[16], "DEV_K9 (FX70):");
  // The line after the K_330 heading. 183.35 has no exact float, and the six printed decimals show
  // the nearest one.
  EXPECT_EQ(lines[13], "motor L: 183.350006 uH");
  EXPECT_EQ(lines[19], "Dead time: (STDrive-enforced) 566.302673 ns");
}

}  // namespace
