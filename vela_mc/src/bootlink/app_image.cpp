// Image headers on the device: the running application's header, the views and the image
// integrity test over the image sectors.
#include "vela_mc/bootlink/app_image.h"

#include "app_utils/exception.h"
#include "bootlink/crc32.h"
#include "image_checks.h"
#include "vela_mc/bootlink/boot_sectors.h"
#include "vela_mc/flash_controller.h"

namespace bootlink {
namespace {

app_header_t make_running_header() {
  app_header_t header{};
  header.valid_word = 1;
  header.image_start = detail::address_of(vela::mock::get_flash_sector(application_sector).data());
  return header;
}

}  // namespace

namespace detail {

// The address is passed apart from the header because the header may be a copy; the image is
// looked up from where the header really sits, not from its image_start.
bool image_corrupted_at(std::uintptr_t header_address, const app_header_t& header) {
  // An image would start before address 0.
  if (!check_valid_bit(header) || header_address < image_header_offset) {
    return true;
  }
  // Cannot wrap below zero, since smaller addresses were turned away above.
  const std::uintptr_t image = header_address - image_header_offset;
  for (const std::size_t sector : {application_sector, bootloader_sector}) {
    if (const auto bytes = range_in_zone(image, header.image_size, vela::mock::get_flash_sector(sector))) {
      // The checksum runs over the whole image, and an intact one gives 0. An image that lies
      // wholly in neither sector never gets here and counts as corrupted.
      return crc32(*bytes) != 0;
    }
  }
  return true;
}

std::optional<std::span<std::byte>> install_destination(const app_header_t& header) {
  for (const std::size_t sector : {bootloader_sector, application_sector}) {
    // The range must fit within a single sector; one that starts in one sector and runs past its
    // end gives nullopt.
    if (const auto zone = range_in_zone(header.image_start, header.image_size, vela::mock::get_flash_sector(sector))) {
      return zone;
    }
  }
  return std::nullopt;
}

}  // namespace detail

const app_header_t* get_app_header() {
  // Built on the first call and kept, so the returned pointer stays valid and later calls get the
  // same header.
  static const app_header_t running = make_running_header();
  return &running;
}

std::uintptr_t get_app_header_offset() { return image_header_offset; }

const app_header_t* get_app_header(const std::byte* image, std::size_t offset) {
  // A bare pointer carries no length, so the caller must know that the header lies inside the
  // image and is aligned; the span overload checks both.
  return reinterpret_cast<const app_header_t*>(detail::address_of(image) + offset);
}

const app_header_t* get_app_header(const std::byte* image) { return get_app_header(image, get_app_header_offset()); }

const app_header_t* get_app_header(std::span<const std::byte> image) {
  const std::uintptr_t offset = get_app_header_offset();
  // The size is compared with the offset first, so the subtraction cannot wrap for an image
  // shorter than the offset.
  if (image.size() < offset || image.size() - offset < sizeof(app_header_t)) {
    THROW_APP_EXCEPTION("an image of", image.size(), "bytes cannot hold its header at byte", offset);
  }
  const app_header_t* header = get_app_header(image.data(), offset);
  if (detail::address_of(header) % alignof(app_header_t) != 0) {
    THROW_APP_EXCEPTION("the image's header at byte", offset, "is not aligned for reading");
  }
  return header;
}

std::span<std::byte> data_of(const app_header_t& header) {
  // Taken from the header's fields as they stand, so check is_valid before touching the bytes.
  return {reinterpret_cast<std::byte*>(header.image_start), header.image_size};
}

bool is_corrupted(const app_header_t& header) {
  // Uses the address of the argument itself: pass the header in its place in flash, since a local
  // copy would be judged by the copy's address.
  return detail::image_corrupted_at(detail::address_of(&header), header);
}

bool is_valid(const app_header_t& header) {
  // The image must also sit where it says it is installed. A header address below the offset would
  // wrap here, but is_corrupted then rejects it.
  return header.image_start == detail::address_of(&header) - get_app_header_offset() && !is_corrupted(header);
}

bool is_compatible(const update_header_t& package, const app_header_t& image) {
  return package.compat_code == image.compat_code;
}

bool is_offset_compatible(const update_header_t& package) {
  return std::uintptr_t{package.app_header_offset} == get_app_header_offset();
}

}  // namespace bootlink
