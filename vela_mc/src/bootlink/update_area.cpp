// The update area: chunk writes into it and the staged package's header and integrity.
#include "vela_mc/bootlink/update_area.h"

#include "app_utils/exception.h"
#include "bootlink/crc32.h"
#include "bootlink/update_package.h"
#include "bootlink/write_chunk.h"
#include "image_checks.h"
#include "vela_mc/bootlink/boot_sectors.h"
#include "vela_mc/flash.h"
#include "vela_mc/flash_controller.h"

namespace bootlink {

std::int32_t remote_write_data(std::span<std::byte> area, std::uint16_t index, std::uint32_t crc,
                               std::span<const std::byte> data) {
  // Keeps a chunk inside its own slot; a longer one would run into the bytes of the next index.
  if (data.size() > max_chunk_data) {
    return chunk_too_long;
  }
  // Checked before programming, so a chunk damaged on the way leaves the flash unchanged.
  if (crc32(data) != crc) {
    return chunk_crc_mismatch;
  }
  // Slots have a fixed size, so chunk 3 starts at 3 * max_chunk_data even if an earlier chunk was
  // shorter, and chunks may come in any order.
  const std::size_t offset = std::size_t{index} * max_chunk_data;
  // The offset is tested first so that the subtraction cannot wrap.
  if (offset > area.size() || data.size() > area.size() - offset) {
    return chunk_not_written;
  }
  if (flash::program_flash(area.subspan(offset, data.size()), data) != 0) {
    return chunk_not_written;
  }
  return index;
}

const update_header_t& get_update_header(std::span<const std::byte> package) {
  if (package.size() < sizeof(update_header_t)) {
    THROW_APP_EXCEPTION("a package of", package.size(), "bytes is shorter than its", sizeof(update_header_t),
                        "byte header");
  }
  if (detail::address_of(package.data()) % alignof(update_header_t) != 0) {
    THROW_APP_EXCEPTION("the package's header is not aligned for reading");
  }
  // The reference points into the package's own bytes and lasts only as long as they do.
  return *reinterpret_cast<const update_header_t*>(package.data());
}

std::span<const std::byte> compressed_data_of(const update_header_t& header) {
  // data_offset counts from the header's own address, so the header must be in place in its
  // package and not a copy. Neither field is checked here; call is_valid first.
  return {reinterpret_cast<const std::byte*>(detail::address_of(&header) + header.data_offset), header.data_size};
}

bool is_corrupted(const update_header_t& header) {
  if (!check_valid_bit(header)) {
    return true;
  }
  // The package runs from the header to at most the end of the area; the integrity test reads
  // nothing past what it is given.
  const std::span<std::byte> area = vela::mock::get_flash_sector(update_area_sector);
  // Size 0 tests only where the header starts; a header outside the update area counts as
  // corrupted.
  const auto package = detail::range_in_zone(detail::address_of(&header), 0, area);
  if (!package) {
    return true;
  }
  const std::size_t from = static_cast<std::size_t>(package->data() - area.data());
  // A header 256 bytes into the area hands over all but the first 256 bytes.
  return check_package_integrity(area.subspan(from)) != package_integrity::intact;
}

bool is_valid(const update_header_t& header) { return !is_corrupted(header); }

}  // namespace bootlink
