// The configuration record: its 129 members against the schema table, its 612-byte memory
// image with the undescribed storage, its 484-byte byte form, its YAML text and member masks.
#include "vela_mc/vela_mc_conf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "app_utils/reflexio_yaml.h"
#include "record_schema.h"
#include "vela_mc_conf_schema.h"

namespace vela {
namespace {

using Bytes = std::vector<std::byte>;
using schema_test::byte_form;
using testing::ElementsAre;
using testing::IsEmpty;

// Copies the raw object bytes, so the result also covers storage that has no descriptor, which the
// byte form and operator== pass over. R has to be trivially copyable for the memcpy to be defined.
template <class R>
Bytes memory_image(const R& record) {
  Bytes image(sizeof(R));
  std::memcpy(image.data(), &record, sizeof(R));
  return image;
}

// std::getline drops the line breaks and gives no extra empty string after a final one, so the
// size of the result is the number of text lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Every described byte of the byte form set to 0x5A: unit and float members then hold about
// 1.5e16, enums the invalid value 90, names 'Z's, booleans true.
vela_mc_conf_t scrambled() {
  vela_mc_conf_t record;
  const Bytes form(reflexio::serial_size_v<vela_mc_conf_t>, std::byte{0x5A});
  // from_bytes returns the number of bytes it consumed; a short read would leave members at their
  // defaults and weaken the tests that start from this record. EXPECT is used because ASSERT
  // returns without a value, which does not compile in a function with a result.
  EXPECT_EQ(reflexio::from_bytes(form, record), form.size());
  return record;
}

TEST(VelaMcConf, SchemaAndLayout) {
  const std::array extra = {schema_test::block_type<icmu_calib_configuration>(
      "vela::icmu_calib_configuration", "icmu_calib_configuration", 24)};
  // A 32-bit word after current_scale_min; after current_filter_constant the three phase ADC
  // offsets and 36 bytes of further storage.
  constexpr std::array<schema_test::undescribed_field, 3> undescribed = {{{29, 4, 4}, {75, 12, 4}, {75, 36, 4}}};
  schema_test::check_schema<vela_mc_conf_t>(schema_test::kConfigurationSchema, extra, undescribed);
  // The image is 612 - 484 = 128 bytes larger than the byte form, and the undescribed storage
  // listed above accounts for 4 + 12 + 36 = 52 of them.
  EXPECT_EQ(sizeof(vela_mc_conf_t), 612u);
  EXPECT_EQ(reflexio::serial_size_v<vela_mc_conf_t>, 484u);
}

TEST(VelaMcConf, NewRecordHoldsEveryDefault) {
  vela_mc_conf_t record;
  EXPECT_THAT(reflexio::non_default_values(record), IsEmpty());
  EXPECT_TRUE(reflexio::has_all_default_values(record));
  const Bytes image = memory_image(record);
  reflexio::set_to_default_values(record);
  // The image was taken before the reset, so equality shows that resetting a new record changes no
  // byte of it, undescribed storage included.
  EXPECT_EQ(memory_image(record), image);
  // The four retired enum members lead the byte form.
  const Bytes form = byte_form(record);
  EXPECT_EQ(Bytes(form.begin(), form.begin() + 4), Bytes(4));
}

TEST(VelaMcConf, UndescribedStorageOfANewRecord) {
  const Bytes image = memory_image(vela_mc_conf_t{});
  // The word starts right behind the four-byte current_scale_min. The next described member has to
  // start at offset + 8, which leaves room for this one word and nothing else.
  const std::size_t word = vela_mc_conf_t::__current_scale_min_descr.offset + 4;
  EXPECT_EQ(Bytes(image.begin() + word, image.begin() + word + 4), Bytes(4));
  EXPECT_EQ(vela_mc_conf_t::__current_scale_min_descr.offset + 8, vela_mc_conf_t::___deprecated_60_descr.offset);

  // Three ADC offsets of 2048, six zero words, 01 00 00 00, the float 4000, a zero word.
  Bytes expected;
  for (int channel = 0; channel < 3; ++channel) {
    // 2048 is 0x0800, stored with the low byte first as 00 08 00 00.
    expected.insert(expected.end(), {std::byte{0x00}, std::byte{0x08}, std::byte{0x00}, std::byte{0x00}});
  }
  expected.resize(expected.size() + 24);
  expected.insert(expected.end(), {std::byte{0x01}, std::byte{0x00}, std::byte{0x00}, std::byte{0x00}});
  expected.insert(expected.end(), {std::byte{0x00}, std::byte{0x00}, std::byte{0x7A}, std::byte{0x45}});  // 4000.0f
  expected.resize(expected.size() + 4);
  // The expected bytes add up to 12 + 24 + 4 + 4 + 4 = 48, and speed_kp has to follow them without
  // a gap.
  const std::size_t storage = vela_mc_conf_t::__current_filter_constant_descr.offset + 4;
  EXPECT_EQ(Bytes(image.begin() + storage, image.begin() + storage + 48), expected);
  EXPECT_EQ(storage + 48, vela_mc_conf_t::__speed_kp_descr.offset);
}

TEST(VelaMcConf, UndescribedStorageIsOnlyCopiedWithTheRecord) {
  vela_mc_conf_t record;
  // These offsets differ from those of a new record, yet the byte form, operator== and the default
  // check must not notice, since no descriptor covers them.
  record.phase_adc_offsets = {2001, 2002, 2003};
  const Bytes form = byte_form(record);
  EXPECT_EQ(form, byte_form(vela_mc_conf_t{}));
  EXPECT_TRUE(record == vela_mc_conf_t{});
  EXPECT_TRUE(reflexio::has_all_default_values(record));

  // Reading a byte form leaves the undescribed storage of the target as its constructor set it, so
  // the changed offsets do not travel this way.
  vela_mc_conf_t read;
  reflexio::from_bytes(form, read);
  EXPECT_EQ(read.phase_adc_offsets, uncalibrated_phase_adc_offsets);
  // The reset walks past the offsets as well: they keep 2001, 2002, 2003. A plain copy of the
  // record does carry them.
  reflexio::set_to_default_values(record);
  EXPECT_EQ(record.phase_adc_offsets, (std::array<int, 3>{2001, 2002, 2003}));
  const vela_mc_conf_t copy = record;
  EXPECT_EQ(copy.phase_adc_offsets, record.phase_adc_offsets);
}

TEST(VelaMcConf, CalibrationTakesTwentyFourBytesAtByte380) {
  vela_mc_conf_t record;
  Bytes registers(24);
  for (std::size_t i = 0; i < registers.size(); ++i) {
    // The values 1 to 24 are distinct and not zero, so a shifted, swapped or skipped byte would
    // show against the zero defaults.
    registers[i] = static_cast<std::byte>(i + 1);
  }
  std::memcpy(&record.icmu_config, registers.data(), registers.size());
  const Bytes form = byte_form(record);
  const Bytes defaults = byte_form(vela_mc_conf_t{});
  EXPECT_EQ(Bytes(form.begin() + 380, form.begin() + 404), registers);
  EXPECT_EQ(Bytes(form.begin(), form.begin() + 380), Bytes(defaults.begin(), defaults.begin() + 380));
  EXPECT_EQ(Bytes(form.begin() + 404, form.end()), Bytes(defaults.begin() + 404, defaults.end()));
  EXPECT_THAT(reflexio::non_default_values(record), ElementsAre("icmu_config"));
}

TEST(VelaMcConf, ByteFormRoundTrips) {
  // Into a record whose every member differs, the default form restores every default.
  vela_mc_conf_t record = scrambled();
  EXPECT_THAT(reflexio::non_default_values(record), testing::SizeIs(124));  // all but the five true booleans
  EXPECT_EQ(reflexio::from_bytes(byte_form(vela_mc_conf_t{}), record), 484u);
  EXPECT_THAT(reflexio::non_default_values(record), IsEmpty());
  EXPECT_EQ(byte_form(record), byte_form(vela_mc_conf_t{}));

  // And any form reads back into the same form, values beyond their bounds included.
  const vela_mc_conf_t other = scrambled();
  // The enum value 90 and the out-of-range numbers have to survive unchanged, so reading must
  // neither clamp nor reject them.
  vela_mc_conf_t read;
  reflexio::from_bytes(byte_form(other), read);
  EXPECT_EQ(byte_form(read), byte_form(other));
  EXPECT_TRUE(reflexio::differing_members(read, other).empty());
}

TEST(VelaMcConf, YamlTextOfANewRecord) {
  const std::string text = reflexio::to_yaml_string(vela_mc_conf_t{});
  const std::vector<std::string> lines = lines_of(text);
  // 129 members give one line each, and the calibration block adds ten indented lines: 129 + 10 =
  // 139. A fatal check, because front() and back() need a line to exist.
  ASSERT_EQ(lines.size(), 139u) << text;
  EXPECT_EQ(lines.front(), "_deprecated_place_holder_1: Deprecated");
  EXPECT_EQ(lines.back(), "swap_motor_phases: false");
  // One sample per kind of value: a unit with its suffix, a float with nine significant digits so
  // that it reads back exactly, enum names and an integer.
  for (const char* line : {"phase_current_max: 5 A", "speed_limit_start: 0.80000001", "can_baudrate: 1M",
                           "hfi_samples: 32", "duty_dowmramp_kp: 10", "e_angle_sensor_mode: ENCODER"}) {
    EXPECT_THAT(lines, testing::Contains(line));
  }
  const auto calibration = std::find(lines.begin(), lines.end(), "icmu_config: ");
  ASSERT_NE(calibration, lines.end());
  // Eleven lines after the heading: the ten nested ones and the next member, which shows where the
  // block ends.
  EXPECT_THAT(std::vector<std::string>(calibration + 1, calibration + 12),
              ElementsAre("  enc_master_cosine_gain: 0", "  enc_master_sine_offset: 0", "  enc_master_cosine_offset: 0",
                          "  enc_master_phase: 0", "  enc_nonius_cosine_gain: 0", "  enc_nonius_sine_offset: 0",
                          "  enc_nonius_cosine_offset: 0", "  enc_nonius_phase: 0", "  enc_spo_base: 0",
                          "  enc_spo_table: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]",
                          "use_multi_turn_position: false"));

  // The unindented lines name the members in table order.
  std::vector<std::string> keys;
  for (const std::string& line : lines) {
    if (!line.starts_with(' ')) {
      keys.push_back(line.substr(0, line.find(':')));
    }
  }
  std::vector<std::string> names;
  for (const reflexio::member_descriptor_t* descriptor : vela_mc_conf_t::s_member_var_register) {
    names.emplace_back(descriptor->name);
  }
  EXPECT_EQ(keys, names);
}

TEST(VelaMcConf, YamlTextRoundTrips) {
  // Starting from scrambled values exposes a member that the reader skips, because it would keep
  // its scrambled value. Booleans that default to true are the exception, as they are true in both
  // records.
  vela_mc_conf_t record = scrambled();
  std::istringstream in(reflexio::to_yaml_string(vela_mc_conf_t{}));
  reflexio::from_yaml(record, in);
  EXPECT_THAT(reflexio::non_default_values(record), IsEmpty());
  EXPECT_EQ(byte_form(record), byte_form(vela_mc_conf_t{}));

  vela_mc_conf_t changed;
  // The changes cover a character array, two enums, the last element of a nested array, an
  // integer, a negative unit value and a float without an exact decimal form.
  changed.vela_name = {'a', 'r', 'm', '-', '3'};
  changed.can_baudrate = CAN_Baudrate_wrapper_t::_500K;
  changed.hfi_flavor = mc_hfi_style_wrapper_t::HFI_dqCoupling_V0V7;
  changed.icmu_config.enc_spo_table[14] = 200;
  changed.pole_pairs = 21;
  changed.phase_current_min = units::current::ampere_t(-12.5f);
  changed.speed_limit_start = 0.3f;
  vela_mc_conf_t read;
  std::istringstream changed_in(reflexio::to_yaml_string(changed));
  reflexio::from_yaml(read, changed_in);
  EXPECT_EQ(byte_form(read), byte_form(changed)) << read.differences(changed);
}

TEST(VelaMcConf, MaskOfTheSpeedLoop) {
  // A set bit leaves a member out. Naming three members clears their bits and leaves 129 - 3 = 126
  // set.
  const auto mask = vela_mc_conf_t::make_vars_mask(&vela_mc_conf_t::speed_kp, &vela_mc_conf_t::speed_ki,
                                                   &vela_mc_conf_t::speed_kd);
  EXPECT_EQ(mask.size(), 129u);
  EXPECT_EQ(mask.count(), 126u);
  EXPECT_FALSE(mask[76]);
  EXPECT_FALSE(mask[77]);
  EXPECT_FALSE(mask[78]);
  // Three members of four bytes each remain, hence 12.
  EXPECT_EQ(reflexio::serial_size<vela_mc_conf_t>(mask), 12u);
}

}  // namespace
}  // namespace vela
