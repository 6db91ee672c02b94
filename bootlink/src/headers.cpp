// Copying headers out of byte buffers.
#include "bootlink/headers.h"

#include <cstring>

#include "app_utils/exception.h"

namespace bootlink {

update_header_t read_update_header(std::span<const std::byte> package) {
  update_header_t header;
  if (package.size() < sizeof header) {
    THROW_APP_EXCEPTION("update package of", package.size(), "bytes is shorter than its", sizeof header,
                        "byte header");
  }
  // A copy: a file's bytes need not be aligned for the header.
  std::memcpy(&header, package.data(), sizeof header);
  return header;
}

}  // namespace bootlink
