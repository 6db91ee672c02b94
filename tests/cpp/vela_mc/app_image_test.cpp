// Firmware image headers on the device: the running application's header, the header views,
// and the integrity, validity and compatibility tests against the device's flash sectors.
#include "vela_mc/bootlink/app_image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "bootlink/crc32.h"
#include "staged_update.h"
#include "test_support/finished.h"
#include "test_support/thrown_message.h"

namespace {

using testing::StrEq;
using testing::ThrowsMessage;
using vela_mc_test::get_u32;
using vela_mc_test::put_u32;
using vela_mc_test::SimulatedFlash;
using vela_test::thrown_message;

// Images are built as bytes, placed in a simulated device's flash and judged through headers read
// in place, this many bytes into the image. is_corrupted works from where the header lies: the
// image around it must fit in sector 0 or 1, carry the right valid word and have a CRC of zero.
// is_valid asks in addition that the image sits at the address its header names. Because a
// header's own address counts, the tests pass references into flash, and edits to the bytes there
// show through them.
constexpr std::size_t kHeaderAt = bootlink::image_header_offset;

// The header at byte `at` of a sector.
const bootlink::app_header_t& header_in(std::vector<std::byte>& sector, std::size_t at) {
  return *bootlink::get_app_header(sector.data(), at);
}

TEST(ImageBuilder, BalancedImagesHaveCrcZero) {
  // 1061 covers a size that is not a multiple of four. The second CRC function keeps an error
  // shared by the balancing and bootlink::crc32 from passing unseen.
  for (const std::size_t size : {std::size_t{1060}, std::size_t{1061}, std::size_t{4096}}) {
    SCOPED_TRACE(size);
    const std::vector<std::byte> image = vela_mc_test::make_image(size, 0x1234, static_cast<unsigned>(size));
    EXPECT_EQ(bootlink::crc32(image), 0U);
    EXPECT_EQ(vela_mc_test::reference_crc32(image), 0U);
  }
}

// The record is one per process: this is the only test that creates it.
TEST(RunningAppHeader, CreatedOnceFromTheFirstDeviceThatAsks) {
  // This has to come first: the failed ask must not create the record, so that the device declared
  // next is the one it is made from.
  vela::testing::on_new_thread(
      [] {
        EXPECT_THAT([] { bootlink::get_app_header(); },
                    ThrowsMessage<std::runtime_error>(StrEq("flash_sectors not set")));
      },
      "a device thread without flash to ask");

  SimulatedFlash first;
  const bootlink::app_header_t* header = bootlink::get_app_header();
  EXPECT_EQ(header->valid_word, 1U);
  EXPECT_EQ(header->image_start, vela_mc_test::address_of(first.sector(1).data()));
  EXPECT_EQ(header->image_size, 0U);
  EXPECT_EQ(header->compat_code, 0U);
  EXPECT_TRUE(bootlink::is_corrupted(*header));
  EXPECT_FALSE(bootlink::is_valid(*header));

  vela::testing::on_new_thread(
      [&] {
        // Another flash on this thread changes nothing: the same record comes back, still naming
        // the first device's sector 1.
        SimulatedFlash second;
        EXPECT_EQ(bootlink::get_app_header(), header);
        EXPECT_EQ(bootlink::get_app_header()->image_start, vela_mc_test::address_of(first.sectors[1].data()));
      },
      "a second device thread to ask");
}

TEST(AppHeaderViews, HeaderSitsAtTheOffsetFromTheImage) {
  EXPECT_EQ(bootlink::get_app_header_offset(), 0x400U);
  alignas(8) std::array<std::byte, 2048> image{};
  EXPECT_EQ(static_cast<const void*>(bootlink::get_app_header(image.data(), 40)), image.data() + 40);
  EXPECT_EQ(static_cast<const void*>(bootlink::get_app_header(image.data())), image.data() + 0x400);
  EXPECT_EQ(static_cast<const void*>(bootlink::get_app_header(std::span<const std::byte>(image))),
            image.data() + 0x400);
}

TEST(AppHeaderViews, SpanTooShortOrMisalignedForTheHeaderIsRefused) {
  alignas(8) std::array<std::byte, 2048> image{};
  // The header takes 32 bytes from byte 1024, so 1056 is the shortest span that holds it. 1000
  // ends before the header begins, where an unsigned 1000 - 1024 would wrap to a huge size.
  EXPECT_EQ(thrown_message([&] { bootlink::get_app_header(std::span<const std::byte>(image).first(1055)); }),
            "an image of 1055 bytes cannot hold its header at byte 1024");
  EXPECT_EQ(thrown_message([&] { bootlink::get_app_header(std::span<const std::byte>(image).first(1000)); }),
            "an image of 1000 bytes cannot hold its header at byte 1024");
  // At 2044 bytes this span is long enough; starting 4 bytes off the 8-byte alignment is what gets
  // it refused.
  EXPECT_THAT(thrown_message([&] { bootlink::get_app_header(std::span<const std::byte>(image).subspan(4)); }),
              StrEq("the image's header at byte 1024 is not aligned for reading"));
  EXPECT_NO_THROW(bootlink::get_app_header(std::span<const std::byte>(image).first(1056)));
}

TEST(AppHeaderViews, DataOfNamesTheInstalledImage) {
  SimulatedFlash flash;
  const std::vector<std::byte> image =
      vela_mc_test::make_image(1200, vela_mc_test::address_of(flash.sector(0).data() + 64));
  // The header is read from this copy outside flash, yet data_of returns the flash address and
  // size written in its fields. The image itself is not placed there.
  std::vector<std::byte> bytes(image);
  const std::span<std::byte> data = bootlink::data_of(*bootlink::get_app_header(bytes.data()));
  EXPECT_EQ(data.data(), flash.sector(0).data() + 64);
  EXPECT_EQ(data.size(), 1200U);
}

class ImageIntegrity : public testing::Test {
 protected:
  // Copies an image built for `at` of sector `index` there and returns the header in place.
  const bootlink::app_header_t& place(std::size_t index, std::size_t at, std::size_t size = 1500) {
    std::vector<std::byte>& sector = flash.sector(index);
    // Built for the very address it will occupy, so that its start and place agree and a test can
    // spoil one property at a time.
    const std::vector<std::byte> image = vela_mc_test::make_image(size, vela_mc_test::address_of(sector.data() + at));
    std::copy(image.begin(), image.end(), sector.begin() + static_cast<std::ptrdiff_t>(at));
    return header_in(sector, at + kHeaderAt);
  }

  SimulatedFlash flash;
};

TEST_F(ImageIntegrity, IntactImageInAnImageSectorIsValid) {
  for (const std::size_t index : {0U, 1U}) {
    for (const std::size_t at : {std::size_t{0}, std::size_t{4096}}) {
      SCOPED_TRACE(testing::Message() << "sector " << index << " byte " << at);
      const bootlink::app_header_t& header = place(index, at);
      EXPECT_FALSE(bootlink::is_corrupted(header));
      EXPECT_TRUE(bootlink::is_valid(header));
    }
  }
}

TEST_F(ImageIntegrity, ChangedByteOrValidWordMakesItCorrupted) {
  place(1, 0);
  // Flips a single bit behind the header, which a CRC is certain to notice.
  flash.sector(1)[kHeaderAt + 100] ^= std::byte{0x10};
  EXPECT_TRUE(bootlink::is_corrupted(header_in(flash.sector(1), kHeaderAt)));

  place(0, 0);
  put_u32(flash.sector(0), kHeaderAt + vela_mc_test::kImageValidWordAt, 1);
  // Balancing again brings the CRC back to zero after the edit, which leaves the valid word as the
  // one thing to fail.
  vela_mc_test::balance_crc32(std::span(flash.sector(0)).first(1500));
  EXPECT_EQ(bootlink::crc32(std::span(flash.sector(0)).first(1500)), 0U);
  EXPECT_TRUE(bootlink::is_corrupted(header_in(flash.sector(0), kHeaderAt)));
}

TEST_F(ImageIntegrity, ImageOutsideTheImageSectorsIsCorruptedWhateverItsCrc) {
  for (const std::size_t index : {2U, 3U, 5U}) {
    SCOPED_TRACE(index);
    const bootlink::app_header_t& header = place(index, 256);
    EXPECT_TRUE(bootlink::is_corrupted(header));
    EXPECT_FALSE(bootlink::is_valid(header));
  }
}

// The image a header describes must lie wholly in one image sector: one that ends at the last
// byte of sector 1 is intact, one that would run past it is corrupted, and no byte after the
// sector is read (address sanitizer).
TEST_F(ImageIntegrity, ImageRunningPastTheSectorEndIsCorruptedAndNotRead) {
  // The image fills the sector to its last byte, so a size of 1505 is one too many. With
  // 0xFFFFFFFF a 32-bit sum of start and size would wrap to just below the start and seem to fit.
  const std::size_t at = flash.sector(1).size() - 1504;
  const bootlink::app_header_t& header = place(1, at, 1504);
  EXPECT_FALSE(bootlink::is_corrupted(header));
  put_u32(flash.sector(1), at + kHeaderAt + vela_mc_test::kImageSizeAt, 1505);
  EXPECT_TRUE(bootlink::is_corrupted(header));
  put_u32(flash.sector(1), at + kHeaderAt + vela_mc_test::kImageSizeAt, 0xFFFFFFFF);
  EXPECT_TRUE(bootlink::is_corrupted(header));
}

TEST_F(ImageIntegrity, HeaderTooCloseToTheSectorStartHasNoImage) {
  // Its image would begin before the sector (and before the header's address, near 0).
  place(1, 0);
  std::vector<std::byte>& sector = flash.sector(1);
  // The copied header is a good one, but at byte 8 its image would have to start at 8 - 1024 =
  // -1016.
  std::copy_n(sector.begin() + kHeaderAt, vela_mc_test::kImageHeaderSize, sector.begin() + 8);
  EXPECT_TRUE(bootlink::is_corrupted(header_in(sector, 8)));
}

TEST_F(ImageIntegrity, HeaderCopiedOutOfFlashIsCorrupted) {
  // The copy has the same fields but lies in no flash sector, so there is no image around it to
  // check.
  const bootlink::app_header_t copy = place(1, 0);
  EXPECT_TRUE(bootlink::is_corrupted(copy));
  EXPECT_FALSE(bootlink::is_valid(copy));
}

TEST_F(ImageIntegrity, ImageInstalledElsewhereThanItsStartSaysIsIntactButNotValid) {
  std::vector<std::byte>& sector = flash.sector(1);
  // Built for byte 512 but copied to byte 0. The CRC runs over the bytes where they lie and is
  // still zero; the start address in the header disagrees with the place, which is what is_valid
  // adds to the test.
  const std::vector<std::byte> image = vela_mc_test::make_image(1500, vela_mc_test::address_of(sector.data() + 512));
  std::copy(image.begin(), image.end(), sector.begin());
  const bootlink::app_header_t& header = header_in(sector, kHeaderAt);
  EXPECT_FALSE(bootlink::is_corrupted(header));
  EXPECT_FALSE(bootlink::is_valid(header));
}

TEST(ImageCompatibility, CodesAndHeaderOffsetsCompare) {
  bootlink::update_header_t package{};
  bootlink::app_header_t image{};
  package.compat_code = 0x77;
  image.compat_code = 0x77;
  EXPECT_TRUE(bootlink::is_compatible(package, image));
  image.compat_code = 0x78;
  EXPECT_FALSE(bootlink::is_compatible(package, image));

  // The offset must equal 0x400 exactly: smaller ones fail, and so do one byte more and the
  // largest value.
  const struct {
    std::uint32_t offset;
    bool compatible;
  } offsets[] = {{0x400, true}, {0x0, false}, {0x200, false}, {0x401, false}, {0xFFFFFFFF, false}};
  for (const auto& c : offsets) {
    SCOPED_TRACE(c.offset);
    package.app_header_offset = c.offset;
    EXPECT_EQ(bootlink::is_offset_compatible(package), c.compatible);
  }
}

}  // namespace
