// The iC-MU calibration record: schema, 24-byte layout, and its byte form with the reader's
// and writer's errors.
#include "vela_mc/icmu_calib_configuration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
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

// Pins the calibration record to a fixed image of 24 bytes, in which byte i of the serialized form
// is byte i of the object in memory. Most tests fill a record from the counting pattern 1 to 24,
// so a shifted or swapped member shows up as a wrong number. The rest check what the reader leaves
// behind when input runs out, the writer's size check, and that the YAML text reads back to an
// equal record.
static_assert(icmu_calib_configuration::member_count == 10);
// Eight single-byte registers come first, then the base at offset 8 and the 15 table bytes from
// offset 9, which makes 8 + 1 + 15 = 24. Moving a member would change the byte form.
static_assert(offsetof(icmu_calib_configuration, enc_spo_base) == 8 &&
              offsetof(icmu_calib_configuration, enc_spo_table) == 9);

// 1, 2, ..., 24: one value per register.
Bytes counting_form() {
  Bytes form(24);
  for (std::size_t i = 0; i < form.size(); ++i) {
    // Counting from 1 keeps zero, the default, out of the pattern, so every member filled from it
    // counts as changed.
    form[i] = static_cast<std::byte>(i + 1);
  }
  return form;
}

// The members are joined into one text row apiece and compared in registration order, so
// reordering them fails as well as renaming them.
TEST(IcmuCalibConfiguration, Schema) {
  std::vector<std::string> rows;
  for (const reflexio::member_descriptor_t* descriptor : icmu_calib_configuration::s_member_var_register) {
    rows.push_back(std::string(descriptor->name) + " " + descriptor->type_name() + " " +
                   std::string(descriptor->description));
    // A null pointer here means that the member declares no minimum or maximum.
    EXPECT_EQ(descriptor->get_min_value_void_ptr(), nullptr);
    EXPECT_EQ(descriptor->get_max_value_void_ptr(), nullptr);
  }
  EXPECT_THAT(rows, ElementsAre("enc_master_cosine_gain uint8_t Encoder master cosine gain (GX_M)",
                                "enc_master_sine_offset uint8_t Encoder master sine offset (VOSS_M)",
                                "enc_master_cosine_offset uint8_t Encoder master cosine offset (VOSC_M)",
                                "enc_master_phase uint8_t Encoder master phase (PH_M)",
                                "enc_nonius_cosine_gain uint8_t Encoder nonius cosine gain (GX_N)",
                                "enc_nonius_sine_offset uint8_t Encoder nonius sine offset (VOSS_N)",
                                "enc_nonius_cosine_offset uint8_t Encoder nonius cosine offset (VOSC_N)",
                                "enc_nonius_phase uint8_t Encoder nonius phase (PH_N)",
                                "enc_spo_base uint8_t Encoder SPO base (SPO_BASE)",
                                "enc_spo_table std::array<uint8_t, 15> Encoder SPO table (SPO_x)"));
}

TEST(IcmuCalibConfiguration, NewRecordIsTwentyFourZeros) {
  const icmu_calib_configuration record;
  std::array<std::byte, 24> memory;
  std::memcpy(memory.data(), &record, sizeof record);
  EXPECT_EQ(memory, (std::array<std::byte, 24>{}));
  EXPECT_TRUE(reflexio::has_all_default_values(record));
  // Filled with 0xFF first, so the zeros expected below must have been written by to_bytes.
  Bytes form(24, std::byte{0xFF});
  EXPECT_EQ(reflexio::to_bytes(record, form), 24u);
  EXPECT_EQ(form, Bytes(24));
}

TEST(IcmuCalibConfiguration, ByteFormIsTheMemoryImage) {
  icmu_calib_configuration record;
  EXPECT_EQ(reflexio::from_bytes(counting_form(), record), 24u);
  EXPECT_EQ(record.enc_master_cosine_gain, 1);
  // Offset 7 of the counting form holds 8, and the last table entry, at offset 9 + 14 = 23, holds
  // 24.
  EXPECT_EQ(record.enc_nonius_phase, 8);
  EXPECT_EQ(record.enc_spo_base, 9);
  EXPECT_EQ(record.enc_spo_table[14], 24);
  Bytes memory(24);
  std::memcpy(memory.data(), &record, sizeof record);
  EXPECT_EQ(memory, counting_form());
  EXPECT_THAT(reflexio::non_default_values(record), testing::SizeIs(10));
}

// The table counts as one member: a change to a single entry is reported under the name of the
// whole array, without an index.
TEST(IcmuCalibConfiguration, OneRegisterDiffersInOneMember) {
  icmu_calib_configuration record;
  record.enc_spo_table[4] = 3;
  EXPECT_THAT(reflexio::differing_members(record, icmu_calib_configuration{}), ElementsAre("enc_spo_table"));
  EXPECT_THAT(reflexio::non_default_values(record), ElementsAre("enc_spo_table"));
}

// Members are read in order, and those completed before the input ends keep their new values. The
// exception type depends on whether the failing member found no bytes at all or too few.
TEST(IcmuCalibConfiguration, PartialInputKeepsTheMembersRead) {
  const Bytes form = counting_form();
  icmu_calib_configuration record;
  // A marker that is neither the default nor in the input, so an untouched table can be told from
  // a cleared one.
  record.enc_spo_table.fill(0xAA);
  // Nine bytes cover the eight registers and the base, so the table starts with nothing left. The
  // read is made twice, once for the exception type and once for its text.
  EXPECT_THROW(reflexio::from_bytes(std::span(form).first(9), record), reflexio::PartialDeserializationException);
  EXPECT_EQ(thrown_message([&] { reflexio::from_bytes(std::span(form).first(9), record); }),
            "enc_spo_table: no data left for deserialization of vela::icmu_calib_configuration");
  EXPECT_EQ(record.enc_spo_base, 9);
  EXPECT_EQ(record.enc_master_cosine_gain, 1);
  EXPECT_EQ(record.enc_spo_table[0], 0xAA);

  icmu_calib_configuration other;
  // Twenty bytes leave 20 - 9 = 11 for a table of 15. That is a corrupted input, not a partial
  // one, and the 11 bytes are not copied: the table stays at zero.
  EXPECT_THROW(reflexio::from_bytes(std::span(form).first(20), other), reflexio::CorruptedDeserializationException);
  EXPECT_EQ(thrown_message([&] { reflexio::from_bytes(std::span(form).first(20), other); }),
            "enc_spo_table: not enough data for deserialization of vela::icmu_calib_configuration required 24 "
            "bytes, found 20");
  EXPECT_EQ(other.enc_spo_base, 9);
  EXPECT_EQ(other.enc_spo_table, (std::array<std::uint8_t, 15>{}));
}

// The error names the size offered and the size needed, 20 < 24.
TEST(IcmuCalibConfiguration, WriterNeedsTwentyFourBytes) {
  Bytes out(20);
  EXPECT_EQ(thrown_message([&] { reflexio::to_bytes(icmu_calib_configuration{}, out); }),
            "output buffer is not big enough to accommodate object 20 < 24");
}

TEST(IcmuCalibConfiguration, YamlRoundTrip) {
  icmu_calib_configuration record;
  reflexio::from_bytes(counting_form(), record);
  const std::string text = reflexio::to_yaml_string(record);
  // The uint8_t members must come out as numbers. Printed as characters, the value 1 would be an
  // unreadable control byte.
  EXPECT_TRUE(text.starts_with("enc_master_cosine_gain: 1\n")) << text;
  EXPECT_TRUE(text.ends_with("enc_spo_base: 9\nenc_spo_table: [10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24]\n"))
      << text;
  icmu_calib_configuration read;
  std::istringstream in(text);
  reflexio::from_yaml(read, in);
  EXPECT_TRUE(read == record) << read.differences(record);
}

}  // namespace
}  // namespace vela
