// The WriteNewAppData request of one chunk, byte by byte.
#include "bootlink/write_chunk.h"

#include <gtest/gtest.h>

#include <string_view>

#include "test_support/thrown_message.h"
#include "update_package_builder.h"

namespace bootlink {
namespace {

// Each test builds a request in a buffer of its own and compares the payload with expected bytes,
// converted to int for comparison as numbers. A payload is an eight-byte header of command, index,
// CRC and data count, followed by the data; index and CRC go low byte first.
std::vector<int> as_ints(std::span<const std::byte> bytes) {
  std::vector<int> ints;
  for (const std::byte b : bytes) ints.push_back(std::to_integer<int>(b));
  return ints;
}

TEST(WriteChunk, CarriesIndexCrcCountAndData) {
  chunk_payload_buffer_t buffer;
  const std::string_view abc = "ABC";
  EXPECT_EQ(as_ints(make_write_chunk(0, std::as_bytes(std::span(abc)), buffer)),
            (std::vector<int>{0x03,                    // WriteNewAppData
                              0x00, 0x00,              // index 0
                              0x48, 0x03, 0x83, 0xA3,  // CRC-32 of "ABC", 0xA3830348
                              0x03,                    // 3 data bytes
                              0x41, 0x42, 0x43}));
}

TEST(WriteChunk, FullChunkWithHighIndex) {
  chunk_payload_buffer_t buffer;
  const std::vector<std::byte> data = testing::counting_bytes(max_chunk_data);
  const std::span<const std::byte> payload = make_write_chunk(0xBEEF, data, buffer);
  // The size is asserted first because the reads below index into the payload.
  ASSERT_EQ(payload.size(), max_chunk_payload);
  EXPECT_EQ(as_ints(payload.first(3)), (std::vector<int>{0x03, 0xEF, 0xBE}));
  EXPECT_EQ(testing::get_u32(payload, 3), testing::reference_crc32(data));
  // 128 still fits the single count byte.
  EXPECT_EQ(std::to_integer<int>(payload[7]), 128);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), payload.begin() + chunk_header_size));
}

TEST(WriteChunk, RefusesEmptyAndOversizedData) {
  chunk_payload_buffer_t buffer;
  // One byte above the limit; the empty span below is one under the minimum.
  const std::vector<std::byte> too_long(max_chunk_data + 1);
  EXPECT_EQ(vela_test::thrown_message([&] { make_write_chunk(0, too_long, buffer); }),
            "an update chunk carries 1 to 128 bytes, not 129");
  EXPECT_EQ(vela_test::thrown_message([&] { make_write_chunk(0, {}, buffer); }),
            "an update chunk carries 1 to 128 bytes, not 0");
}

TEST(WriteChunk, CountOfChunksRoundsUp) {
  const struct {
    std::size_t size, chunks;
  } cases[] = {{0, 0}, {1, 1}, {128, 1}, {129, 2}, {256, 2}, {300, 3}, {8 * 1024 * 1024, 65536}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(chunk_count(c.size), c.chunks);
  }
}

}  // namespace
}  // namespace bootlink
