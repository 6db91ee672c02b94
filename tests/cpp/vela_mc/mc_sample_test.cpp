// The sample records: a high-rate sample (14 members, angles carried as one byte each) and a
// sampling request (4 members, 5 bytes), against their schema tables.
#include "vela_mc/mc_sample.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "record_schema.h"

namespace vela {
namespace {

using Bytes = std::vector<std::byte>;
using schema_test::byte_form;
using schema_test::schema_row;
using testing::IsEmpty;

// Transcribed mechanically from the records' documentation tables.
// clang-format off
constexpr schema_row kSampleSchema[] = {
    {"phase_current_U", "amperes", "0", "", "", "phase U current"},
    {"phase_current_V", "amperes", "0", "", "", "phase V current"},
    {"phase_current_W", "amperes", "0", "", "", "phase W current"},
    {"phase_voltage_U", "volts", "0", "", "", "phase U voltage"},
    {"phase_voltage_V", "volts", "0", "", "", "phase V voltage"},
    {"phase_voltage_W", "volts", "0", "", "", "phase W voltage"},
    {"virtual_ground", "volts", "0", "", "", "motor virtual ground (central point voltage)"},
    {"motor_current", "amperes", "0", "", "", "torque producing current (q axis) - negative in regen mode"},
    {"motor_control_freq", "hertz", "0", "", "", "instantaneous pwm frequency driving the control loop"},
    {"svm_sector", "uint8_t", "0", "", "", "space vector modulation sector in [0-7]"},
    {"e_angle", "byte_degree_t", "0", "", "", "effective electrical angle"},
    {"e_angle_encoder", "byte_degree_t", "0", "", "", "electrical angle from encoder"},
    {"e_angle_observer", "byte_degree_t", "0", "", "", "electrical angle from observer"},
    {"e_angle_hfi", "byte_degree_t", "0", "", "", "electrical angle from HFI"},
};
// A cell such as "Off (0)" makes check_schema compare the enumerator's name and also the stored
// value. The empty third and fourth cells require that the member has no minimum or maximum.
// Descriptions are compared word for word, so even "bla" must match the record's own text.
constexpr schema_row kSampleSpecSchema[] = {
    {"mode", "vela::SamplingMode_wrapper_t::EnumType", "Off (0)", "", "", "Sampling mode"},
    {"num_samples", "int16_t", "0", "", "", "bla"},
    {"decimation", "uint8_t", "0", "", "", "sample every decimation+1 interrupts; 0: sample as fast as possible"},
    {"send_mode", "vela::SampleSendMode_wrapper_t::EnumType", "ASAP (1)", "", "",
     "whether to send samples when they are available or just store them for later retrieval"},
};
// clang-format on

TEST(McSample, SchemaAndLayout) {
  // check_schema works out the layout from the member types: nine 4-byte values end at 36, the
  // sector takes byte 36, and the four angles need 4-byte alignment, so they start at 40 and end
  // at 56. The byte form has no gaps and one byte per angle: 36 + 1 + 4 = 41.
  schema_test::check_schema<mc_sample_t>(kSampleSchema);
  EXPECT_EQ(sizeof(mc_sample_t), 56u);
  EXPECT_EQ(reflexio::serial_size_v<mc_sample_t>, 41u);
}

TEST(McSample, NewSampleIsAllZero) {
  const mc_sample_t sample;
  EXPECT_THAT(reflexio::non_default_values(sample), IsEmpty());
  EXPECT_EQ(byte_form(sample), Bytes(41));
}

TEST(McSample, AnglesTravelAsOneByte) {
  struct angle_case {
    float degrees;
    std::uint8_t byte;
    float read_back;
  };
  // One byte step is 180 / 125 = 1.44 degrees. 180 falls on a step and survives unchanged; 90
  // would be 62.5 steps, travels as 62 and comes back as 62 * 1.44 = 89.28.
  for (const angle_case& c : {angle_case{180.0f, 125, 180.0f}, angle_case{90.0f, 62, 89.28f}}) {
    SCOPED_TRACE(c.degrees);
    mc_sample_t sample;
    sample.e_angle_observer = units::angle::degree_t(c.degrees);
    const Bytes form = byte_form(sample);
    EXPECT_EQ(form[39], std::byte{c.byte});  // after 9 floats, the sector and two angles
    mc_sample_t read;
    reflexio::from_bytes(form, read);
    EXPECT_FLOAT_EQ(read.e_angle_observer.value(), c.read_back);
  }
}

TEST(McSampleSpec, SchemaAndLayout) {
  schema_test::check_schema<mc_sample_spec_t>(kSampleSpecSchema);
  // In memory the 4-byte mode is followed by num_samples at 4, decimation at 6 and one byte of
  // padding, so that send_mode is aligned at 8. The byte form is 1 + 2 + 1 + 1, since an enum
  // travels as one byte.
  EXPECT_EQ(sizeof(mc_sample_spec_t), 12u);
  EXPECT_EQ(reflexio::serial_size_v<mc_sample_spec_t>, 5u);
}

TEST(McSampleSpec, ByteForm) {
  mc_sample_spec_t request;
  request.mode = SamplingMode_wrapper_t::Immediate;
  request.num_samples = 1000;
  request.decimation = 0;
  request.send_mode = SampleSendMode_wrapper_t::ASAP;
  const Bytes form = byte_form(request);
  // 1000 is 0x03E8 and travels low byte first, as E8 03.
  EXPECT_EQ(form, (Bytes{std::byte{0x01}, std::byte{0xE8}, std::byte{0x03}, std::byte{0x00}, std::byte{0x01}}));

  mc_sample_spec_t read;
  // ASAP is the default, so a reader that skipped the last byte would still compare equal;
  // starting from AtEnd forces that byte to be read.
  read.send_mode = SampleSendMode_wrapper_t::AtEnd;
  EXPECT_EQ(reflexio::from_bytes(form, read), 5u);
  EXPECT_TRUE(read == request);
  EXPECT_EQ(read.num_samples, 1000);
}

TEST(McSampleSpec, NegativeSampleCountIsSigned) {
  mc_sample_spec_t request;
  // FF FF is -1 as an int16_t; read as unsigned it would be 65535.
  const Bytes form = {std::byte{0x00}, std::byte{0xFF}, std::byte{0xFF}, std::byte{0x07}, std::byte{0x02}};
  reflexio::from_bytes(form, request);
  EXPECT_EQ(request.num_samples, -1);
  EXPECT_EQ(request.decimation, 7);
  EXPECT_EQ(request.send_mode, SampleSendMode_wrapper_t::AtEnd);
}

}  // namespace
}  // namespace vela
