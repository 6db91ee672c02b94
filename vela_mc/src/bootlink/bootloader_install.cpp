// Installing the staged bootloader image. Every offset and size comes from the staged package,
// so each is checked against the update area before a byte is read, and the destination
// against the image sectors before a byte is erased or written.
#include "vela_mc/bootlink/bootloader_install.h"

#include <cstring>
#include <optional>
#include <span>

#include "bootlink/crc32.h"
#include "image_checks.h"
#include "vela_mc/bootlink/app_image.h"
#include "vela_mc/bootlink/boot_reset.h"
#include "vela_mc/bootlink/boot_sectors.h"
#include "vela_mc/bootlink/update_area.h"
#include "vela_mc/flash.h"
#include "vela_mc/flash_controller.h"

namespace bootlink {
namespace {

// The image behind the package data: its header, read by copy because data_offset + data_size
// + app_header_offset need not be aligned for it, the header's place, and the image's bytes.
struct staged_image_t {
  app_header_t header;
  std::uintptr_t header_address;
  std::span<const std::byte> bytes;
};

// nullopt when the image header or the image does not lie wholly inside the area. The
// package must be valid: its data then ends inside the area.
std::optional<staged_image_t> find_staged_image(std::span<const std::byte> area, const update_header_t& package) {
  const std::uint64_t image_at = std::uint64_t{package.data_offset} + package.data_size;
  const std::uint64_t header_at = image_at + package.app_header_offset;
  if (header_at > area.size() || area.size() - header_at < sizeof(app_header_t)) {
    return std::nullopt;
  }
  staged_image_t staged{};
  std::memcpy(&staged.header, area.data() + header_at, sizeof staged.header);
  if (staged.header.image_size > area.size() - image_at) {
    return std::nullopt;
  }
  staged.header_address = detail::address_of(area.data() + header_at);
  staged.bytes = area.subspan(image_at, staged.header.image_size);
  return staged;
}

// Erases the destination's sectors unless they read erased already, then programs the image.
int copy_image(std::span<std::byte> destination, std::span<const std::byte> image) {
  const int erased = flash::erase_zone_if_not_empty(destination);
  return erased != 0 ? erased : flash::program_flash(destination, image);
}

}  // namespace

std::int32_t update_bootloader(bool combined) {
  const std::span<std::byte> area = vela::mock::get_flash_sector(update_area_sector);
  const update_header_t& package = get_update_header(area);
  if (!is_valid(package)) {
    return install_refused;
  }
  const std::optional<staged_image_t> staged = find_staged_image(area, package);
  if (!staged || crc32(staged->bytes) != 0) {
    return install_refused;
  }

  if (combined) {
    if (detail::image_corrupted_at(staged->header_address, staged->header)) {
      if (const auto destination = detail::install_destination(staged->header)) {
        copy_image(*destination, staged->bytes);
      }
    }
    reset_in_update_mode(0);
  }

  if (!is_offset_compatible(package)) {
    return install_offset_mismatch;
  }
  // With this device's header offset the staged header's image is the staged one, which lies
  // in the update area and so always reports corrupted: the install goes ahead.
  if (!detail::image_corrupted_at(staged->header_address, staged->header)) {
    return install_image_intact;
  }
  const auto destination = detail::install_destination(staged->header);
  if (!destination) {
    return install_refused;
  }
  return copy_image(*destination, staged->bytes);
}

}  // namespace bootlink
