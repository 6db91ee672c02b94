// The simulation records: defaults, limits, sizes, and the byte form of the start state with
// its three nested records.
#include "vela_mc/simulation_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app_utils/reflexio_yaml.h"
#include "test_support/thrown_message.h"

namespace vela {
namespace {

using testing::ElementsAre;
using vela_test::thrown_message;
using Bytes = std::vector<std::byte>;

// Holds the simulation's start records to fixed defaults, limits, byte layout and YAML text, so
// that a changed member shows up here before stored or exchanged data stops matching. The
// hardware, environment and physics records are looked at alone and then as parts of
// initial_sim_state_t, which adds one flag of its own. Here value() gives the number in the
// member's own unit, such as milliohms for res.
TEST(SimulationRecords, NewHardwareRecord) {
  const motor_hw_params_t hw;
  EXPECT_EQ(hw.gear_ratio, 1.0f);
  EXPECT_EQ(hw.pole_pairs, 7u);
  EXPECT_EQ(hw.res.value(), 200.0f);
  EXPECT_EQ(hw.ld.value(), 700.0f);
  EXPECT_EQ(hw.lq.value(), 900.0f);
  EXPECT_EQ(hw.flux_linkage.value(), 200.0f);
  EXPECT_EQ(hw.mag_sat_frac, 0.1f);
  EXPECT_EQ(hw.freewheel_voltage.value(), 0.88f);
  EXPECT_EQ(hw.freewheel_res.value(), 18.1f);
  EXPECT_TRUE(hw.direct_rotation);
  EXPECT_FALSE(hw.encoder_on_rotor);
  EXPECT_FALSE(hw.encoder_flipped);
  EXPECT_EQ(motor_hw_params_t::__dead_time_descr.description, "mosfet deadtime (either hardware or software enforced");
  EXPECT_EQ(motor_hw_params_t::__inertia_descr.type_name(),
            std::string("unit<units::mechanics::grams_cm2_, float, units::linear_scale>"));
}

TEST(SimulationRecords, NewEnvironmentAndInitialState) {
  const env_state_t environment;
  EXPECT_EQ(environment.v_supply.value(), 48.0f);
  EXPECT_EQ(environment.ambient_temp.value(), 25.0f);
  EXPECT_EQ(environment.mcu_temp.value(), 40.0f);
  EXPECT_EQ(environment.friction.value(), 0.001f);
  EXPECT_EQ(initial_state_t{}.init_temp.value(), 25.0f);
  EXPECT_TRUE(reflexio::has_all_default_values(initial_sim_state_t{}));
  // The type name of a nested record comes without its namespace, unlike in the error messages
  // further down, which say vela::env_state_t.
  EXPECT_EQ(initial_sim_state_t::__hardware_descr.type_name(), std::string("motor_hw_params_t"));
}

// "min..max" per member, "-" for a missing limit, read through the descriptors.
template <class R>
std::vector<std::string> limits() {
  // Rows follow the order of the member register, so the tests using them also notice a member
  // that is added, removed or moved.
  std::vector<std::string> rows;
  for (const reflexio::member_descriptor_t* descriptor : R::s_member_var_register) {
    // The bound arrives as an untyped pointer, so the caller has to say how to read it. Null is
    // checked first, which also covers the bool members: they have no limits here and are never
    // read as numbers.
    const auto text = [](const void* bound, bool integer) -> std::string {
      if (bound == nullptr) return "-";
      if (integer) return std::to_string(*static_cast<const std::uint32_t*>(bound));
      // The cast drops any fraction to keep the rows short, so a limit of 0.5 would show as 0.
      return std::to_string(static_cast<int>(*static_cast<const float*>(bound)));
    };
    // Members that are not uint32_t have their limits read as float, so a limited member of
    // another integer type would need its own case here.
    const bool integer = descriptor->type_name() == std::string("uint32_t");
    rows.push_back(std::string(descriptor->name) + " " + text(descriptor->get_min_value_void_ptr(), integer) + ".." +
                   text(descriptor->get_max_value_void_ptr(), integer));
  }
  return rows;
}

TEST(SimulationRecords, Limits) {
  // pole_pairs starts at 1, so zero is out of its range, while gear_ratio has no limits and may be
  // negative, as in the YAML test below.
  EXPECT_THAT(limits<motor_hw_params_t>(),
              ElementsAre("gear_ratio -..-", "encoder_e_offset 0..360", "encoder_latency 0..-",
                          "encoder_on_rotor -..-", "encoder_flipped -..-", "direct_rotation -..-", "dead_time -..-",
                          "freewheel_voltage -..-", "freewheel_res -..-", "bulk_cap -..-", "heat_transfer 0..-",
                          "thermal_capacity 0..-", "inertia 0..-", "pole_pairs 1..-", "res 0..-", "ld 0..-",
                          "lq 0..-", "flux_linkage 0..-", "mag_sat_frac 0..-"));
  EXPECT_THAT(limits<env_state_t>(),
              ElementsAre("v_supply -..-", "inertia 0..-", "external_load -..-", "brake_torque 0..-",
                          "stiction_torque 0..-", "friction 0..-", "ambient_temp -..-", "mcu_temp -..-"));
  EXPECT_THAT(limits<initial_state_t>(), ElementsAre("init_pos -..-", "init_speed -..-", "init_temp -..-"));
}

TEST(SimulationRecords, StartStateByteForm) {
  initial_sim_state_t state;
  state.hardware.pole_pairs = 14;
  state.environment.v_supply = units::voltage::volt_t(24.0f);
  state.physics.init_speed = units::angular_velocity::rpm_t(-100.0f);
  state.had_watchdog_reset = true;
  Bytes form(reflexio::serial_size<initial_sim_state_t>());
  // Members are packed without padding: the hardware has 16 members of 4 bytes and 3 bools, 67
  // bytes; the environment 8 * 4 = 32; the physics 3 * 4 = 12; the watchdog flag 1.
  ASSERT_EQ(form.size(), 112u);
  EXPECT_EQ(reflexio::to_bytes(state, form), 112u);
  // The flag is the last member, so it lands in the last byte, after 67 + 32 + 12 = 111 others.
  EXPECT_EQ(form[111], std::byte{1});

  initial_sim_state_t read;
  EXPECT_EQ(reflexio::from_bytes(form, read), 112u);
  EXPECT_TRUE(read == state);

  // Each nested part reads back on its own into a record of its type.
  motor_hw_params_t hardware;
  // A nested record is stored as its plain bytes, with no header or length, so its slice can be
  // read alone. The offsets are running sums of the sizes: 0, 67 and 99.
  EXPECT_EQ(reflexio::from_bytes(std::span(form).first(67), hardware), 67u);
  EXPECT_TRUE(hardware == state.hardware);
  env_state_t environment;
  EXPECT_EQ(reflexio::from_bytes(std::span(form).subspan(67, 32), environment), 32u);
  EXPECT_TRUE(environment == state.environment);
  initial_state_t physics;
  EXPECT_EQ(reflexio::from_bytes(std::span(form).subspan(99, 12), physics), 12u);
  EXPECT_TRUE(physics == state.physics);
}

TEST(SimulationRecords, NestedErrorsNameTheNestedMember) {
  // All zero bytes give pole_pairs 0, under its minimum of 1, yet reading gets past it to the
  // environment: the byte form does not enforce limits.
  const Bytes form(112);
  initial_sim_state_t state;
  EXPECT_THROW(reflexio::from_bytes(std::span(form).first(70), state), reflexio::CorruptedDeserializationException);
  // After 67 bytes of hardware 3 are left, too few for the first float of the environment, so the
  // error comes from the nested record and names its member.
  EXPECT_EQ(thrown_message([&] { reflexio::from_bytes(std::span(form).first(70), state); }),
            "v_supply: not enough data for deserialization of vela::env_state_t required 4 bytes, found 3");
  // Cut exactly between two records, nothing is left to start the environment with, so the outer
  // record reports its own member instead.
  EXPECT_EQ(thrown_message([&] { reflexio::from_bytes(std::span(form).first(67), state); }),
            "environment: no data left for deserialization of vela::initial_sim_state_t");
}

TEST(SimulationRecords, StartStateYamlRoundTrip) {
  initial_sim_state_t state;
  state.hardware.gear_ratio = -6.5f;
  state.hardware.encoder_flipped = true;
  state.hardware.freewheel_res = units::impedance::milliohm_t(17.25f);
  state.hardware.pole_pairs = 21;
  state.environment.external_load = units::torque::newton_meter_t(-0.125f);
  // 0.0001 has no exact binary form, so the equality at the end holds only if the text carries
  // enough digits to restore the same float.
  state.environment.friction = units::torque::newton_meter_per_rpm_t(0.0001f);
  state.physics.init_pos = units::angle::degree_t(123.5f);
  state.had_watchdog_reset = true;
  const std::string text = reflexio::to_yaml_string(state);
  // Just the tail of the text is pinned: nested members are indented by two spaces and carry their
  // unit, and the outer flag returns to the left margin.
  EXPECT_NE(text.find("physics: \n  init_pos: 123.5 deg\n  init_speed: 0 rpm\n  init_temp: 25 degC\n"
                      "had_watchdog_reset: true\n"),
            std::string::npos)
      << text;
  initial_sim_state_t read;
  std::istringstream in(text);
  reflexio::from_yaml(read, in);
  // On a mismatch the differing members are printed, since the bare comparison would not say which
  // of them failed.
  EXPECT_TRUE(read == state) << read.differences(state);
}

TEST(SimulationRecords, ValueOnTheLineAfterTheName) {
  motor_hw_params_t hardware;
  // The default is already 7, the value in the text; starting from 1 proves that it was really
  // read.
  hardware.pole_pairs = 1;
  // The ld line after the split value shows that the reader finds its place again and takes the
  // next name as a name.
  std::istringstream in("res: 150 mOhm\npole_pairs:\n7\nld: 650 uH\n");
  reflexio::from_yaml(hardware, in);
  EXPECT_EQ(hardware.pole_pairs, 7u);
  EXPECT_EQ(hardware.res.value(), 150.0f);
  EXPECT_EQ(hardware.ld.value(), 650.0f);
}

}  // namespace
}  // namespace vela
