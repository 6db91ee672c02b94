// Installing the staged bootloader image: the install into sector 0 or 1, the refusals of
// packages, staged images and destinations that the checks do not accept (with every sector
// compared byte for byte, so that nothing is written out of range), and the combined install
// that always ends in a reset into update mode.
#include "vela_mc/bootlink/bootloader_install.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "bootlink/boot_flag.h"
#include "mock/mcu_reset.h"
#include "staged_update.h"

namespace {

using bootlink::testing::counting_bytes;
using vela_mc_test::address_of;
using vela_mc_test::put_u32;
using vela_mc_test::SimulatedFlash;

constexpr std::size_t kImageSize = 3000;
constexpr std::size_t kPackageDataSize = 300;
// Where the staged image and its header lie in the update area.
constexpr std::size_t kImageAt = vela_mc_test::kDataOffset + kPackageDataSize;
constexpr std::size_t kImageHeaderAt = kImageAt + bootlink::image_header_offset;
constexpr std::size_t kImageSizeField = kImageHeaderAt + vela_mc_test::kImageSizeAt;
using vela_mc_test::kAppHeaderOffsetAt;

class BootloaderInstall : public testing::Test {
 protected:
  BootloaderInstall() { vela_mc_test::fill_sectors(flash); }

  // Stages a package whose image belongs at image_start; the package's bytes are kept in
  // `package` for changes before staging.
  void stage_for(std::uintptr_t image_start) {
    image = vela_mc_test::make_image(kImageSize, image_start);
    package = vela_mc_test::make_staged_package(counting_bytes(kPackageDataSize), image);
    vela_mc_test::stage(flash, package);
  }
  void restage() { vela_mc_test::stage(flash, package); }

  std::uintptr_t address_in(std::size_t sector, std::size_t at) { return address_of(flash.sector(sector).data() + at); }

  // Runs the combined install and reports whether it ended in a reset into update mode.
  bool resets_into_update_mode() {
    bootlink::set_boot_flag(bootlink::BootKey::run_app, 0x33);
    try {
      result = bootlink::update_bootloader(true);
    } catch (const vela::reboot_exception_t&) {
      return bootlink::read_boot_flag() == 0x502AFD00U;
    }
    EXPECT_EQ(bootlink::read_boot_flag(), 0x503AFC33U) << "flag word written without a reset";
    return false;
  }

  SimulatedFlash flash;
  std::vector<std::byte> image;
  std::vector<std::byte> package;
  std::int32_t result = 0;
};

TEST_F(BootloaderInstall, CopiesTheImageToItsPlaceInSectorZeroOrOne) {
  const struct {
    std::size_t sector;
    std::size_t at;
  } places[] = {{0, 0}, {0, 128}, {1, 0}, {1, 393216 - kImageSize}};
  for (const auto& place : places) {
    SCOPED_TRACE(testing::Message() << "sector " << place.sector << " byte " << place.at);
    vela_mc_test::fill_sectors(flash);
    stage_for(address_in(place.sector, place.at));
    vela::mock::flash_sectors_t expected = flash.sectors;
    expected[place.sector] = vela_mc_test::erased_with(expected[place.sector].size(), place.at, image);

    EXPECT_EQ(bootlink::update_bootloader(false), 0);
    EXPECT_EQ(vela_mc_test::first_difference(flash.sectors, expected), "");
  }
}

TEST_F(BootloaderInstall, DestinationAlreadyErasedIsNotErasedAgain) {
  std::fill(flash.sector(0).begin(), flash.sector(0).end(), std::byte{0xFF});
  stage_for(address_in(0, 0));
  flash.count_operations();
  EXPECT_EQ(bootlink::update_bootloader(false), 0);
  EXPECT_EQ(flash.operations, (kImageSize + 31) / 32);  // word programs only
  EXPECT_TRUE(flash.sector(0) == vela_mc_test::erased_with(flash.sector(0).size(), 0, image));
}

// Staged packages and images that must be refused with -1 before anything is erased or
// written, also by the combined install, which then does not reset.
TEST_F(BootloaderInstall, RefusesBadPackagesAndStagedImagesWithoutTouchingFlash) {
  const std::size_t area_size = vela::mock::flash_sector_sizes_H72x[2];
  const struct {
    const char* what;
    std::function<void(std::vector<std::byte>&)> change;
  } cases[] = {
      {"package valid word set", [](auto& p) { put_u32(p, 0, 1); }},
      {"package data CRC differs", [](auto& p) { put_u32(p, 20, 0xBADC0DE); }},
      {"package data past the update area", [&](auto& p) { put_u32(p, 12, static_cast<std::uint32_t>(area_size)); }},
      {"package extent wraps 32 bits", [](auto& p) { put_u32(p, 4, 0xFFFFFFF0); }},
      {"image byte changed", [](auto& p) { p[kImageAt + 7] ^= std::byte{1}; }},
      {"image header past the update area",
       [&](auto& p) { put_u32(p, kAppHeaderOffsetAt, static_cast<std::uint32_t>(area_size - kImageAt - 31)); }},
      {"image header offset at the 32-bit limit", [](auto& p) { put_u32(p, kAppHeaderOffsetAt, 0xFFFFFFFF); }},
      {"image one byte past the update area",
       [&](auto& p) { put_u32(p, kImageSizeField, static_cast<std::uint32_t>(area_size - kImageAt + 1)); }},
      {"image size at the 32-bit limit",
       [](auto& p) { put_u32(p, kImageSizeField, 0xFFFFFFFF); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stage_for(address_in(0, 0));
    c.change(package);
    restage();
    const vela::mock::flash_sectors_t before = flash.sectors;
    EXPECT_EQ(bootlink::update_bootloader(false), bootlink::install_refused);
    EXPECT_EQ(vela_mc_test::first_difference(flash.sectors, before), "");
    EXPECT_FALSE(resets_into_update_mode());
    EXPECT_EQ(result, bootlink::install_refused);
    EXPECT_EQ(vela_mc_test::first_difference(flash.sectors, before), "");
  }
}

TEST_F(BootloaderInstall, HeaderOffsetOfAnotherDeviceIsRefusedUntouched) {
  image = vela_mc_test::make_image(kImageSize, address_in(0, 0), 1, 0x200);
  package = vela_mc_test::make_staged_package(counting_bytes(kPackageDataSize), image, 0x200);
  restage();
  const vela::mock::flash_sectors_t before = flash.sectors;
  EXPECT_EQ(bootlink::update_bootloader(false), bootlink::install_offset_mismatch);
  EXPECT_EQ(vela_mc_test::first_difference(flash.sectors, before), "");
}

// The image's own header says where it goes: nowhere but inside sector 0 or 1 is written.
TEST_F(BootloaderInstall, DestinationOutsideTheImageSectorsIsNeverWritten) {
  std::array<std::byte, kImageSize> elsewhere{};
  const struct {
    const char* what;
    std::uintptr_t image_start;
  } cases[] = {
      {"the update area itself", address_in(2, 0)},
      {"inside the update area", address_in(2, 8192)},
      {"sector 3", address_in(3, 0)},
      {"EEPROM page", address_in(4, 0)},
      {"across the end of sector 0", address_in(0, 131072 - kImageSize + 1)},
      {"across the end of sector 1", address_in(1, 393216 - 100)},
      {"just before sector 1", address_in(1, 0) - 1},
      {"host memory outside the flash", address_of(elsewhere.data())},
      {"address 0", 0},
      {"wrapping the address space", UINTPTR_MAX - 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stage_for(c.image_start);
    const vela::mock::flash_sectors_t before = flash.sectors;
    flash.count_operations();
    EXPECT_EQ(bootlink::update_bootloader(false), bootlink::install_refused);
    EXPECT_TRUE(resets_into_update_mode());
    EXPECT_EQ(flash.operations, 0U);
    EXPECT_EQ(vela_mc_test::first_difference(flash.sectors, before), "");
  }
}

TEST_F(BootloaderInstall, CombinedInstallWritesThenResetsIntoUpdateMode) {
  stage_for(address_in(1, 4096));
  vela::mock::flash_sectors_t expected = flash.sectors;
  expected[1] = vela_mc_test::erased_with(expected[1].size(), 4096, image);
  EXPECT_TRUE(resets_into_update_mode());
  EXPECT_EQ(vela_mc_test::first_difference(flash.sectors, expected), "");
}

// A combined install resets also when the image's header offset is not this device's; the
// staged image is then still reported corrupted and installed.
TEST_F(BootloaderInstall, CombinedInstallDoesNotCompareHeaderOffsets) {
  image = vela_mc_test::make_image(kImageSize, address_in(0, 0), 1, 0x800);
  package = vela_mc_test::make_staged_package(counting_bytes(kPackageDataSize), image, 0x800);
  restage();
  vela::mock::flash_sectors_t expected = flash.sectors;
  expected[0] = vela_mc_test::erased_with(expected[0].size(), 0, image);
  EXPECT_TRUE(resets_into_update_mode());
  EXPECT_EQ(vela_mc_test::first_difference(flash.sectors, expected), "");
}

}  // namespace
