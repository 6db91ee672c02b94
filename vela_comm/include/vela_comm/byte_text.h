// Bytes as a message part: each byte in lower-case hexadecimal digits without leading zeros
// or separators ({0x02, 0x0A, 0xFF} reads "2aff"), the form of packet bytes in log lines and
// error texts.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <span>

namespace vela {

// A view of bytes that app_utils::make_string writes in the form above, through the stream
// operator below. The bytes must outlive the part.
struct ByteText {
  std::span<const std::byte> bytes;
};

std::ostream& operator<<(std::ostream& out, ByteText text);

}  // namespace vela
