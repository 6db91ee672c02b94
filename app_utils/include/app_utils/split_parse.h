// Splitting of texts that describe nested values ("[1, [2, 3]]", mock port specifications)
// at separators outside brackets, brace trims, and splitting at regular-expression matches.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace app_utils::strutils {

// True when text begins with pair[0] and the brace opened there closes (pair[1]) at the last
// character. Throws app_utils::Exception when pair is not two characters.
bool enclosedInBraces(std::string_view text, std::string_view pair);

// text trimmed of blanks and line ends, without its enclosing pair when enclosedInBraces holds
// (the inner text is not trimmed again).
std::string_view stripBraces(std::string_view text, std::string_view pair);
std::string_view stripVectorBraces(std::string_view text);  // pair "{}"

// Splits at separator where no bracket ("<({[") is open; empty pieces stay. With strip each
// piece is trimmed. A limit >= 0 stops after that many separators and returns the rest whole
// (brackets unchecked). ')', ']' and '}' that close nothing are ignored and an unclosed '<' is
// accepted, but a '>' that does not close the innermost bracket and any other unclosed bracket
// throw app_utils::Exception. One pass, views into text; only the bracket stack allocates.
std::vector<std::string_view> splitParse(std::string_view text, char separator, bool strip, int limit);
std::vector<std::string_view> splitParse(std::string_view text, char separator, bool strip);

// The texts between matches of pattern (ECMAScript grammar), as std::sregex_token_iterator
// with index -1 gives them. Throws std::regex_error for an invalid pattern.
std::vector<std::string> splitByRegex(const std::string& text, const char* pattern);

}  // namespace app_utils::strutils
