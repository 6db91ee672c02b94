// Record views: a record together with the mask of the members it does not carry (a set bit
// leaves the member out), and the fat view that holds its own copy of the record. Packets carry
// a view as a mask block followed by the byte form of the carried members.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "app_utils/exception.h"
#include "app_utils/reflexio.h"
#include "app_utils/serial_mask.h"

namespace reflexio {

// A record owned elsewhere (R may be const) and the members the view carries.
template <class R>
struct reflexio_view {
  using record_type = std::remove_const_t<R>;
  static constexpr std::size_t member_count = record_type::member_count;
  using mask_type = std::bitset<member_count>;
  // Bytes of a mask in a mask block.
  static constexpr std::size_t mask_bytes = app_utils::serial::mask_byte_count<member_count>;

  mask_type mask{};
  R* object = nullptr;

  // The number of carried members.
  std::size_t size() const { return member_count - mask.count(); }

  // Reads the mask block that precedes the members of a partial record: a count byte C, then C
  // mask bytes. C = 0 clears the mask (every member carried) and consumes 1 byte; otherwise the
  // mask is decoded from the C bytes and C + 1 bytes are consumed. Input comes from devices, so
  // an empty input, a C larger than the bytes after it or larger than ceil(N / 8) raises
  // app_utils::Exception, leaving the mask unchanged and reading nothing past the input.
  static std::size_t parse_mask(std::span<const std::byte> in, mask_type& mask) {
    if (in.empty()) {
      THROW_APP_EXCEPTION("mask size missing: empty buffer");
    }
    const std::size_t count = std::to_integer<std::uint8_t>(in[0]);
    const std::size_t available = in.size() - 1;
    if (count > available) {
      THROW_APP_EXCEPTION("mask size doesn't fit in buffer:", count, '>', available);
    }
    if (count > mask_bytes) {
      // Taking only the first ceil(N / 8) bytes would read the rest as member data.
      THROW_APP_EXCEPTION("mask size too large:", count, '>', mask_bytes);
    }
    if (count == 0) {
      mask.reset();
      return 1;
    }
    return app_utils::serial::from_bytes(in.data() + 1, count, mask) + 1;
  }
};

// A view holding its own record; object always points at the view's own record, also in
// copies (which copy the record the source designates).
template <class R>
struct reflexio_fat_view : reflexio_view<R> {
  using typename reflexio_view<R>::record_type;
  using typename reflexio_view<R>::mask_type;

  record_type record{};

  reflexio_fat_view() { this->object = &record; }
  explicit reflexio_fat_view(const mask_type& mask, const record_type& initial = {})
      : reflexio_view<R>{mask, nullptr}, record(initial) {
    this->object = &record;
  }
  reflexio_fat_view(const reflexio_fat_view& other)
      : reflexio_view<R>{other.mask, nullptr}, record(*other.object) {
    this->object = &record;
  }
  reflexio_fat_view& operator=(const reflexio_fat_view& other) {
    this->mask = other.mask;
    record = *other.object;
    this->object = &record;
    return *this;
  }
  ~reflexio_fat_view() = default;
};

// The mask block and the carried members' byte form of a view: the single byte 0 for an
// all-clear mask, else ceil(N / 8) and the mask bytes.
template <class R>
std::size_t serial_size(const reflexio_view<R>& view) {
  using record_type = typename reflexio_view<R>::record_type;
  const std::size_t block = view.mask.none() ? 1 : 1 + reflexio_view<R>::mask_bytes;
  return block + serial_size<record_type>(view.mask);
}

// Writes the view's mask block and carried members; returns the count written. Raises
// app_utils::Exception, writing nothing, when out is shorter than serial_size(view).
template <class R>
std::size_t to_bytes(const reflexio_view<R>& view, std::span<std::byte> out) {
  const std::size_t size = serial_size(view);
  if (out.size() < size) [[unlikely]] {
    THROW_APP_EXCEPTION("output buffer is not big enough to accommodate object", out.size(), '<', size);
  }
  std::size_t written = 1;
  if (view.mask.none()) {
    out[0] = std::byte{0};
  } else {
    out[0] = std::byte{static_cast<std::uint8_t>(reflexio_view<R>::mask_bytes)};
    written += app_utils::serial::mask_to_bytes(view.mask, out.subspan(1));
  }
  return written + to_bytes(*view.object, out.subspan(written), view.mask);
}

// Reads a mask block into view.mask, then the carried members into *view.object; returns the
// count read. Raises the errors of parse_mask and of the record reader.
template <class R>
  requires(!std::is_const_v<R>)
std::size_t from_bytes(std::span<const std::byte> in, reflexio_view<R>& view) {
  typename reflexio_view<R>::mask_type mask;
  const std::size_t block = reflexio_view<R>::parse_mask(in, mask);
  view.mask = mask;
  return block + from_bytes(in.subspan(block), *view.object, view.mask);
}

}  // namespace reflexio
