// Text operations on views: tests, trims, splits, case, replacement, number text, brackets,
// UTF-8 checks.
#include "app_utils/string_utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_support/thrown_message.h"

namespace app_utils::strutils {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vela_test::thrown_message;
using Views = std::vector<std::string_view>;

TEST(StringTests, ContainsStartsAndEnds) {
  EXPECT_TRUE(contains("abc", "bc"));
  // An empty text is contained in any text, the empty one included, and counts as its prefix and
  // suffix. The character forms have no such case and give false for an empty text.
  EXPECT_TRUE(contains("abc", ""));
  EXPECT_TRUE(contains("", ""));
  EXPECT_FALSE(contains("abc", "cb"));
  EXPECT_TRUE(contains("abc", 'b'));
  EXPECT_FALSE(contains("", 'b'));
  EXPECT_TRUE(startswith("abc", "ab"));
  EXPECT_TRUE(startswith("abc", ""));
  // A prefix longer than the text gives false; the length has to be considered before any
  // characters are compared.
  EXPECT_FALSE(startswith("ab", "abc"));
  EXPECT_TRUE(startswith("abc", 'a'));
  EXPECT_FALSE(startswith("", 'a'));
  EXPECT_TRUE(endswith("abc", "bc"));
  EXPECT_TRUE(endswith("abc", ""));
  EXPECT_FALSE(endswith("bc", "abc"));
  EXPECT_TRUE(endswith("abc", 'c'));
  EXPECT_FALSE(endswith("", 'c'));
}

TEST(Strip, TrimsTheDefaultSetOrTheGivenOne) {
  EXPECT_EQ(strip(" \t\r\n a b \n"), "a b");
  EXPECT_EQ(strip("xxaxx", "x"), "a");
  // An empty set trims nothing; it does not fall back to the default set.
  EXPECT_EQ(strip(" a ", ""), " a ");
  std::string_view text = "  in place ";
  // The caller's view is narrowed and returned by reference; the characters it refers to are not
  // touched.
  std::string_view& same = strip_in_place(text);
  EXPECT_EQ(&same, &text);
  EXPECT_EQ(text, "in place");
}

TEST(Strip, FullyTrimmedTextIsAConstantEmptyView) {
  const std::string blanks = " \t \n";
  const std::string_view stripped = strip(blanks);
  EXPECT_TRUE(stripped.empty());
  EXPECT_NE(stripped.data(), nullptr);
  // The empty result must not point into the source, its end included, so it stays valid after the
  // source is gone. Code that passes data() on also gets a non-null pointer.
  EXPECT_FALSE(stripped.data() >= blanks.data() && stripped.data() <= blanks.data() + blanks.size());
  // A view with a null pointer gives the same constant as trimmed blanks do.
  EXPECT_EQ(strip(std::string_view()).data(), stripped.data());
}

TEST(Split, ListForm) {
  struct Case {
    std::string_view text;
    bool strip;
    int limit;
    Views pieces;
  };
  // Empty pieces are dropped, but a piece of blanks is not empty when it is cut: with strip it
  // becomes "" and is kept, so " a , , b " gives three pieces. An empty text gives one empty
  // piece, while ",,," gives none. The rest after the limit keeps its separators, as ",b" shows.
  const Case cases[] = {
      {"a,,b", false, -1, {"a", "b"}},
      {"a,,b", false, 1, {"a", ",b"}},
      {"a,,b", false, 0, {"a,,b"}},
      {",,,", false, -1, {}},
      {"", false, -1, {""}},
      {" a , , b ", true, -1, {"a", "", "b"}},
      {" a , , b ", false, -1, {" a ", " ", " b "}},
      {" a,b ", true, 0, {"a,b"}},
      {"a,b,c,d", false, 2, {"a", "b", "c,d"}},
      {"a,b", false, 5, {"a", "b"}},
      {"a,", false, -1, {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.text << "\" strip " << c.strip << " limit " << c.limit);
    EXPECT_EQ(split(',', c.text, c.strip, c.limit), c.pieces);
  }
  // This form trims the pieces and drops the empty ones.
  EXPECT_THAT(splitNoEmpty(',', " a ,, b,"), ElementsAre("a", "b"));
}

TEST(Split, ArrayFormWritesIntoTheCallersViews) {
  struct Case {
    std::string_view text;
    std::size_t room;
    Views pieces;
  };
  // Unlike the list form, empty pieces between or before separators are kept, while a trailing
  // separator adds none and an empty text writes nothing. When the room runs out the rest is
  // dropped: "x,y" with room for 1 gives just "x".
  const Case cases[] = {
      {"a,,b", 5, {"a", "", "b"}},
      {"a,b,", 5, {"a", "b"}},
      {"x,y", 1, {"x"}},
      {"a,b", 5, {"a", "b"}},
      {",a", 5, {"", "a"}},
      {"", 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The room given to split must not exceed these five slots; it is the callee's only bound for
    // writing.
    std::string_view out[5];
    const std::size_t written = split(c.text, ',', out, c.room);
    // The return value is the number of views written, so just that part of the array is compared.
    EXPECT_EQ(Views(out, out + written), c.pieces);
  }
}

TEST(Split, AtATextSeparator) {
  EXPECT_THAT(splitM("::", "ab::cd"), ElementsAre("ab", "cd"));
  // There is one cut, at the first separator; later ones stay in the second piece.
  EXPECT_THAT(splitM("::", "a::b::c"), ElementsAre("a", "b::c"));
  EXPECT_THAT(splitM("::", "abcd"), ElementsAre("abcd"));
  EXPECT_THAT(splitM("::", ":"), ElementsAre(":"));
  // An empty separator matches at offset 0, which leaves an empty piece before the whole text.
  EXPECT_THAT(splitM("", "abcd"), ElementsAre("", "abcd"));
}

TEST(LastLine, IsTheTextAfterTheLastLineEnd) {
  EXPECT_EQ(lastLine("one\ntwo\nthree"), "three");
  // A text that ends with a line end has an empty last line, not "one".
  EXPECT_EQ(lastLine("one\n"), "");
  EXPECT_EQ(lastLine("single"), "single");
}

TEST(Case, ConvertsLettersOnly) {
  EXPECT_EQ(toLower("AbC-1_Z"), "abc-1_z");
  EXPECT_EQ(toUpper("AbC-1_z"), "ABC-1_Z");
}

TEST(ReplaceAll, DoesNotSearchInsertedText) {
  struct Case {
    std::string text;
    std::string_view from;
    std::string_view to;
    std::string_view result;
  };
  // The search resumes after the inserted text. In "aaa" each 'a' becomes "aa" and is skipped,
  // giving six; searching it again would never end. An empty search text changes nothing.
  const Case cases[] = {
      {"aaa", "a", "aa", "aaaaaa"},
      {"std::vector<std::string>", "std::", "", "vector<string>"},
      {"abc", "", "x", "abc"},
      {"abab", "ab", "b", "bb"},
  };
  // The case is copied because replaceAll edits its text in place and the table is const.
  for (Case c : cases) {
    SCOPED_TRACE(c.text);
    replaceAll(c.text, c.from, c.to);
    EXPECT_EQ(c.text, c.result);
  }
}

TEST(ToString, WritesEightSignificantDigits) {
  EXPECT_EQ(to_string(0.5), "0.5");
  EXPECT_EQ(to_string(2.0), "2");
  // Rounding to eight digits gives 1.2345679, and the exponent form starts once the exponent
  // reaches the digit count, as with printf's %g. At the small end it starts below 0.0001.
  EXPECT_EQ(to_string(123456789.0), "1.2345679e+08");
  EXPECT_EQ(to_string(0.0001), "0.0001");
  EXPECT_EQ(to_string(0.00001), "1e-05");
  // The float nearest 0.1 is about 0.10000000149; the excess lies past the eighth digit, so it
  // vanishes.
  EXPECT_EQ(to_string(0.1f), "0.1");
  EXPECT_EQ(to_string(-1.5f), "-1.5");
}

TEST(Brackets, OpenAndCloseSets) {
  EXPECT_EQ(open_symbols, "<({[");
  EXPECT_EQ(close_symbols, ">)}]");
  // The two constants are paired by index, so reordering one without the other would break the
  // lookup of closing brackets.
  for (std::size_t i = 0; i < open_symbols.size(); ++i) {
    EXPECT_TRUE(isOpenSymbol(open_symbols[i]));
    EXPECT_FALSE(isCloseSymbol(open_symbols[i]));
    EXPECT_TRUE(isCloseSymbol(close_symbols[i]));
    EXPECT_EQ(getCloseSymbol(open_symbols[i]), close_symbols[i]);
  }
  EXPECT_FALSE(isOpenSymbol('a'));
  EXPECT_EQ(thrown_message([] { getCloseSymbol('a'); }), "no close symbol found for a");
}

TEST(FindMatchingClose, CountsOnlyBracketsOfTheSameKind) {
  // The inner pair at 3 and 5 raises and lowers the depth, so the bracket opened at 1 closes at 7.
  EXPECT_EQ(findMatchingClose("f(a(b)c)", 1), 7u);
  EXPECT_EQ(findMatchingClose("f(a(b)c)", 3), 5u);
  // The '[' is of another kind and is ignored, so the '>' at 3 closes the '<' although it stands
  // inside square brackets.
  EXPECT_EQ(findMatchingClose("<a[>]>", 0), 3u);
  // A bracket that never closes is reported by npos, not by an exception; bad positions do raise.
  EXPECT_EQ(findMatchingClose("f(a(b)", 1), std::string_view::npos);
}

TEST(FindMatchingClose, RejectsBadPositions) {
  // Position 4 equals the length, the first position without a character.
  EXPECT_EQ(thrown_message([] { findMatchingClose("f(x)", 4); }), "inconsistent inputs");
  EXPECT_EQ(thrown_message([] { findMatchingClose("f(x)", 0); }), "f is not a supported open symbol in f(x)");
}

// Each offset is where Python's bytes.decode("utf-8") reports the error (its start).
TEST(FirstInvalidUtf8, FindsTheFirstByteOfAnIllFormedSequence) {
  constexpr auto valid = std::string_view::npos;
  // The offset is that of the sequence's lead byte, not of the byte that breaks it: "ab\xe2\x82"
  // gives 2. The NUL case needs an explicit length, as a plain literal would end there. The bytes
  // ed a0 80 would decode to U+D800 and f4 90 80 80 to U+110000, so a correct count of
  // continuation bytes is not enough.
  const std::vector<std::pair<std::string_view, std::size_t>> cases = {
      {"", valid},
      {"pole_pairs: 7", valid},
      {std::string_view("\0", 1), valid},
      {"\xc3\xa9", valid},                  // U+00E9
      {"\xe2\x82\xac", valid},              // U+20AC
      {"\xed\x9f\xbf", valid},              // U+D7FF, below the surrogates
      {"\xee\x80\x80", valid},              // U+E000, above them
      {"\xf0\x9d\x84\x9e", valid},          // U+1D11E
      {"\xf4\x8f\xbf\xbf", valid},          // U+10FFFF, the last code point
      {"pole_pairs: \xff", 12},
      {"\x80", 0},                          // a continuation byte without a lead
      {"a\xc3", 1},                          // cut short by the end
      {"ab\xe2\x82", 2},
      {"\xf0\x9d\x84", 0},
      {"\xc3(", 0},                          // a lead without its continuation
      {"\xe2\x82(", 0},
      {"\xc0\xaf", 0},                       // over-long forms of ASCII
      {"\xc1\xbf", 0},
      {"\xe0\x80\xaf", 0},
      {"\xf0\x80\x80\xaf", 0},
      {"\xed\xa0\x80", 0},                   // a surrogate
      {"\xf4\x90\x80\x80", 0},               // beyond U+10FFFF
      {"\xf5\x80\x80\x80", 0},
      {"\xc3\xa9\xff", 2},
  };
  for (const auto& [text, offset] : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    EXPECT_EQ(firstInvalidUtf8(text), offset);
  }
}

}  // namespace
}  // namespace app_utils::strutils
