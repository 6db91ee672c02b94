// The member types a described record may have, and what differs between them: equality,
// width and encoding in the byte form, type text. Used by the typed descriptors of reflexio.h;
// nested records are handled there, through their own descriptor tables.
#pragma once

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "app_utils/byte_degree.h"
#include "app_utils/enumatic.h"
#include "app_utils/type_names.h"
#include "app_utils/units.h"

namespace reflexio {

template <class R, std::size_t N>
struct ReflexioStructBase;

// A record declared through ReflexioStructBase, with its descriptor table.
template <class F>
concept described_record = requires {
  { F::member_count } -> std::convertible_to<std::size_t>;
} && std::is_base_of_v<ReflexioStructBase<F, F::member_count>, F>;

namespace detail {

static_assert(std::endian::native == std::endian::little,
              "the byte form copies multi-byte values as the host holds them");

enum class member_kind { byte_degree, unit, wrapper_enum, boolean, floating, integer, byte_array, record };

template <class F>
inline constexpr bool is_byte_array_v = false;
template <class T, std::size_t M>
inline constexpr bool is_byte_array_v<std::array<T, M>> =
    std::is_same_v<T, char> || std::is_same_v<T, unsigned char>;

template <class F>
constexpr member_kind kind_of() {
  if constexpr (std::is_same_v<F, byte_degree_t>) {
    return member_kind::byte_degree;
  } else if constexpr (units::unit_value<F>) {
    return member_kind::unit;
  } else if constexpr (enumatic::wrapper_enum<F>) {
    return member_kind::wrapper_enum;
  } else if constexpr (std::is_same_v<F, bool>) {
    return member_kind::boolean;
  } else if constexpr (std::is_same_v<F, float>) {
    return member_kind::floating;
  } else if constexpr (std::is_same_v<F, std::uint8_t> || std::is_same_v<F, std::uint16_t> ||
                       std::is_same_v<F, std::int16_t> || std::is_same_v<F, std::uint32_t>) {
    return member_kind::integer;
  } else if constexpr (is_byte_array_v<F>) {
    return member_kind::byte_array;
  } else {
    static_assert(described_record<F>,
                  "record members are float, bool, uint8_t, int16_t, uint16_t, uint32_t, unit "
                  "values, byte_degree_t, wrapper enums, arrays of char or uint8_t, or described "
                  "records");
    return member_kind::record;
  }
}

// The byte a bool member holds. Memory from devices or byte copies may hold a value other
// than 0 or 1, which must not be loaded as a bool.
inline std::uint8_t stored_byte(const bool& value) {
  std::uint8_t byte;
  std::memcpy(&byte, &value, 1);
  return byte;
}

// Width in the byte form of every member type but a nested record: enums and byte_degree_t
// take one byte whatever their width in memory.
template <class F>
constexpr std::size_t leaf_serial_size() {
  constexpr member_kind kind = kind_of<F>();
  if constexpr (kind == member_kind::byte_degree || kind == member_kind::wrapper_enum ||
                kind == member_kind::boolean) {
    return 1;
  } else {
    static_assert(kind != member_kind::record);
    return sizeof(F);
  }
}

// Writes value into out[0, leaf_serial_size<F>()).
template <class F>
void leaf_to_bytes(const F& value, std::byte* out) {
  constexpr member_kind kind = kind_of<F>();
  if constexpr (kind == member_kind::byte_degree) {
    out[0] = std::byte{app_utils::byte_degree_to_byte(value.value())};
  } else if constexpr (kind == member_kind::wrapper_enum) {
    // The low eight bits of the value, whatever the enum's width.
    out[0] = std::byte{static_cast<std::uint8_t>(static_cast<std::underlying_type_t<F>>(value))};
  } else if constexpr (kind == member_kind::boolean) {
    // The stored byte decides, so a bool holding any non-zero byte writes 1.
    out[0] = std::byte{stored_byte(value) != 0 ? std::uint8_t{1} : std::uint8_t{0}};
  } else {
    std::memcpy(out, &value, sizeof(F));
  }
}

// Reads value from in[0, leaf_serial_size<F>()).
template <class F>
void leaf_from_bytes(const std::byte* in, F& value) {
  constexpr member_kind kind = kind_of<F>();
  if constexpr (kind == member_kind::byte_degree) {
    value = byte_degree_t(app_utils::byte_degree_from_byte(std::to_integer<std::uint8_t>(in[0])));
  } else if constexpr (kind == member_kind::wrapper_enum) {
    // Zero-extended to the enum's own width, unchecked against the enumerators.
    using underlying = std::underlying_type_t<F>;
    value = static_cast<F>(static_cast<underlying>(std::to_integer<std::uint8_t>(in[0])));
  } else if constexpr (kind == member_kind::boolean) {
    value = in[0] != std::byte{0};
  } else {
    std::memcpy(&value, in, sizeof(F));
  }
}

// Equality of every member type but a nested record.
template <class F>
bool leaf_equal(const F& a, const F& b) {
  constexpr member_kind kind = kind_of<F>();
  if constexpr (kind == member_kind::byte_degree || kind == member_kind::unit) {
    return units::approximately_equal(a.value(), b.value());
  } else if constexpr (kind == member_kind::boolean) {
    return stored_byte(a) == stored_byte(b);
  } else if constexpr (kind == member_kind::byte_array) {
    return std::memcmp(a.data(), b.data(), sizeof(F)) == 0;
  } else {
    return a == b;  // IEEE for float: NaN equals nothing, 0 equals -0
  }
}

// The type text: fixed texts for the integers, "std::array<T, M>" for arrays, else the
// readable run-time name without its namespace.
template <class F>
std::string make_type_name() {
  if constexpr (std::is_same_v<F, std::uint8_t>) {
    return "uint8_t";
  } else if constexpr (std::is_same_v<F, std::int16_t>) {
    return "int16_t";
  } else if constexpr (std::is_same_v<F, std::uint16_t>) {
    return "uint16_t";
  } else if constexpr (std::is_same_v<F, std::uint32_t>) {
    return "uint32_t";
  } else if constexpr (is_byte_array_v<F>) {
    using element = typename F::value_type;
    return "std::array<" + make_type_name<element>() + ", " + std::to_string(std::tuple_size_v<F>) + ">";
  } else {
    return std::string(app_utils::typeName<F>(true));
  }
}

// Built on the first call (thread-safe) and kept until exit.
template <class F>
const char* type_name_text() {
  static const std::string text = make_type_name<F>();
  return text.c_str();
}

template <enumatic::wrapper_enum E>
std::span<const std::string_view> enum_names() {
  return Enumatic<E>::enum_names;
}

}  // namespace detail
}  // namespace reflexio
