// Bracket-aware splitting, brace trims and regex splitting.
#include "app_utils/split_parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "test_support/thrown_message.h"

namespace app_utils::strutils {
namespace {

using ::testing::ElementsAre;
using vela_test::thrown_message;
using Views = std::vector<std::string_view>;

// The limit counts cuts, not pieces: 1 gives at most two pieces, 0 gives the text whole and -1
// sets no limit.
TEST(SplitParse, SplitsOnlyOutsideBrackets) {
  struct Case {
    std::string_view text;
    char separator;
    bool strip;
    int limit;
    Views pieces;
  };
  // Closing brackets are not treated alike: a stray ')' or ']' is ignored, while a stray '>'
  // raises, as the next test shows. With strip and a limit, the rest is trimmed at its ends but
  // keeps its inner blanks, so " a , b , c " gives "b , c" as its last piece.
  const Case cases[] = {
      {"a,(b,c),d", ',', false, -1, {"a", "(b,c)", "d"}},
      {"[1, [2, 3]], {4, 5}", ',', true, -1, {"[1, [2, 3]]", "{4, 5}"}},
      {"a,,b", ',', false, -1, {"a", "", "b"}},
      {"a,", ',', false, -1, {"a", ""}},
      {",a", ',', false, -1, {"", "a"}},
      {"", ',', false, -1, {""}},
      {"x<y>,z", ',', false, -1, {"x<y>", "z"}},
      {"x<y,z", ',', false, -1, {"x<y,z"}},  // an unclosed '<' is accepted
      {"a),b", ',', false, -1, {"a)", "b"}},  // a ')' that closes nothing is ignored
      {"(a]),b", ',', false, -1, {"(a])", "b"}},
      {"a(b)c", '(', false, -1, {"a(b)c"}},  // a bracket separator never splits
      {"a)b", ')', false, -1, {"a)b"}},
      {"a,b,c", ',', false, 1, {"a", "b,c"}},
      {"a,b,c", ',', false, 0, {"a,b,c"}},
      {"a,(b,c", ',', false, 1, {"a", "(b,c"}},  // the rest after the limit is not checked
      {" a , b ", ',', true, -1, {"a", "b"}},
      {" a , b , c ", ',', true, 1, {"a", "b , c"}},
      {"port=mc:one+gw", '+', false, -1, {"port=mc:one", "gw"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.text << "\" at '" << c.separator << "' limit " << c.limit);
    EXPECT_EQ(splitParse(c.text, c.separator, c.strip, c.limit), c.pieces);
  }
  // Without a limit argument the text is split at all separators outside brackets.
  EXPECT_THAT(splitParse("a,(b,c)", ',', false), ElementsAre("a", "(b,c)"));
}

TEST(SplitParse, RejectsImbalancedBrackets) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // An opening '(', '[' or '{' left at the end raises, unlike a lone '<'. In "{<}>" the '}' does
  // not match the innermost '<' and is passed over, the '>' then closes the '<', and the '{' stays
  // open.
  const Case cases[] = {
      {"a,(b,c", "Imbalanced brackets in string \"a,(b,c\"."},
      {"[a,{b}", "Imbalanced brackets in string \"[a,{b}\"."},
      {"x>y", "Inbalanced brackets in string \"x>y\". Found closing bracket > without any matching opening bracket."},
      {"a,(b>c)", "Imbalanced brackets in string \"a,(b>c)\". Expected closing bracket), but found >"},
      {"[x>]", "Imbalanced brackets in string \"[x>]\". Expected closing bracket], but found >"},
      {"{a>}", "Imbalanced brackets in string \"{a>}\". Expected closing bracket}, but found >"},
      {"{<}>", "Imbalanced brackets in string \"{<}>\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Messages are compared in full, so any change to their wording or spelling shows up here.
    EXPECT_EQ(thrown_message([&c] { splitParse(c.text, ',', false); }), c.message);
  }
}

TEST(EnclosedInBraces, TellsWhetherTheOpeningBraceClosesAtTheEnd) {
  struct Case {
    std::string_view text;
    std::string_view pair;
    bool enclosed;
  };
  // Matching first and last characters are not enough: in "[1] [2]" the first bracket closes at
  // index 2, before the end. A pair of two equal characters such as "||" never counts as
  // enclosing.
  const Case cases[] = {
      {"[1, 2]", "[]", true}, {"[1] [2]", "[]", false}, {"[[1], [2]]", "[]", true},
      {"1, 2]", "[]", false}, {"[1, 2", "[]", false},   {"[]", "[]", true},
      {"", "[]", false},      {"|a|", "||", false},     {"{a}", "[]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(enclosedInBraces(c.text, c.pair), c.enclosed);
  }
  // The pair must have exactly two characters; three or one raise even though the text itself is
  // well formed.
  EXPECT_EQ(thrown_message([] { enclosedInBraces("[a]", "[]]"); }), "invalid braces specification: []]");
  EXPECT_EQ(thrown_message([] { enclosedInBraces("[a]", "["); }), "invalid braces specification: [");
}

TEST(StripBraces, TrimsAndRemovesTheEnclosingPair) {
  EXPECT_EQ(stripBraces(" [1, 2] ", "[]"), "1, 2");
  // Trimming happens before the pair is removed, so blanks just inside the brackets stay.
  EXPECT_EQ(stripBraces("[ 1 ]", "[]"), " 1 ");
  // The outer blanks go even when the brackets do not form one enclosing pair and are kept.
  EXPECT_EQ(stripBraces(" [1] [2] ", "[]"), "[1] [2]");
  EXPECT_EQ(stripBraces("plain", "[]"), "plain");
  // One layer of curly braces is removed; inner braces and square brackets stay.
  EXPECT_EQ(stripVectorBraces("{1, {2}}"), "1, {2}");
  EXPECT_EQ(stripVectorBraces("[1]"), "[1]");
}

TEST(SplitByRegex, GivesTheTextsBetweenMatches) {
  // The pattern takes the blank after the comma with it, so the pieces need no trim.
  EXPECT_THAT(splitByRegex("a, b,c", ",\\s*"), ElementsAre("a", "b", "c"));
  // Adjacent matches give an empty piece between them, and a match at the start gives one before
  // it.
  EXPECT_THAT(splitByRegex("a,,b", ","), ElementsAre("a", "", "b"));
  EXPECT_THAT(splitByRegex(",a", ","), ElementsAre("", "a"));
  EXPECT_THAT(splitByRegex("abc", ";"), ElementsAre("abc"));
  // The pattern is compiled on the call, and an ill-formed one passes the library's exception to
  // the caller.
  EXPECT_THROW(splitByRegex("abc", "("), std::regex_error);
}

}  // namespace
}  // namespace app_utils::strutils
