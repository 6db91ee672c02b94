// Bounded reading and writing of packet payloads: every access is checked against the buffer
// before any byte is touched, and one that would pass its end raises app_utils::Exception
// "exceeding buffer capacity".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#include "app_utils/exception.h"
#include "app_utils/units.h"

namespace vela::buffer {

// Values read and written as the bytes they hold: numbers little-endian in their width, unit
// values as their float. Not bool: a byte other than 0 or 1 is no bool value.
template <class T>
concept plain_value = (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) || units::unit_value<T>;

// Reads values from the front of a received payload, in order.
class BufferReader {
 public:
  BufferReader(const std::byte* data, std::size_t size) : data_(data), size_(size), index_(0) {}
  explicit BufferReader(std::span<const std::byte> payload) : BufferReader(payload.data(), payload.size()) {}

  // Advances the read index by n (skipping n bytes); raises when that passes the size.
  void increment_index(std::size_t n) {
    if (n > size_ - index_) {
      THROW_APP_EXCEPTION("exceeding buffer capacity");
    }
    index_ += n;
  }

  template <plain_value T>
  T read() {
    const std::size_t at = index_;
    increment_index(sizeof(T));
    T value;
    std::memcpy(&value, data_ + at, sizeof(T));
    return value;
  }

  std::size_t index() const { return index_; }
  std::size_t remaining() const { return size_ - index_; }
  // The bytes not read yet.
  std::span<const std::byte> rest() const { return {data_ + index_, size_ - index_}; }

 private:
  const std::byte* data_;
  std::size_t size_;
  std::size_t index_;
};

// Writes values one after the other into a caller's buffer.
class BufferWriter {
 public:
  BufferWriter(std::byte* data, std::size_t capacity) : data_(data), capacity_(capacity), index_(0) {}
  explicit BufferWriter(std::span<std::byte> buffer) : BufferWriter(buffer.data(), buffer.size()) {}

  template <plain_value T>
  void write(const T& value) {
    std::memcpy(reserve(sizeof(T)), &value, sizeof(T));
  }

  void write_bytes(std::span<const std::byte> bytes) {
    if (!bytes.empty()) {
      std::memcpy(reserve(bytes.size()), bytes.data(), bytes.size());
    }
  }

  // The bytes written so far.
  std::size_t size() const { return index_; }
  std::span<const std::byte> written() const { return {data_, index_}; }

 private:
  // The place of the next n bytes; raises before anything is written when they do not fit.
  std::byte* reserve(std::size_t n) {
    if (n > capacity_ - index_) {
      THROW_APP_EXCEPTION("exceeding buffer capacity");
    }
    std::byte* place = data_ + index_;
    index_ += n;
    return place;
  }

  std::byte* data_;
  std::size_t capacity_;
  std::size_t index_;
};

// Takes one value (a unit value: its 4-byte float) from the front of bytes and shortens bytes
// by its size; raises, leaving both alone, when bytes is shorter.
template <plain_value T>
void consume(std::span<const std::byte>& bytes, T& value) {
  if (bytes.size() < sizeof(T)) {
    THROW_APP_EXCEPTION("exceeding buffer capacity");
  }
  std::memcpy(&value, bytes.data(), sizeof(T));
  bytes = bytes.subspan(sizeof(T));
}

// Writes id, action and fault as one byte each (their low eight bits) at the front of out and
// returns 3; raises when out holds fewer than 3 bytes.
template <class Id, class Action, class Fault>
std::size_t write(std::span<std::byte> out, Id id, Action action, Fault fault) {
  if (out.size() < 3) {
    THROW_APP_EXCEPTION("exceeding buffer capacity");
  }
  const auto byte_of = [](auto value) {
    if constexpr (std::is_enum_v<decltype(value)>) {
      return std::byte{static_cast<std::uint8_t>(static_cast<std::underlying_type_t<decltype(value)>>(value))};
    } else {
      return std::byte{static_cast<std::uint8_t>(value)};
    }
  };
  out[0] = byte_of(id);
  out[1] = byte_of(action);
  out[2] = byte_of(fault);
  return 3;
}

}  // namespace vela::buffer
