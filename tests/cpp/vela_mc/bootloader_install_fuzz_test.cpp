// A fuzz run of the bootloader install over staged packages with mutated package and image
// header fields and flipped bits, the image's CRC mostly balanced again so that runs reach the
// install. Each result and every sector's bytes are compared with a verdict computed from the
// staged bytes alone; the address sanitizer build shows that nothing is read out of range.
#include "vela_mc/bootlink/bootloader_install.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>

#include "bootlink/boot_flag.h"
#include "mock/mcu_reset.h"
#include "staged_update.h"
#include "test_support/fuzz.h"

namespace {

using bootlink::testing::get_u32;
using vela_mc_test::address_of;
using vela_mc_test::get_u64;
using vela_mc_test::put_u32;
using vela_mc_test::put_u64;

// Byte offsets of the 32-bit package words that mutate may change. The words at 4 and 12 add up to
// the image's position, and the last one is the image header's offset inside the image.
constexpr std::size_t kUpdateHeaderFields[] = {0, 4, 12, 20, vela_mc_test::kAppHeaderOffsetAt};
constexpr std::size_t kImageHeaderFields[] = {vela_mc_test::kImageValidWordAt, vela_mc_test::kImageSizeAt,
                                              vela_mc_test::kCompatCodeAt};

struct place_t {
  std::size_t sector;
  std::size_t at;
};

// What the install must do with the staged bytes.
struct verdict_t {
  // Starts true, so each early return in expected_verdict means a refusal.
  bool refused = true;                  // package, image header or image unusable
  bool offset_matches = false;          // the package's header offset is this device's
  std::optional<place_t> destination;   // where the image goes, inside sector 0 or 1
  // A view into the staged sector, valid only until the next package is staged.
  std::span<const std::byte> image;
};

verdict_t expected_verdict(const vela::mock::flash_sectors_t& sectors) {
  verdict_t verdict;
  const std::span<const std::byte> area = sectors[2];
  if (bootlink::testing::independent_integrity(area) != bootlink::package_integrity::intact) {
    return verdict;
  }
  // Summed in 64 bits: mutated fields can be 0xFFFFFFFF, and a 32-bit sum would wrap back into the
  // area and pass the range checks.
  const std::uint64_t image_at = std::uint64_t{get_u32(area, 4)} + get_u32(area, 12);
  const std::uint64_t header_at = image_at + get_u32(area, vela_mc_test::kAppHeaderOffsetAt);
  if (header_at + vela_mc_test::kImageHeaderSize > area.size()) {
    return verdict;
  }
  const std::uint64_t image_size = get_u32(area, header_at + vela_mc_test::kImageSizeAt);
  // The range test has to come first, since subspan past the end of the area is undefined. The CRC
  // runs over the whole image, which balance_crc32 has adjusted to give zero.
  if (image_at + image_size > area.size() ||
      bootlink::testing::reference_crc32(area.subspan(image_at, image_size)) != 0) {
    return verdict;
  }
  verdict.refused = false;
  verdict.offset_matches = get_u32(area, vela_mc_test::kAppHeaderOffsetAt) == bootlink::image_header_offset;
  verdict.image = area.subspan(image_at, image_size);
  const std::uint64_t image_start = get_u64(area, header_at + vela_mc_test::kImageStartAt);
  for (const std::size_t sector : {0U, 1U}) {
    const std::uint64_t start = address_of(sectors[sector].data());
    const std::uint64_t size = sectors[sector].size();
    // Written with differences because image_start can lie near the top of the address range,
    // where start plus size would wrap. The middle test keeps the last subtraction from going
    // below zero. In a 0x1000-byte sector, an image at 0xF00 may have 0x100 bytes but not 0x101.
    if (image_start >= start && image_start - start <= size && image_size <= size - (image_start - start)) {
      verdict.destination = place_t{sector, image_start - start};
    }
  }
  return verdict;
}

// The sector after the install of image at byte at: erased first unless the destination reads
// erased already (an empty image included), then programmed.
std::vector<std::byte> installed(const std::vector<std::byte>& before, std::size_t at,
                                 std::span<const std::byte> image) {
  const auto destination = std::span(before).subspan(at, image.size());
  if (std::any_of(destination.begin(), destination.end(), [](std::byte b) { return b != std::byte{0xFF}; })) {
    // Only the sector's size is passed on, so none of its old bytes survive, not even those
    // outside the image; in the other case below the neighbouring bytes stay.
    return vela_mc_test::erased_with(before.size(), at, image);
  }
  std::vector<std::byte> after = before;
  std::copy(image.begin(), image.end(), after.begin() + static_cast<std::ptrdiff_t>(at));
  return after;
}

class BootloaderInstallFuzz : public testing::Test {
 protected:
  BootloaderInstallFuzz() {
    vela_mc_test::fill_sectors(flash);
    reference = flash.sectors;
  }

  // Where images are told to go: inside, at the edges of and outside the image sectors.
  std::uintptr_t random_image_start(std::size_t image_size) {
    const auto in = [&](std::size_t sector, std::size_t at) { return address_of(flash.sector(sector).data()) + at; };
    const std::size_t end0 = flash.sector(0).size();
    const std::size_t end1 = flash.sector(1).size();
    // Needs image_size below the size of sector 0, or the remainder divides by zero or the
    // difference wraps. The entry end0 - image_size + 1 overruns sector 0 by exactly one byte, and
    // in(1, 0) - 1 starts one byte too early.
    const std::uintptr_t starts[] = {
        in(0, 0), in(0, random() % (end0 - image_size)), in(1, 0), in(1, end1 - image_size), in(1, random() % end1),
        in(0, end0 - image_size + 1), in(1, 0) - 1, in(2, 0), in(2, random() % end1 / 2), in(3, 0), in(5, 0),
        0, UINTPTR_MAX - random() % 4096, (std::uintptr_t{random()} << 32) | random()};
    return starts[random() % std::size(starts)];
  }

  // Mostly images with this device's header offset, some built for other offsets.
  std::vector<std::byte> random_package() {
    const std::size_t header_offsets[] = {bootlink::image_header_offset, 40, 0x200, 0x800};
    // Three packages in four take this device's offset directly and a quarter of the rest draw it
    // anyway, so 13 in 16 match, unless another listed offset equals it.
    const std::size_t header_at = random() % 4 != 0 ? header_offsets[0] : header_offsets[random() % 4];
    const std::size_t image_size = std::max<std::size_t>(header_at, 0x400) + 36 + random() % 3000;
    const std::vector<std::byte> image =
        vela_mc_test::make_image(image_size, random_image_start(image_size), static_cast<unsigned>(random()),
                                 header_at);
    return vela_mc_test::make_staged_package(bootlink::testing::counting_bytes(random() % 400), image,
                                             static_cast<std::uint32_t>(header_at));
  }

  void mutate(std::vector<std::byte>& package) {
    const std::size_t area_size = flash.sector(2).size();
    const int mutations = static_cast<int>(random() % 4);
    for (int m = 0; m < mutations; ++m) {
      // Worked out afresh for each mutation, because an earlier one may have moved the image or
      // its header.
      const std::uint64_t header_at = std::uint64_t{get_u32(package, 4)} + get_u32(package, 12) +
                                      get_u32(package, vela_mc_test::kAppHeaderOffsetAt);
      // Mutated fields can point the header beyond the package; cases 1 and 2 then change nothing
      // instead of writing out of bounds.
      const bool image_header_in_package = header_at + vela_mc_test::kImageHeaderSize <= package.size();
      const std::uint32_t edge_values[] = {0, 1, 0x400, 0x3FF, static_cast<std::uint32_t>(package.size()),
                                           static_cast<std::uint32_t>(area_size), 0xFFFFFFFF,
                                           static_cast<std::uint32_t>(random())};
      switch (random() % 4) {
        case 0: {
          const std::size_t at = kUpdateHeaderFields[random() % std::size(kUpdateHeaderFields)];
          const std::uint32_t old_value = get_u32(package, at);
          // One step to either side probes off-by-one limits; the unsigned arithmetic wraps, so 0
          // - 1 gives 0xFFFFFFFF.
          const std::uint32_t values[] = {old_value + 1, old_value - 1, edge_values[random() % std::size(edge_values)]};
          put_u32(package, at, values[random() % std::size(values)]);
          break;
        }
        case 1:
          if (image_header_in_package) {
            const std::size_t at = header_at + kImageHeaderFields[random() % std::size(kImageHeaderFields)];
            const std::uint32_t edge_value = edge_values[random() % std::size(edge_values)];
            put_u32(package, at, random() % 2 == 0 ? get_u32(package, at) + 1 : edge_value);
          }
          break;
        case 2:
          if (image_header_in_package) {
            // The size given here is unrelated to the image's real one, so a start meant to fit
            // the end of a sector can still overrun it.
            put_u64(package, header_at + vela_mc_test::kImageStartAt, random_image_start(1 + random() % 4096));
          }
          break;
        default:
          package[random() % package.size()] ^= static_cast<std::byte>(1U << (random() % 8));
          break;
      }
    }
  }

  // Balances the CRC-32 of the image that the package's fields now describe, when it lies in
  // the update area, extending the package with erased bytes to cover it.
  void rebalance_image(std::vector<std::byte>& package) {
    const std::uint64_t image_at = std::uint64_t{get_u32(package, 4)} + get_u32(package, 12);
    const std::uint64_t header_at = image_at + get_u32(package, vela_mc_test::kAppHeaderOffsetAt);
    if (header_at + vela_mc_test::kImageHeaderSize > package.size()) return;
    const std::uint64_t image_end = image_at + get_u32(package, header_at + vela_mc_test::kImageSizeAt);
    // Images under four bytes have no room for a 32-bit correction, and ones reaching past the
    // update area could not be staged; both stay as they are.
    if (image_end - image_at < 4 || image_end > flash.sector(2).size()) return;
    // The added 0xFF bytes equal what stage leaves behind a shorter package, so the image covers
    // the same bytes as it would in flash.
    if (image_end > package.size()) package.resize(image_end, std::byte{0xFF});
    vela_mc_test::balance_crc32(std::span(package).subspan(image_at, image_end - image_at));
  }

  void stage(const std::vector<std::byte>& package) {
    // Both copies get the package, so expect_flash sees the update area as unchanged unless the
    // install writes to it.
    for (std::vector<std::byte>* area : {&flash.sector(2), &reference[2]}) {
      // Erases just the previous package, so staged_size must be updated last. After 3000 bytes, a
      // package of 2000 leaves 0xFF in bytes 2000 to 2999.
      std::fill_n(area->begin(), staged_size, std::byte{0xFF});
      std::copy(package.begin(), package.end(), area->begin());
    }
    staged_size = package.size();
  }

  // Checks the sectors against the verdict (the destination written or not), then puts the
  // destination sector back.
  void expect_flash(const verdict_t& verdict, bool written, int round) {
    for (std::size_t sector = 0; sector < reference.size(); ++sector) {
      if (written && verdict.destination && verdict.destination->sector == sector) {
        const std::vector<std::byte> expected = installed(reference[sector], verdict.destination->at, verdict.image);
        ASSERT_TRUE(vela_mc_test::same_bytes(flash.sectors[sector], expected))
            << "round " << round << ", sector " << sector;
        // Without this, the next round would find this round's image in the sector, and the
        // reference would no longer describe the state before the install.
        flash.sectors[sector] = reference[sector];
      } else {
        ASSERT_TRUE(vela_mc_test::same_bytes(flash.sectors[sector], reference[sector]))
            << "round " << round << ", sector " << sector;
      }
    }
  }

  // The fixed seed repeats the same draws in each run; an added draw shifts the later ones and
  // with them the counts checked at the end.
  std::mt19937_64 random{0xB007};
  vela_mc_test::SimulatedFlash flash;
  vela::mock::flash_sectors_t reference;
  std::size_t staged_size = 0;
};

TEST_F(BootloaderInstallFuzz, MutatedStagedPackagesGetTheIndependentVerdict) {
  int installed = 0, refused = 0, offset_mismatches = 0, destinations_refused = 0, resets = 0;
  for (std::size_t round = 0, rounds = vela_test::fuzz_rounds(5000); round < rounds; ++round) {
    std::vector<std::byte> package = random_package();
    mutate(package);
    if (random() % 4 != 0) rebalance_image(package);
    stage(package);
    // Taken after staging and before the install, so it rests on the bytes the firmware is about
    // to read.
    const verdict_t verdict = expected_verdict(flash.sectors);
    const bool combined = random() % 3 == 0;

    if (!combined) {
      const std::int32_t result = bootlink::update_bootloader(false);
      // The order matters when several reasons apply: an unusable package is reported before a
      // wrong header offset, and a wrong offset before a bad destination.
      const std::int32_t expected = verdict.refused            ? bootlink::install_refused
                                    : !verdict.offset_matches  ? bootlink::install_offset_mismatch
                                    : !verdict.destination     ? bootlink::install_refused
                                                               : 0;
      ASSERT_EQ(result, expected) << "round " << round;
      expect_flash(verdict, result == 0, round);
      installed += result == 0;
      refused += verdict.refused;
      offset_mismatches += result == bootlink::install_offset_mismatch;
      destinations_refused += !verdict.refused && verdict.offset_matches && !verdict.destination;
    } else {
      // Sets a known word first: a refusal must leave it as 0x503AFC00, while a reset must replace
      // it with the update word 0x502AFD00.
      bootlink::set_boot_flag(bootlink::BootKey::run_app, 0);
      bool reset = false;
      try {
        ASSERT_EQ(bootlink::update_bootloader(true), bootlink::install_refused) << "round " << round;
      } catch (const vela::reboot_exception_t&) {
        reset = true;
      }
      // With true, the reset is expected for each usable package, even with a foreign header
      // offset or no valid destination. A foreign offset does not stop the write here, whereas
      // without a destination expect_flash wants all sectors unchanged.
      ASSERT_EQ(reset, !verdict.refused) << "round " << round;
      ASSERT_EQ(bootlink::read_boot_flag(), reset ? 0x502AFD00U : 0x503AFC00U) << "round " << round;
      expect_flash(verdict, reset, round);
      resets += reset;
    }
    // A failed ASSERT in expect_flash leaves only that helper, so the test has to stop itself.
    if (HasFatalFailure()) return;
  }
  // Every path was taken often enough to matter.
  EXPECT_GT(installed, 200);
  // These limits are fixed and do not scale with the number of rounds. This count grows only in
  // the rounds that are not combined, about two in three.
  EXPECT_GT(refused, 500);
  EXPECT_GT(offset_mismatches, 100);
  EXPECT_GT(destinations_refused, 300);
  EXPECT_GT(resets, 300);
}

}  // namespace
