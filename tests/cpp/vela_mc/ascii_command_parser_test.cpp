// Splitting one console command into its words: blanks are spaces only, one trailing zero byte
// is dropped, and no more than eight words are ever stored.
#include "vela_mc/ascii_command_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_view_literals;

std::vector<std::string_view> words_of(const commands::AsciiCommandParser& parser) {
  return {parser.words.begin(), parser.words.begin() + parser.word_count};
}

TEST(AsciiCommandParser, SplitsAtRunsOfBlanksOnly) {
  struct parse_case_t {
    std::string_view command;
    std::vector<std::string_view> words;
  };
  const std::vector<parse_case_t> cases{
      {"  echo   one two ", {"echo", "one", "two"}},
      {"help\0"sv, {"help"}},
      {"   ", {}},
      {"", {}},
      {"\0"sv, {""}},
      {"set\tkp 1.5", {"set\tkp", "1.5"}},
      {"a b \0"sv, {"a", "b"}},
      {"a\0 b"sv, {"a\0"sv, "b"}},
      {"one two three four five six seven eight", {"one", "two", "three", "four", "five", "six", "seven", "eight"}},
  };
  for (const parse_case_t& c : cases) {
    SCOPED_TRACE(std::string(c.command));
    commands::AsciiCommandParser parser;
    parser.parse(c.command);
    EXPECT_EQ(words_of(parser), c.words);
  }
}

// The word table holds eight; the rest of a longer command is ignored.
TEST(AsciiCommandParser, WordsBeyondEightAreIgnored) {
  commands::AsciiCommandParser parser;
  parser.parse("w0 w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15 w16");
  EXPECT_EQ(parser.word_count, commands::AsciiCommandParser::kMaxWords);
  EXPECT_EQ(words_of(parser),
            (std::vector<std::string_view>{"w0", "w1", "w2", "w3", "w4", "w5", "w6", "w7"}));
}

TEST(AsciiCommandParser, EachParseStartsAfresh) {
  commands::AsciiCommandParser parser;
  parser.parse("a b c");
  parser.parse("   ");
  EXPECT_EQ(parser.word_count, 0);
  parser.parse("d");
  EXPECT_EQ(words_of(parser), std::vector<std::string_view>{"d"});
}

}  // namespace
