// Test helper: checks a described record against its schema table as the record's
// documentation writes it (names, types, defaults, bounds, descriptions), and its layout
// against one computed here from the member types alone: offsets in memory, offsets in the
// byte form, record size and byte-form size.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "app_utils/byte_degree.h"
#include "app_utils/record_enums.h"
#include "app_utils/reflexio.h"
#include "app_utils/units.h"

namespace schema_test {

// One member as the schema table gives it: the cells verbatim, backticks and quotes removed,
// an empty cell for no bound or no description.
struct schema_row {
  std::string_view name;
  std::string_view type;
  std::string_view default_value;
  std::string_view minimum;
  std::string_view maximum;
  std::string_view description;
};

// How a member's value is read from memory to compare it with a table cell.
enum class value_kind { floating, unsigned_integer, signed_integer, boolean, enumeration, zero_block, byte_angle };

// What the tables mean by a type: the descriptor's type text and code, and the member's width
// and alignment in memory and its width in the byte form.
struct member_type {
  std::string_view word;
  std::string type_name;
  std::size_t type_code;
  std::size_t width;
  std::size_t alignment;
  std::size_t serial_width;
  value_kind kind;
  std::string_view abbreviation;  // unit values
};

template <class U>
member_type unit_type(std::string_view word, std::string_view tag, std::string_view abbreviation) {
  return {word, "unit<" + std::string(tag) + ", float, units::linear_scale>", typeid(U).hash_code(), 4, 4, 4,
          value_kind::floating, abbreviation};
}

template <class T>
member_type scalar_type(std::string_view word, std::string_view type_name, value_kind kind, std::size_t width) {
  return {word, std::string(type_name), typeid(T).hash_code(), width, width, width, kind, {}};
}

// Enums take one byte in the byte form whatever their width in memory.
template <class E>
member_type enum_type(std::string_view word, std::size_t width) {
  return {word, "EnumType", typeid(E).hash_code(), width, width, 1, value_kind::enumeration, {}};
}

// Arrays of bytes and nested records: byte-aligned, as wide in the byte form as in memory.
template <class T>
member_type block_type(std::string_view word, std::string_view type_name, std::size_t width) {
  return {word, std::string(type_name), typeid(T).hash_code(), width, 1, width, value_kind::zero_block, {}};
}

// Every member type of the records outside vela_mc's own nested records, under each spelling
// the tables use.
inline const std::vector<member_type>& common_member_types() {
  using namespace units;
  static const std::vector<member_type> types = {
      unit_type<current::ampere_t>("amperes", "units::current::amperes_", "A"),
      unit_type<voltage::volt_t>("volts", "units::voltage::volts_", "V"),
      unit_type<power::watt_t>("watts", "units::power::watts_", "W"),
      unit_type<impedance::ohm_t>("ohms", "units::impedance::ohms_", "Ohm"),
      unit_type<observer::ohm_per_second_t>("ohms_per_second", "units::observer::ohms_per_second_", "ohm_per_s"),
      unit_type<inductance::millihenry_t>("millihenries", "units::inductance::millihenries_", "mH"),
      unit_type<magnetic_flux::weber_t>("webers", "units::magnetic_flux::webers_", "Wb"),
      unit_type<observer::hertz_per_weber_square_t>("hertz_per_weber_square",
                                                    "units::observer::hertz_per_weber_square_", "Hz_per_Wb2"),
      unit_type<frequency::hertz_t>("hertz", "units::frequency::hertz_", "Hz"),
      unit_type<frequency::kilohertz_t>("kilohertz", "units::frequency::kilohertz_", "kHz"),
      unit_type<time::second_t>("seconds", "units::time::seconds_", "s"),
      unit_type<time::millisecond_t>("milliseconds", "units::time::milliseconds_", "ms"),
      unit_type<time::microsecond_t>("microseconds", "units::time::microseconds_", "us"),
      unit_type<angle::degree_t>("degrees", "units::angle::degrees_", "deg"),
      unit_type<angle::radian_t>("radians", "units::angle::radians_", "rad"),
      unit_type<angular_velocity::revolutions_per_minute_t>(
          "revolutions_per_minute", "units::angular_velocity::revolutions_per_minute_", "rpm"),
      unit_type<angular_velocity::rpm_per_second_t>("rpms_per_second", "units::angular_velocity::rpms_per_second_",
                                                    "rpm_per_s"),
      unit_type<angular_velocity::inv_sec_2_t>("inv_secs_2", "units::angular_velocity::inv_secs_2_", "inv_s2"),
      unit_type<temperature::celsius_t>("celsius", "units::temperature::celsius_", "degC"),
      unit_type<dutycycle_dim::dutycycle_t>("dutycycles", "units::dutycycle_dim::dutycycles_", "duty"),
      unit_type<energy::watt_hour_t>("watt_hours", "units::energy::watt_hours_", "Wh"),
      unit_type<charge::ampere_hour_t>("ampere_hours", "units::charge::ampere_hours_", "Ah"),
      unit_type<torque::newton_meter_t>("newton_meters", "units::torque::newton_meters_", "Nm"),
      {"byte_degree_t", "byte_degree_t", typeid(byte_degree_t).hash_code(), 4, 4, 1, value_kind::byte_angle, "deg"},
      scalar_type<float>("float", "float", value_kind::floating, 4),
      scalar_type<bool>("bool", "bool", value_kind::boolean, 1),
      scalar_type<std::uint8_t>("unsigned char", "uint8_t", value_kind::unsigned_integer, 1),
      scalar_type<std::uint8_t>("uint8_t", "uint8_t", value_kind::unsigned_integer, 1),
      scalar_type<std::uint16_t>("unsigned short", "uint16_t", value_kind::unsigned_integer, 2),
      scalar_type<std::uint16_t>("uint16_t", "uint16_t", value_kind::unsigned_integer, 2),
      scalar_type<std::int16_t>("int16_t", "int16_t", value_kind::signed_integer, 2),
      scalar_type<std::uint32_t>("unsigned int", "uint32_t", value_kind::unsigned_integer, 4),
      scalar_type<std::uint32_t>("uint32_t", "uint32_t", value_kind::unsigned_integer, 4),
      block_type<std::array<char, 32>>("std::array<char, 32>", "std::array<char, 32>", 32),
      block_type<std::array<char, 32>>("std::array of 32 char", "std::array<char, 32>", 32),
      enum_type<vela::DeprecatedT_wrapper_t::EnumType>("DeprecatedT", 4),
      enum_type<vela::sensor_mode_t_wrapper_t::EnumType>("sensor_mode_t", 4),
      enum_type<vela::dq_decoupling_mode_t_wrapper_t::EnumType>("dq_decoupling_mode_t", 4),
      enum_type<vela::sensor_port_mode_wrapper_t::EnumType>("sensor_port_mode", 4),
      enum_type<vela::mc_hfi_style_wrapper_t::EnumType>("mc_hfi_style", 1),
      enum_type<vela::MTPA_mode_wrapper_t::EnumType>("MTPA_mode", 4),
      enum_type<vela::e_angle_observer_t_wrapper_t::EnumType>("e_angle_observer_t", 4),
      enum_type<CAN_Baudrate_wrapper_t::EnumType>("CAN_Baudrate", 4),
      enum_type<CAN_Baudrate_wrapper_t::EnumType>("CAN_Baudrate_wrapper_t::EnumType", 4),
      enum_type<vela::hfi_sample_t_wrapper_t::EnumType>("hfi_sample_t", 4),
      enum_type<vela::FaultType_wrapper_t::EnumType>("vela::FaultType_wrapper_t::EnumType", 1),
      enum_type<vela::ControlMode_wrapper_t::EnumType>("vela::ControlMode_wrapper_t::EnumType", 1),
      enum_type<vela::SamplingMode_wrapper_t::EnumType>("vela::SamplingMode_wrapper_t::EnumType", 4),
      enum_type<vela::SampleSendMode_wrapper_t::EnumType>("vela::SampleSendMode_wrapper_t::EnumType", 4),
  };
  return types;
}

// Storage without a descriptor, declared right after the member of index after_index.
struct undescribed_field {
  std::size_t after_index;
  std::size_t width;
  std::size_t alignment;
};

// Where each member lies, computed from the member types: in memory (natural alignment, no
// reordering) and in the byte form (no gaps).
struct computed_layout {
  std::vector<std::size_t> memory_offsets;
  std::vector<std::size_t> serial_offsets;
  std::size_t record_size = 0;
  std::size_t serial_size = 0;
};

constexpr std::size_t align_up(std::size_t offset, std::size_t alignment) {
  return (offset + alignment - 1) / alignment * alignment;
}

inline computed_layout compute_layout(std::span<const member_type* const> types,
                                      std::span<const undescribed_field> undescribed) {
  computed_layout layout;
  std::size_t end = 0;
  std::size_t record_alignment = 1;
  for (std::size_t i = 0; i < types.size(); ++i) {
    const std::size_t offset = align_up(end, types[i]->alignment);
    layout.memory_offsets.push_back(offset);
    layout.serial_offsets.push_back(layout.serial_size);
    end = offset + types[i]->width;
    layout.serial_size += types[i]->serial_width;
    record_alignment = std::max(record_alignment, types[i]->alignment);
    for (const undescribed_field& field : undescribed) {
      if (field.after_index == i) {
        end = align_up(end, field.alignment) + field.width;
        record_alignment = std::max(record_alignment, field.alignment);
      }
    }
  }
  layout.record_size = align_up(end, record_alignment);
  return layout;
}

// The little-endian integer of width bytes at data.
inline std::int64_t read_integer(const std::byte* data, std::size_t width, bool is_signed) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= std::uint64_t{std::to_integer<std::uint8_t>(data[i])} << (8 * i);
  }
  if (is_signed && width < 8 && (value >> (8 * width - 1)) != 0) {
    value |= ~std::uint64_t{0} << (8 * width);
  }
  return static_cast<std::int64_t>(value);
}

inline float read_float(const void* data) {
  float value;
  std::memcpy(&value, data, sizeof value);
  return value;
}

// Checks a number cell ("5 A", "0.8", "NaN", "1") against the value at data.
inline void expect_number(std::string_view cell, const std::byte* data, const member_type& type) {
  SCOPED_TRACE(std::string("cell \"") + std::string(cell) + "\"");
  const std::size_t blank = cell.find(' ');
  const std::string number(cell.substr(0, blank));
  if (blank != std::string_view::npos) {
    EXPECT_EQ(cell.substr(blank + 1), type.abbreviation);
  }
  switch (type.kind) {
    case value_kind::floating:
    case value_kind::byte_angle:
      if (number == "NaN") {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(read_float(data)), 0x7FC00000u);
      } else {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(read_float(data)), std::bit_cast<std::uint32_t>(std::stof(number)));
      }
      break;
    case value_kind::unsigned_integer:
    case value_kind::signed_integer:
      EXPECT_EQ(read_integer(data, type.width, type.kind == value_kind::signed_integer), std::stoll(number));
      break;
    default:
      ADD_FAILURE() << "no number form for " << type.word;
  }
}

// The enumerator name of a default cell ("ENCODER", "_1M", "NoFault (0)"): one leading
// underscore is not part of the name.
inline std::string_view enumerator_name(std::string_view cell) {
  std::string_view name = cell.substr(0, cell.find(' '));
  if (name.starts_with('_')) {
    name.remove_prefix(1);
  }
  return name;
}

inline void expect_default(const schema_row& row, const member_type& type, const std::byte* data,
                           const reflexio::member_descriptor_t& descriptor, const void* record) {
  switch (type.kind) {
    case value_kind::floating:
    case value_kind::byte_angle:
    case value_kind::unsigned_integer:
    case value_kind::signed_integer:
      expect_number(row.default_value, data, type);
      break;
    case value_kind::boolean:
      ASSERT_TRUE(row.default_value == "true" || row.default_value == "false");
      EXPECT_EQ(read_integer(data, 1, false), row.default_value == "true" ? 1 : 0);
      break;
    case value_kind::enumeration: {
      EXPECT_EQ(descriptor.value_as_string(record), enumerator_name(row.default_value));
      EXPECT_EQ(descriptor.default_as_string(), enumerator_name(row.default_value));
      const std::size_t open = row.default_value.find('(');
      if (open != std::string_view::npos) {  // "NoFault (0)": the value too
        const std::string value(row.default_value.substr(open + 1, row.default_value.find(')') - open - 1));
        EXPECT_EQ(read_integer(data, type.width, true), std::stoll(value));
      }
      break;
    }
    case value_kind::zero_block:
      EXPECT_TRUE(std::all_of(data, data + type.width, [](std::byte b) { return b == std::byte{0}; }));
      break;
  }
  if (!type.abbreviation.empty()) {
    EXPECT_TRUE(descriptor.default_as_string().ends_with(" " + std::string(type.abbreviation)))
        << descriptor.default_as_string();
  }
}

inline void expect_bound(std::string_view cell, const void* bound, const member_type& type) {
  if (cell.empty()) {
    EXPECT_EQ(bound, nullptr);
    return;
  }
  ASSERT_NE(bound, nullptr) << "bound " << cell;
  expect_number(cell, static_cast<const std::byte*>(bound), type);
}

// A record image in which only the member at offset changed, so that its byte form changes in
// exactly the member's first byte (an angle byte needs a whole step: 180 deg travels as 125).
template <class R>
R changed_at(const R& record, std::size_t offset, const member_type& type) {
  std::array<std::byte, sizeof(R)> image;
  std::memcpy(image.data(), &record, sizeof(R));
  if (type.kind == value_kind::byte_angle) {
    const float angle = read_float(image.data() + offset) + 180.0f;
    std::memcpy(image.data() + offset, &angle, sizeof angle);
  } else {
    image[offset] ^= std::byte{1};
  }
  R changed;
  std::memcpy(&changed, image.data(), sizeof(R));
  return changed;
}

template <reflexio::described_record R>
std::vector<std::byte> byte_form(const R& record) {
  std::vector<std::byte> form(reflexio::serial_size_v<R>);
  EXPECT_EQ(reflexio::to_bytes(record, form), form.size());
  return form;
}

// Checks R's descriptor table and layout against rows. extra_types adds the nested record
// types of R; undescribed lists R's storage without descriptors.
template <reflexio::described_record R>
void check_schema(std::span<const schema_row> rows, std::span<const member_type> extra_types = {},
                  std::span<const undescribed_field> undescribed = {}) {
  ASSERT_EQ(rows.size(), R::member_count);
  ASSERT_EQ(R::s_member_var_register.size(), R::member_count);

  std::vector<const member_type*> types;
  for (const schema_row& row : rows) {
    const auto matches = [&row](const member_type& type) { return type.word == row.type; };
    const auto& common = common_member_types();
    const auto found = std::find_if(common.begin(), common.end(), matches);
    const auto extra = std::find_if(extra_types.begin(), extra_types.end(), matches);
    ASSERT_TRUE(found != common.end() || extra != extra_types.end()) << "unknown type " << row.type;
    types.push_back(found != common.end() ? &*found : &*extra);
  }
  const computed_layout layout = compute_layout(types, undescribed);
  EXPECT_EQ(sizeof(R), layout.record_size);
  EXPECT_EQ(reflexio::serial_size_v<R>, layout.serial_size);

  const R fresh{};
  const std::vector<std::byte> fresh_form = byte_form(fresh);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const schema_row& row = rows[i];
    const member_type& type = *types[i];
    const reflexio::member_descriptor_t& descriptor = *R::s_member_var_register[i];
    SCOPED_TRACE(std::to_string(i) + " " + std::string(row.name));

    EXPECT_EQ(descriptor.name, row.name);
    EXPECT_EQ(descriptor.description, row.description);
    EXPECT_EQ(descriptor.type_name(), type.type_name);
    EXPECT_EQ(descriptor.type_code(), type.type_code);
    EXPECT_EQ(descriptor.serial_size(), type.serial_width);
    const std::size_t offset = layout.memory_offsets[i];
    ASSERT_EQ(descriptor.get_offset(), offset);
    ASSERT_EQ(descriptor.offset, offset);

    // The new record holds the table's default, and so does the descriptor: resetting a
    // changed member restores the new record's image bit for bit.
    expect_default(row, type, reinterpret_cast<const std::byte*>(&fresh) + offset, descriptor, &fresh);
    EXPECT_EQ(descriptor.is_default(&fresh), row.default_value != "NaN");
    R changed = changed_at(fresh, offset, type);
    descriptor.set_to_default(&changed);
    EXPECT_EQ(std::memcmp(&changed, &fresh, sizeof(R)), 0);

    expect_bound(row.minimum, descriptor.get_min_value_void_ptr(), type);
    expect_bound(row.maximum, descriptor.get_max_value_void_ptr(), type);

    // Changing the member changes the byte form in one byte: the member's first.
    const std::vector<std::byte> form = byte_form(changed_at(fresh, offset, type));
    std::vector<std::size_t> differing;
    for (std::size_t b = 0; b < form.size(); ++b) {
      if (form[b] != fresh_form[b]) {
        differing.push_back(b);
      }
    }
    EXPECT_EQ(differing, std::vector<std::size_t>{layout.serial_offsets[i]});
  }
}

}  // namespace schema_test
