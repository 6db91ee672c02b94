// Building the WriteNewAppData request of one chunk.
#include "bootlink/write_chunk.h"

#include <algorithm>

#include "app_utils/exception.h"
#include "app_utils/vela_packet_id.h"
#include "bootlink/crc32.h"

namespace bootlink {
namespace {

// Writes value little-endian from out's first byte; returns the bytes after it.
template <class Unsigned>
std::span<std::byte> put_little_endian(std::span<std::byte> out, Unsigned value) {
  for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
    // The shift picks byte i and the cast drops the higher bits, so the order written does not
    // depend on the host: 0xA3830348 goes out as 48 03 83 A3.
    out[i] = static_cast<std::byte>(value >> (8 * i));
  }
  return out.subspan(sizeof(Unsigned));
}

}  // namespace

std::span<const std::byte> make_write_chunk(std::uint16_t index, std::span<const std::byte> data,
                                            chunk_payload_buffer_t& buffer) {
  // This bound also keeps the count within its single byte and the copy below inside buffer, whose
  // 136 bytes are 8 of header plus 128 of data.
  if (data.empty() || data.size() > max_chunk_data) {
    THROW_APP_EXCEPTION("an update chunk carries 1 to", max_chunk_data, "bytes, not", data.size());
  }
  std::span<std::byte> out(buffer);
  // Each call returns the space left after its field, so the order of these four calls is the
  // layout on the wire: 1 + 2 + 4 + 1 bytes, which must add up to chunk_header_size.
  out = put_little_endian(out, static_cast<std::uint8_t>(vela::VelaPacketID_wrapper_t::WriteNewAppData));
  out = put_little_endian(out, index);
  out = put_little_endian(out, crc32(data));
  out = put_little_endian(out, static_cast<std::uint8_t>(data.size()));
  std::copy(data.begin(), data.end(), out.begin());
  // Bytes of buffer past the data are left as they were, so the view stops short of them: 3 data
  // bytes give a view of 11.
  return std::span<const std::byte>(buffer).first(chunk_header_size + data.size());
}

}  // namespace bootlink
