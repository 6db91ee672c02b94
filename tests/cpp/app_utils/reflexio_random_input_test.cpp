// Random input from devices and files: the byte reader, the mask block and the YAML reader
// either accept it or raise their errors; they never read past the input (each input sits in
// its own exactly sized heap block, so the address sanitizer sees any stray access) or hang.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app_utils/reflexio_view.h"
#include "app_utils/reflexio_yaml.h"
#include "reflexio_test_records.h"
#include "test_support/fuzz.h"

namespace reflexio_test {
namespace {

class RandomInput : public testing::Test {
 protected:
  std::size_t uniform(std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_); }

  // n random bytes in a heap block of exactly n bytes.
  std::unique_ptr<std::byte[]> random_bytes(std::size_t n) {
    auto bytes = std::make_unique<std::byte[]>(n);
    for (std::size_t i = 0; i < n; ++i) {
      bytes[i] = static_cast<std::byte>(rng_());
    }
    return bytes;
  }

  std::mt19937_64 rng_{20240611};
};

TEST_F(RandomInput, ByteReaderAcceptsOrRaises) {
  std::size_t accepted = 0;
  for (std::size_t round = 0, rounds = vela_test::fuzz_rounds(3000); round < rounds; ++round) {
    const std::size_t size = uniform(0, 90);
    const auto data = random_bytes(size);
    const std::span<const std::byte> in(data.get(), size);
    reflexio::mask_t<all_types_t> mask(rng_());
    all_types_t record;
    try {
      const std::size_t consumed = reflexio::from_bytes(in, record, mask);
      ASSERT_LE(consumed, size);
      ASSERT_EQ(consumed, reflexio::serial_size<all_types_t>(mask));
      ++accepted;
    } catch (const reflexio::DeserializationException&) {
    }
  }
  EXPECT_GT(accepted, 0u);
}

TEST_F(RandomInput, ViewReaderAcceptsOrRaises) {
  for (std::size_t round = 0, rounds = vela_test::fuzz_rounds(3000); round < rounds; ++round) {
    const std::size_t size = uniform(0, 24);
    const auto data = random_bytes(size);
    if (size > 0 && round % 2 == 0) {
      data[0] = static_cast<std::byte>(uniform(0, 3));  // plausible mask counts
    }
    assembly_t record;
    reflexio::reflexio_view<assembly_t> view{{}, &record};
    try {
      ASSERT_LE(reflexio::from_bytes(std::span<const std::byte>(data.get(), size), view), size);
    } catch (const app_utils::Exception&) {
    }
  }
}

TEST_F(RandomInput, YamlReaderAcceptsOrRaises) {
  const std::vector<std::string> lines = {
      "ratio: 0.25", "enabled: 1", "small: 300", "offset: -7 # c", "voltage: 12 V", "voltage: 12V",
      "angle: 45 deg", "wide: Three", "wide: Four", "name: [1, 2]", "table:", "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]",
      "point: ", "  x: 3", "  y: 4", "    y: 5", " x: 9", "---", "  ---", "...", "# comment", "   # comment", "",
      "bogus: 1", "no colon", ":", "point:", "count:", "total: 99999999999", "ratio: nan", "\t", "enabled: 2"};
  std::size_t accepted = 0;
  for (std::size_t round = 0, rounds = vela_test::fuzz_rounds(2000); round < rounds; ++round) {
    std::string text;
    const std::size_t count = uniform(0, 8);
    for (std::size_t i = 0; i < count; ++i) {
      text += lines[uniform(0, lines.size() - 1)];
      if (i + 1 < count || uniform(0, 1) == 0) {
        text += '\n';
      }
    }
    all_types_t record;
    std::istringstream in(text);
    try {
      reflexio::from_yaml(record, in, reflexio::mask_t<all_types_t>(rng_() & rng_()));
      ++accepted;
    } catch (const std::exception&) {
    }
    ASSERT_EQ(yaml_utils::_indent_depth, -1);
  }
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace reflexio_test
