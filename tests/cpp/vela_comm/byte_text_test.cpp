// Bytes as message parts: lower-case hexadecimal without leading zeros or separators.
#include "vela_comm/byte_text.h"

#include <gtest/gtest.h>

#include <vector>

#include "app_utils/make_string.h"

namespace vela {
namespace {

// Each byte is written by itself, so a zero byte still gives one digit and an empty vector gives
// no text. The text can't be turned back into bytes: 0x10, 0x01 gives "101", and so would 0x01,
// 0x00, 0x01.
TEST(ByteText, WritesEachByteWithoutLeadingZerosOrSeparators) {
  const struct {
    std::vector<std::byte> bytes;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{std::byte{0x00}}, "0"},
      {{std::byte{0x02}, std::byte{0x0A}, std::byte{0xFF}}, "2aff"},
      {{std::byte{0x10}, std::byte{0x01}}, "101"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(app_utils::make_string(ByteText{c.bytes}), c.text);
  }
}

// make_string puts a space between its arguments, but the bytes count as one argument, so 7 and
// 0xAB come out joined as "7ab".
TEST(ByteText, IsOnePartOfAMessage) {
  const std::vector<std::byte> bytes{std::byte{7}, std::byte{0xAB}};
  EXPECT_EQ(app_utils::make_string("not all bytes written:", 1, "vs", 2, "for:", ByteText{bytes}),
            "not all bytes written: 1 vs 2 for: 7ab");
}

}  // namespace
}  // namespace vela
