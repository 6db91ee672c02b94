// Packet payloads built from typed values: app_utils::serial::make_buffer writes the byte forms
// of its arguments one after the other, in one allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "app_utils/enumatic.h"
#include "app_utils/reflexio.h"
#include "app_utils/reflexio_view.h"
#include "app_utils/serial_mask.h"
#include "app_utils/units.h"

namespace app_utils::serial {

namespace detail {

template <class T>
inline constexpr bool is_view_v = false;
template <class R>
inline constexpr bool is_view_v<reflexio::reflexio_view<R>> = true;
template <class R>
inline constexpr bool is_view_v<reflexio::reflexio_fat_view<R>> = true;

template <class T>
inline constexpr bool is_byte_span_v = false;
template <class T, std::size_t E>
inline constexpr bool is_byte_span_v<std::span<T, E>> = sizeof(T) == 1 && std::is_trivially_copyable_v<T>;

// A value written as the bytes it holds: numbers little-endian in their width, unit values as
// their float.
template <class T>
concept plain_value = (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) || units::unit_value<T>;

template <class T>
std::size_t size_of(const T& value) {
  if constexpr (enumatic::wrapper_enum<T> || std::is_same_v<T, bool>) {
    return 1;
  } else if constexpr (plain_value<T>) {
    return sizeof(T);
  } else if constexpr (is_byte_span_v<T>) {
    return value.size();
  } else if constexpr (is_view_v<T>) {
    return reflexio::serial_size(value);
  } else {
    static_assert(reflexio::described_record<T>, "make_buffer takes enums, numbers, unit values, bools, byte "
                                                 "spans, records and record views");
    return reflexio::serial_size<T>();
  }
}

template <class T>
std::size_t write(const T& value, std::span<std::byte> out) {
  if constexpr (enumatic::wrapper_enum<T>) {
    out[0] = std::byte{static_cast<std::uint8_t>(static_cast<std::underlying_type_t<T>>(value))};
    return 1;
  } else if constexpr (std::is_same_v<T, bool>) {
    out[0] = std::byte{value ? std::uint8_t{1} : std::uint8_t{0}};
    return 1;
  } else if constexpr (plain_value<T>) {
    std::memcpy(out.data(), &value, sizeof(T));
    return sizeof(T);
  } else if constexpr (is_byte_span_v<T>) {
    // An empty span may have no data pointer, which memcpy must not be given.
    if (!value.empty()) {
      std::memcpy(out.data(), value.data(), value.size());
    }
    return value.size();
  } else {
    return reflexio::to_bytes(value, out);  // a record or a view
  }
}

}  // namespace detail

// The byte forms of values in argument order: a wrapper enum (a packet id) or a bool as one
// byte, a number or unit value little-endian in its width, a span of bytes or characters as
// those bytes, a record as its byte form, a record view as its mask block and carried members.
template <class... Values>
std::vector<std::byte> make_buffer(const Values&... values) {
  std::vector<std::byte> buffer((detail::size_of(values) + ... + 0));
  std::size_t written = 0;
  ((written += detail::write(values, std::span(buffer).subspan(written))), ...);
  return buffer;
}

// Appends the bytes of a span of bytes or characters to buffer.
template <class T, std::size_t E>
  requires(sizeof(T) == 1 && std::is_trivially_copyable_v<T>)
void append_to_buffer(std::vector<std::byte>& buffer, std::span<T, E> bytes) {
  const auto* data = reinterpret_cast<const std::byte*>(bytes.data());
  buffer.insert(buffer.end(), data, data + bytes.size());
}

}  // namespace app_utils::serial
