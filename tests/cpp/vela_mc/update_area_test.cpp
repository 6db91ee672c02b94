// The update area: chunk writes with their length, CRC and range checks, a package staged in
// chunks as the host builds them, and the staged header's view and integrity.
#include "vela_mc/bootlink/update_area.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "bootlink/crc32.h"
#include "bootlink/write_chunk.h"
#include "staged_update.h"
#include "test_support/thrown_message.h"

namespace {

using bootlink::testing::counting_bytes;
using bootlink::testing::make_update_package;
using vela_mc_test::get_u32;
using vela_mc_test::put_u32;
using vela_mc_test::SimulatedFlash;
using vela_test::thrown_message;

bool all_erased(std::span<const std::byte> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0xFF}; });
}

class ChunkWrite : public testing::Test {
 protected:
  std::int32_t write(std::span<std::byte> to, std::uint16_t index, std::span<const std::byte> data) {
    return bootlink::remote_write_data(to, index, bootlink::crc32(data), data);
  }

  SimulatedFlash flash;
  std::span<std::byte> area{flash.sector(2)};
};

TEST_F(ChunkWrite, ChunkLandsAtIndexTimes128) {
  const std::vector<std::byte> data = counting_bytes(100);
  EXPECT_EQ(write(area, 3, data), 3);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), area.begin() + 384));
  EXPECT_TRUE(all_erased(area.first(384)));
  EXPECT_TRUE(all_erased(area.subspan(484)));
}

TEST_F(ChunkWrite, LastChunkOfTheAreaAndTheHighestIndex) {
  EXPECT_EQ(write(area, 2047, counting_bytes(128)), 2047);
  EXPECT_EQ(area.back(), std::byte{127});
  EXPECT_EQ(write(area, 65535, counting_bytes(1)), bootlink::chunk_not_written);
}

TEST_F(ChunkWrite, RefusedChunksWriteNothing) {
  const std::vector<std::byte> full = counting_bytes(128);
  const std::span<std::byte> small_area = area.first(300);
  const struct {
    const char* what;
    std::span<std::byte> to;
    std::uint16_t index;
    std::vector<std::byte> data;
    std::uint32_t crc;
    std::int32_t result;
  } cases[] = {
      {"129 bytes", area, 0, counting_bytes(129), bootlink::crc32(counting_bytes(129)), bootlink::chunk_too_long},
      {"255 bytes", area, 0, counting_bytes(255), bootlink::crc32(counting_bytes(255)), bootlink::chunk_too_long},
      {"wrong CRC", area, 0, full, bootlink::crc32(full) ^ 1, bootlink::chunk_crc_mismatch},
      {"last byte one past the end", small_area, 2, counting_bytes(45), bootlink::crc32(counting_bytes(45)),
       bootlink::chunk_not_written},
      {"starts past the end", small_area, 3, counting_bytes(1), bootlink::crc32(counting_bytes(1)),
       bootlink::chunk_not_written},
      {"past the end of the sector", area, 2048, counting_bytes(1), bootlink::crc32(counting_bytes(1)),
       bootlink::chunk_not_written},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    flash.count_operations();
    EXPECT_EQ(bootlink::remote_write_data(c.to, c.index, c.crc, c.data), c.result);
    EXPECT_EQ(flash.operations, 0U);
    EXPECT_TRUE(all_erased(area));
  }
  EXPECT_EQ(write(small_area, 2, counting_bytes(44)), 2);
  EXPECT_EQ(small_area.back(), std::byte{43});
}

// What the host sends arrives intact: each WriteNewAppData payload decoded field by field as
// the device's handler reads it, then written with its own index and CRC.
TEST_F(ChunkWrite, PackageSentInChunksIsStagedIntact) {
  const std::vector<std::byte> package = make_update_package(counting_bytes(300), bootlink::testing::kH72xCode, 48);
  bootlink::chunk_payload_buffer_t buffer;
  for (std::size_t index = 0; index < bootlink::chunk_count(package.size()); ++index) {
    const std::span<const std::byte> chunk = std::span(package).subspan(index * 128).first(
        std::min<std::size_t>(128, package.size() - index * 128));
    const std::span<const std::byte> payload =
        bootlink::make_write_chunk(static_cast<std::uint16_t>(index), chunk, buffer);
    const auto u16_at = [&](std::size_t at) {
      return static_cast<std::uint16_t>(std::to_integer<unsigned>(payload[at]) |
                                        std::to_integer<unsigned>(payload[at + 1]) << 8);
    };
    const std::size_t count = std::to_integer<std::size_t>(payload[7]);
    ASSERT_EQ(payload.size(), 8 + count);
    EXPECT_EQ(bootlink::remote_write_data(area, u16_at(1), get_u32(payload, 3), payload.subspan(8, count)),
              static_cast<std::int32_t>(index));
  }
  EXPECT_TRUE(std::equal(package.begin(), package.end(), area.begin()));
  EXPECT_TRUE(all_erased(area.subspan(package.size())));
  const bootlink::update_header_t& header = bootlink::get_update_header(area);
  EXPECT_TRUE(bootlink::is_valid(header));
  const std::span<const std::byte> data = bootlink::compressed_data_of(header);
  EXPECT_EQ(data.data(), area.data() + 48);
  EXPECT_EQ(data.size(), 300U);
}

TEST(UpdateHeaderView, ShortOrMisalignedPackageHasNoHeader) {
  alignas(8) std::array<std::byte, 64> bytes{};
  EXPECT_EQ(thrown_message([&] { bootlink::get_update_header(std::span(bytes).first(39)); }),
            "a package of 39 bytes is shorter than its 40 byte header");
  EXPECT_EQ(thrown_message([&] { bootlink::get_update_header(std::span(bytes).subspan(2)); }),
            "the package's header is not aligned for reading");
  EXPECT_EQ(static_cast<const void*>(&bootlink::get_update_header(std::span(bytes).subspan(4))), bytes.data() + 4);
}

class StagedPackageIntegrity : public testing::Test {
 protected:
  // The package with field `at` set to value (none when at is 0 and value 0), staged at byte
  // `where` of the update area; returns the header in place.
  const bootlink::update_header_t& stage(std::size_t where, std::size_t at = 0, std::uint32_t value = 0) {
    std::vector<std::byte> package = good;
    if (at != 0 || value != 0) put_u32(package, at, value);
    std::copy(package.begin(), package.end(), area.begin() + static_cast<std::ptrdiff_t>(where));
    return bootlink::get_update_header(area.subspan(where));
  }

  SimulatedFlash flash;
  std::span<std::byte> area{flash.sector(2)};
  std::vector<std::byte> good = make_update_package(counting_bytes(200));
};

TEST_F(StagedPackageIntegrity, Verdicts) {
  const std::size_t end = area.size();
  const struct {
    const char* what;
    std::size_t where;
    std::size_t at;
    std::uint32_t value;
    bool valid;
  } cases[] = {
      {"intact", 0, 0, 0, true},
      {"intact away from the area's start", 4096, 0, 0, true},
      {"ends at the area's last byte", end - 264, 0, 0, true},
      {"valid word set", 0, bootlink::testing::kValidWordAt, 1, false},
      {"data CRC differs", 0, bootlink::testing::kDataCrcAt, 0x1234, false},
      {"extent one byte past the area", end - 264, bootlink::testing::kDataSizeAt, 201, false},
      {"extent far past the area", 0, bootlink::testing::kDataOffsetAt, 0xFFFFFF00, false},
      {"extent wraps 32 bits", 0, bootlink::testing::kDataSizeAt, 0xFFFFFFF0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::fill(area.begin(), area.end(), std::byte{0xFF});
    const bootlink::update_header_t& header = stage(c.where, c.at, c.value);
    EXPECT_EQ(bootlink::is_valid(header), c.valid);
    EXPECT_EQ(bootlink::is_corrupted(header), !c.valid);
  }
}

TEST_F(StagedPackageIntegrity, HeaderOutsideTheUpdateAreaIsCorrupted) {
  const bootlink::update_header_t copy = stage(0);
  EXPECT_TRUE(bootlink::is_valid(stage(0)));
  EXPECT_TRUE(bootlink::is_corrupted(copy));

  std::vector<std::byte>& other = flash.sector(3);
  std::copy(good.begin(), good.end(), other.begin());
  EXPECT_TRUE(bootlink::is_corrupted(bootlink::get_update_header(other)));
}

}  // namespace
