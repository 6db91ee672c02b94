// Splits one console command into words: word 0 is the command, words 1..7 its arguments.
// Blanks are space characters only; the words are views into the command's text, valid only
// while the packet holding it is processed.
#pragma once

#include <array>
#include <string_view>

namespace commands {

class AsciiCommandParser {
 public:
  static constexpr int kMaxWords = 8;

  // Fills word_count and words. Runs of blanks separate words, leading and trailing blanks make
  // no word, and one zero byte ending the text is dropped (a lone zero byte is one empty word).
  // Words beyond kMaxWords are ignored.
  void parse(std::string_view command);

  int word_count = 0;
  std::array<std::string_view, kMaxWords> words{};
};

}  // namespace commands
