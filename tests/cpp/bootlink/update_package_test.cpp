// Update headers and package integrity: valid word, data extent and data CRC-32, and the
// table of target parts; a fuzz run of mutated packages against an independent verdict.
#include "bootlink/update_package.h"

#include <gtest/gtest.h>


#include "bootlink/name_from_code.h"
#include "test_support/thrown_message.h"
#include "update_package_builder.h"
#include "test_support/fuzz.h"

namespace bootlink {
namespace {

using testing::counting_bytes;
using testing::get_u32;
using testing::make_update_package;
using testing::put_u32;

// Packages come from the test builder, are changed at known byte offsets and then go through the
// library: the header is read first, the data extent is taken from it, and integrity follows from
// valid word, extent and CRC. The platform code is looked up separately and has no part in the
// integrity verdict. Expected values come from the builder's own CRC and byte access, so an error
// in the library can't hide in both sides of a comparison.
TEST(UpdateHeader, FieldsComeFromTheirByteOffsets) {
  std::vector<std::byte> package = make_update_package(counting_bytes(10), 0x469, 48);
  // The builder leaves these two fields as filler, so they are set here. Four different bytes in
  // each value expose a wrong offset or byte order.
  put_u32(package, 24, 0x11223344);  // compat_code
  put_u32(package, 36, 0x55667788);  // app_header_offset
  const update_header_t header = read_update_header(package);
  EXPECT_EQ(header.valid_word, 0U);
  EXPECT_EQ(header.data_offset, 48U);
  EXPECT_EQ(header.data_size, 10U);
  EXPECT_EQ(header.data_crc, testing::reference_crc32(counting_bytes(10)));
  EXPECT_EQ(header.compat_code, 0x11223344U);
  EXPECT_EQ(header.platform_code, 0x469U);
  EXPECT_EQ(header.app_header_offset, 0x55667788U);
  // A valid word of 0 marks the header as valid.
  EXPECT_TRUE(check_valid_bit(header));
}

TEST(UpdateHeader, ShortPackageHasNoHeader) {
  // One byte less than the header needs.
  const std::vector<std::byte> package(39);
  EXPECT_EQ(vela_test::thrown_message([&] { read_update_header(package); }),
            "update package of 39 bytes is shorter than its 40 byte header");
}

TEST(UpdatePackage, DataIsTheDescribedExtent) {
  const std::vector<std::byte> package = make_update_package(counting_bytes(5), testing::kH72xCode, 40);
  const auto data = package_data(read_update_header(package), package);
  ASSERT_TRUE(data.has_value());
  // The data is a view into the package at offset 40, not a copy, so the package must outlive it.
  EXPECT_EQ(data->data(), package.data() + 40);
  EXPECT_EQ(data->size(), 5U);
}

TEST(UpdatePackage, IntegrityVerdicts) {
  const std::vector<std::byte> good = make_update_package(counting_bytes(100));
  // The good package has 64 + 100 = 164 bytes, so a size of 101 ends at 165, one too far. In 32
  // bits, 0xFFFFFFFF + 100 would wrap to 99 and 64 + 0xFFFFFFF0 to 48, both seemingly inside the
  // package; the sum must be wider. A size of 99 stays inside but no longer matches the CRC, which
  // makes it corrupted rather than invalid.
  const struct {
    const char* what;
    std::size_t at;  // header field to change, or past the header to flip a data byte
    std::uint32_t value;
    package_integrity verdict;
  } cases[] = {
      {"intact", 0, 0, package_integrity::intact},
      {"valid word set", testing::kValidWordAt, 1, package_integrity::invalid},
      {"data one byte past the end", testing::kDataSizeAt, 101, package_integrity::invalid},
      {"offset past the end", testing::kDataOffsetAt, 165, package_integrity::invalid},
      {"extent wraps 32 bits", testing::kDataOffsetAt, 0xFFFFFFFF, package_integrity::invalid},
      {"huge data size", testing::kDataSizeAt, 0xFFFFFFF0, package_integrity::invalid},
      {"data CRC differs", testing::kDataCrcAt, 0x12345678, package_integrity::corrupted},
      {"data shorter than described CRC", testing::kDataSizeAt, 99, package_integrity::corrupted},
      {"data byte changed", 64, 0, package_integrity::corrupted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::byte> package = good;
    // Offsets past the header flip one bit of a data byte, smaller ones overwrite a header field.
    // The first row, with 0 for both, changes nothing.
    if (c.at >= testing::kHeaderSize) {
      package[c.at] ^= std::byte{0x01};
    } else if (c.value != 0 || c.at != 0) {
      put_u32(package, c.at, c.value);
    }
    EXPECT_EQ(check_package_integrity(package), c.verdict);
  }
}

TEST(UpdatePackage, TooShortForItsHeaderIsInvalid) {
  // With no data at offset 40 the package is just its header, and an empty extent at the very end
  // is allowed. Each shorter prefix therefore lacks header bytes.
  const std::vector<std::byte> good = make_update_package({}, testing::kH72xCode, 40);
  // Without this check the loop could pass because of a package that was invalid from the start.
  ASSERT_EQ(check_package_integrity(good), package_integrity::intact);
  for (std::size_t size = 0; size < testing::kHeaderSize; ++size) {
    SCOPED_TRACE(size);
    EXPECT_EQ(check_package_integrity(std::span(good).first(size)), package_integrity::invalid);
  }
}

TEST(NameFromCode, ListsPartNamesInTableOrder) {
  const auto h72x = find_part_names(0x483);
  ASSERT_TRUE(h72x.has_value());
  EXPECT_EQ(std::vector<std::string_view>(h72x->begin(), h72x->end()),
            (std::vector<std::string_view>{"h725", "h723"}));
  EXPECT_EQ(find_part_names(0x421)->front(), "f446");
  // 1129 is 0x469 in decimal.
  EXPECT_EQ(find_part_names(1129)->front(), "g474");
  // The list includes the direct neighbours of two known codes, 0x421 and 0x483.
  for (const std::uint32_t unknown : {0U, 0x420U, 0x484U, 0xFFFFFFFFU}) {
    EXPECT_FALSE(find_part_names(unknown).has_value()) << unknown;
  }
}

// Mutates header fields, flips bits, cuts and extends packages, and compares the integrity
// test and the platform lookup with a verdict computed field by field from the bytes.
TEST(UpdatePackageFuzz, MutatedPackagesGetTheIndependentVerdict) {
  // The fixed seed repeats the same packages, so a reported round number can be reached again.
  std::mt19937 random(0x16);
  const std::uint32_t platform_codes[] = {0x421, 0x469, 0x483};
  int verdicts[3] = {};
  int known_platforms = 0;
  for (std::size_t round = 0, rounds = vela_test::fuzz_rounds(20000); round < rounds; ++round) {
    const std::vector<std::byte> data = counting_bytes(random() % 300);
    // The data starts at offset 40 to 79, so some packages have no filler after the header.
    std::vector<std::byte> package =
        make_update_package(data, platform_codes[random() % 3], testing::kHeaderSize + random() % 40);
    testing::mutate_package(package, random);
    const package_integrity expected = testing::independent_integrity(package);
    const package_integrity verdict = check_package_integrity(package);
    ASSERT_EQ(verdict, expected) << "round " << round;
    // The verdict's numeric value is the index, so the enumerators must stay within 0 to 2.
    ++verdicts[static_cast<int>(verdict)];
    if (verdict == package_integrity::intact) {
      // An intact package has a complete header, which keeps this read in range. The CRC covers
      // only the data, so a mutated platform code can still arrive here.
      const std::uint32_t code = get_u32(package, testing::kPlatformCodeAt);
      const bool listed = code == 0x421 || code == 0x469 || code == 0x483;
      ASSERT_EQ(find_part_names(code).has_value(), listed) << "round " << round;
      known_platforms += listed ? 1 : 0;
    }
  }
  // Every verdict, and both outcomes of the lookup, must have been exercised.
  EXPECT_GT(verdicts[static_cast<int>(package_integrity::intact)], 1000);
  EXPECT_GT(verdicts[static_cast<int>(package_integrity::invalid)], 1000);
  EXPECT_GT(verdicts[static_cast<int>(package_integrity::corrupted)], 1000);
  EXPECT_GT(known_platforms, 500);
  // Strictly fewer known platforms than intact packages means that some lookups had to fail.
  EXPECT_LT(known_platforms, verdicts[static_cast<int>(package_integrity::intact)]);
}

}  // namespace
}  // namespace bootlink
