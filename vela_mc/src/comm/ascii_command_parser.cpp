// Splitting one console command into its words.
#include "vela_mc/ascii_command_parser.h"

namespace commands {

void AsciiCommandParser::parse(std::string_view command) {
  word_count = 0;
  // Words beyond kMaxWords are ignored.
  while (word_count < kMaxWords) {
    const std::size_t start = command.find_first_not_of(' ');
    if (start == std::string_view::npos) return;
    command.remove_prefix(start);
    // A terminating zero counted in the length must not become part of the last word. back() is
    // valid here because a non-blank character was just found.
    if (command.back() == '\0') command.remove_suffix(1);
    const std::size_t blank = command.find(' ');
    words[word_count++] = command.substr(0, blank);
    if (blank == std::string_view::npos) return;
    command.remove_prefix(blank);
  }
}

}  // namespace commands
