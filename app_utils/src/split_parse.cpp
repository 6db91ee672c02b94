// Bracket-aware splitting and brace trims (see split_parse.h).
#include "app_utils/split_parse.h"

#include "app_utils/exception.h"
#include "app_utils/string_utils.h"

namespace app_utils::strutils {

bool enclosedInBraces(std::string_view text, std::string_view pair) {
  if (pair.size() != 2) {
    THROW_APP_EXCEPTION("invalid braces specification:", pair);
  }
  const char open = pair[0];
  const char close = pair[1];
  if (!startswith(text, open)) {
    return false;
  }
  int depth = 1;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] == open) {
      ++depth;
    } else if (text[i] == close) {
      if (depth == 1) {
        return i + 1 == text.size();
      }
      --depth;
    }
  }
  return false;
}

std::string_view stripBraces(std::string_view text, std::string_view pair) {
  const std::string_view trimmed = strip(text);
  return enclosedInBraces(trimmed, pair) ? trimmed.substr(1, trimmed.size() - 2) : trimmed;
}

std::string_view stripVectorBraces(std::string_view text) { return stripBraces(text, "{}"); }

namespace {

// Where one piece ends: at the position of the separator that ends it, or at the end of text.
// expected holds the closing character of each bracket open in the piece, innermost last.
std::size_t scanPiece(std::string_view text, std::size_t start, char separator, std::string& expected) {
  expected.clear();
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (isOpenSymbol(c)) {
      expected.push_back(getCloseSymbol(c));
    } else if (c == '>') {
      // Unlike the other closing brackets, '>' must close the innermost open bracket: it
      // stands in template and comparison texts whose structure matters.
      if (expected.empty()) {
        THROW_APP_EXCEPTION("Inbalanced brackets in string \"", text, "\".", "Found closing bracket", c,
                            "without any matching opening bracket.");
      }
      if (expected.back() != '>') {
        THROW_APP_EXCEPTION("Imbalanced brackets in string \"", text, "\".", "Expected closing bracket",
                            expected.back(), ", but found", c);
      }
      expected.pop_back();
    } else if (isCloseSymbol(c)) {
      if (!expected.empty() && expected.back() == c) {
        expected.pop_back();
      }
    } else if (c == separator && expected.empty()) {
      return i;
    }
  }
  for (char still_open : expected) {
    if (still_open != '>') {
      THROW_APP_EXCEPTION("Imbalanced brackets in string \"", text, "\".");
    }
  }
  return text.size();
}

}  // namespace

std::vector<std::string_view> splitParse(std::string_view text, char separator, bool strip_pieces, int limit) {
  if (text.empty()) {
    return {text};
  }
  std::vector<std::string_view> pieces;
  std::string expected;
  std::size_t start = 0;
  int cut = 0;
  while (true) {
    if (start == text.size()) {  // the text ended with a separator
      pieces.push_back(text.substr(start));
      break;
    }
    if (limit >= 0 && cut >= limit) {
      pieces.push_back(strip_pieces ? strip(text.substr(start)) : text.substr(start));
      break;
    }
    const std::size_t end = scanPiece(text, start, separator, expected);
    const std::string_view piece = text.substr(start, end - start);
    pieces.push_back(strip_pieces ? strip(piece) : piece);
    if (end == text.size()) {
      break;
    }
    ++cut;
    start = end + 1;
  }
  return pieces;
}

std::vector<std::string_view> splitParse(std::string_view text, char separator, bool strip_pieces) {
  return splitParse(text, separator, strip_pieces, -1);
}

}  // namespace app_utils::strutils
