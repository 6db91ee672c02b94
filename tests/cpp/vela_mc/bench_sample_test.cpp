// The bench sample: its 8 members against the schema table; every value starts unmeasured.
#include "vela_mc/bench_sample.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "record_schema.h"

namespace {

using schema_test::schema_row;

// Transcribed mechanically from the record's documentation table.
// clang-format off
constexpr schema_row kBenchSampleSchema[] = {
    {"encoder_pos_out", "degrees", "NaN", "0 deg", "360 deg", ""},
    {"encoder_pos_in", "degrees", "NaN", "0 deg", "360 deg", ""},
    {"torque", "newton_meters", "NaN", "", "", ""},
    {"thermistance_1", "celsius", "NaN", "", "", ""},
    {"thermistance_2", "celsius", "NaN", "", "", ""},
    {"thermistance_3", "celsius", "NaN", "", "", ""},
    {"output_power", "watts", "NaN", "", "", "torque * angular speed (speed from vela_mc client)"},
    {"efficiency", "float", "NaN", "", "", "output mechanical power / input electrical power (%)"},
};
// clang-format on

TEST(BenchSample, SchemaAndLayout) {
  schema_test::check_schema<bench_sample_t>(kBenchSampleSchema);
  // Eight members of four bytes each make 32, so there is no padding, and the serial form is just
  // as long.
  EXPECT_EQ(sizeof(bench_sample_t), 32u);
  EXPECT_EQ(reflexio::serial_size_v<bench_sample_t>, 32u);
}

TEST(BenchSample, DefaultInNoMember) {
  bench_sample_t sample;
  // A real value first, so that the NaN found below must come from the reset and not from
  // construction.
  sample.torque = units::torque::newton_meter_t(1.0f);
  reflexio::set_to_default_values(sample);
  EXPECT_TRUE(std::isnan(sample.torque.value()));
  // NaN compares unequal even to itself, so straight after the reset all eight members still count
  // as differing from their defaults, and has_all_default_values cannot be true.
  EXPECT_THAT(reflexio::non_default_values(sample), testing::SizeIs(8));
  EXPECT_FALSE(reflexio::has_all_default_values(sample));
}

}  // namespace
