// Identities, version numbers, the strict integer reader, filter operators and the printed
// identity.
#include "common/version_text.h"

#include <gtest/gtest.h>

#include "app_utils/block_indent.h"
#include "test_support/thrown_message.h"

namespace vela {
namespace {

using vela_test::thrown_message;

TEST(ParseVersion, SplitsTheIdentityIntoThreeFields) {
  struct Case {
    const char* text;
    const char* software;
    const char* version;
    const char* platform;
  };
  // Empty parts are skipped, both between bars and between dashes: "||a-b-c|" starts at a, and the
  // double dash adds no field. Blanks around a field are trimmed. After two fields the rest is the
  // platform, which is why h725-board keeps its dash.
  const Case cases[] = {
      {"vela_mc-2023.3.0-h725-board|GCC10.2.1-02", "vela_mc", "2023.3.0", "h725-board"},
      {"vela_mc--2023.3.0-linux", "vela_mc", "2023.3.0", "linux"},
      {"-vela_gateway-2023.3.1-g474", "vela_gateway", "2023.3.1", "g474"},
      {" vela_mc - 2023.3.0 - h725 |x", "vela_mc", "2023.3.0", "h725"},
      {"||a-b-c|", "a", "b", "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string_view software, version, platform;
    parse_version(c.text, software, version, platform);
    EXPECT_EQ(software, c.software);
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(platform, c.platform);
  }
}

TEST(ParseVersion, FailsWithoutThreeFields) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Fields are not borrowed from a later part: x-y-z after the bar does not complete the two
  // fields before it. The message quotes the first non-empty part, which for "|||" does not exist.
  const Case cases[] = {
      {"vela_mc-2023.3.0", "bad version format: vela_mc-2023.3.0"},
      {"vela_mc-2023.3.0|x-y-z", "bad version format: vela_mc-2023.3.0"},
      {"|||", "bad version format: "},
      {"", "bad version format: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string_view software, version, platform;
    EXPECT_EQ(thrown_message([&] { parse_version(c.text, software, version, platform); }), c.message);
  }
}

TEST(ParseVersionNumbers, FromTheFirstDigitOrDot) {
  struct Case {
    const char* text;
    std::vector<std::string_view> numbers;
  };
  // Splitting starts at the first digit or dot and goes on to the end of the text, so the last
  // piece can carry a tail such as "0-h725-board". Empty pieces and blanks are dropped. A lone dot
  // is a valid start that yields no numbers, while "abc" has no start and throws.
  const Case cases[] = {
      {"vela_mc-2023.3.0-h725-board", {"2023", "3", "0-h725-board"}},
      {">= 1.2", {"1", "2"}},
      {"1..2. ", {"1", "2"}},
      {".", {}},
      {"x.5", {"5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_version_numbers(c.text), c.numbers);
  }
  EXPECT_EQ(thrown_message([] { parse_version_numbers("abc"); }), "invalid version: abc");
}

TEST(StrictInteger, ReadsLeadingInteger) {
  struct Case {
    const char* text;
    int value;
  };
  // Reading stops at the first character that is no digit, which turns the piece "0-h725-board"
  // from parse_version_numbers into patch 0. The smallest int is written as a subtraction because
  // 2147483648 by itself does not fit an int.
  const Case cases[] = {{"0", 0}, {"42", 42}, {"-7", -7}, {"0-h725-board", 0}, {"2147483647", 2147483647},
                        {"-2147483648", -2147483647 - 1}, {"12x", 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vela::stoi(c.text), c.value);
  }
}

TEST(StrictInteger, RejectsNonIntegersAndOverflow) {
  // Stricter than std::stoi, which accepts a plus sign and leading blanks. The two ten-digit
  // values lie one step outside the range of int at either end.
  for (const char* text : {"", "-", "+1", "x1", "-x", "2147483648", "-2147483649", "99999999999"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(thrown_message([&] { vela::stoi(text); }), std::string("invalid int: ") + text);
  }
  EXPECT_TRUE(thrown_message([] { vela::stoi(" 1"); }).starts_with("invalid int:"));
}

TEST(ParseVersionMmp, MajorMinorPatch) {
  struct Case {
    const char* text;
    int count, major, minor, patch;
  };
  const Case cases[] = {
      // 2023, 3, "0-h725-board|GCC10", 2, "1-02|ts"
      {"vela_mc-2023.3.0-h725-board|GCC10.2.1-02|ts", 5, 2023, 3, 0},
      {"2.1", 2, 2, 1, -1},
      {"x.5", 1, 5, -1, -1},
      {"1.2.3.4", 4, 1, 2, 3},
      {".", 0, -1, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starting at 99 shows that the outputs are written even for missing numbers; a value left
    // alone would still be 99.
    int major = 99, minor = 99, patch = 99;
    EXPECT_EQ(parse_version_Mmp(c.text, major, minor, patch), c.count);
    EXPECT_EQ(major, c.major);
    EXPECT_EQ(minor, c.minor);
    EXPECT_EQ(patch, c.patch);
  }
  int major = 0, minor = 0, patch = 0;
  EXPECT_EQ(thrown_message([&] { parse_version_Mmp("abc", major, minor, patch); }), "invalid version: abc");
  // The pieces are "1" and "x". The split succeeds, and the strict integer reader then refuses the
  // second one.
  EXPECT_EQ(thrown_message([&] { parse_version_Mmp("1.x", major, minor, patch); }), "invalid int: x");
}

TEST(ParseOperand, TextBeforeTheFirstDigit) {
  struct Case {
    const char* text;
    const char* op;
  };
  // The text is trimmed but not judged: "v" and "*" come back as they are, and it is up to the
  // caller to refuse an operator it does not know. Without a digit the whole text counts as the
  // operand.
  const Case cases[] = {{">=1.2", ">="}, {" <= 2.1.0", "<="}, {"2023.3.0", ""}, {"==1", "=="},
                        {"v1.2.3", "v"},  {" * ", "*"},         {"", ""},         {"!=", "!="}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_operand(c.text), c.op);
  }
}

TEST(PrintVelaVersion, ThreeLinesAtTheCurrentDepth) {
  ::testing::internal::CaptureStdout();
  {
    // The block prints its title and indents what is printed while it lives, here by four blanks.
    // Its scope closes before the captured output is read.
    app_utils::BlockIndent block("versions", true);
    print_vela_version("vela_mc-2023.3.0-h725-board|GCC10.2.1-02");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "versions\n"
            "    Software: vela_mc\n"
            "    Version : 2023.3.0\n"
            "    Platform: h725-board\n");
  EXPECT_EQ(thrown_message([] { print_vela_version("vela_mc"); }), "bad version format: vela_mc");
}

}  // namespace
}  // namespace vela
