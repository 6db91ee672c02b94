// The byte text of message parts (see byte_text.h).
#include "vela_comm/byte_text.h"

#include <ostream>

namespace vela {

std::ostream& operator<<(std::ostream& out, ByteText text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (const std::byte b : text.bytes) {
    const auto value = std::to_integer<unsigned>(b);
    if (value >= 0x10) {
      out << kDigits[value >> 4];
    }
    out << kDigits[value & 0xF];
  }
  return out;
}

}  // namespace vela
