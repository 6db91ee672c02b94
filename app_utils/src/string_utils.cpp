// Text operations on non-owning views (see string_utils.h).
#include "app_utils/string_utils.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "app_utils/exception.h"

namespace app_utils::strutils {

namespace {
// Fully trimmed texts become views of this constant, not of the caller's text.
constexpr std::string_view empty_text = "";

// The length of the well-formed UTF-8 sequence that text begins with, or 0 when it begins with
// an ill-formed one. The lead byte gives the length and the range of the second byte, which
// excludes over-long forms, surrogates and code points beyond U+10FFFF; any further byte is a
// plain continuation byte.
std::size_t utf8SequenceLength(std::string_view text) {
  // The cast matters because plain char may be signed, and then a byte such as 0xE2 would compare
  // as negative. Index 0 is read unchecked, so text must not be empty; firstInvalidUtf8 ensures
  // that.
  const auto byte = [text](std::size_t index) { return static_cast<unsigned char>(text[index]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    return 1;
  }
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // Leads 0xC0 and 0xC1 are left out since they could only start over-long forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : low;
    // For example, ED A0 80 would encode the surrogate U+D800; its second byte A0 is above 9F, so
    // it is rejected.
    high = lead == 0xED ? 0x9F : high;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : low;
    high = lead == 0xF4 ? 0x8F : high;
  } else {
    return 0;
  }
  // The size test must come first: it keeps byte(1) and the loop below from reading past a
  // sequence cut off at the end of text.
  if (text.size() < length || byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (std::size_t index = 2; index < length; ++index) {
    if (byte(index) < 0x80 || byte(index) > 0xBF) {
      return 0;
    }
  }
  return length;
}
}  // namespace

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

bool contains(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

bool startswith(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

bool startswith(std::string_view text, char c) { return text.starts_with(c); }

bool endswith(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

bool endswith(std::string_view text, char c) { return text.ends_with(c); }

std::string_view& strip_in_place(std::string_view& text, std::string_view chars) {
  if (text.empty()) {
    text = empty_text;
    return text;
  }
  if (chars.empty()) {
    return text;
  }
  const std::size_t first = text.find_first_not_of(chars);
  if (first == std::string_view::npos) {
    text = empty_text;
    return text;
  }
  // No check for npos is needed, since first has already found a character to keep.
  const std::size_t last = text.find_last_not_of(chars);
  text = text.substr(first, last - first + 1);
  return text;
}

std::string_view strip(std::string_view text, std::string_view chars) {
  return strip_in_place(text, chars);
}

// Empty pieces are dropped and limit caps the cuts that yield a piece; what follows stays whole.
// With limit 1, "a,b,c" gives "a" and "b,c". A negative limit means no cap. Empty text gives one
// empty piece, but a text of separators alone gives none.
std::vector<std::string_view> split(char separator, std::string_view text, bool strip_pieces,
                                    int limit) {
  if (text.empty()) {
    return {text};
  }
  const auto finish = [strip_pieces](std::string_view piece) {
    return strip_pieces ? strip(piece) : piece;
  };
  if (limit == 0) {
    return {finish(text)};
  }
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (limit > 0 && pieces.size() >= static_cast<std::size_t>(limit)) {
      break;
    }
    if (text[i] != separator) {
      continue;
    }
    // Emptiness is tested before trimming, so a piece of blanks is kept and becomes an empty view
    // when strip_pieces is set.
    if (i > start) {
      pieces.push_back(finish(text.substr(start, i - start)));
    }
    start = i + 1;
  }
  if (start < text.size()) {
    pieces.push_back(finish(text.substr(start)));
  }
  return pieces;
}

std::vector<std::string_view> splitNoEmpty(char separator, std::string_view text) {
  return split(separator, text, true, -1);
}

// Unlike the vector form, this keeps empty pieces between separators: "a,,b" gives "a", "" and
// "b", while a trailing separator adds nothing. Text after the first count pieces is ignored. The
// count is compared after each write, so it must be at least 1.
std::size_t split(std::string_view text, char separator, std::string_view* out, std::size_t count) {
  std::size_t written = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != separator) {
      continue;
    }
    out[written++] = text.substr(start, i - start);
    if (written == count) {
      return written;
    }
    start = i + 1;
  }
  if (start < text.size()) {
    out[written++] = text.substr(start);
  }
  return written;
}

// Cuts at the first occurrence only and matches separator as a whole: "a::b::c" with "::" gives
// "a" and "b::c".
std::vector<std::string_view> splitM(std::string_view separator, std::string_view text) {
  const std::size_t at = text.find(separator);
  if (at == std::string_view::npos) {
    return {text};
  }
  return {text.substr(0, at), text.substr(at + separator.size())};
}

// A text that ends in a newline gives an empty view.
std::string_view lastLine(std::string_view text) {
  const std::size_t line_end = text.rfind('\n');
  return line_end == std::string_view::npos ? text : text.substr(line_end + 1);
}

// The result is the byte offset of the lead of the first bad sequence, or npos when there is none,
// as for empty text.
std::size_t firstInvalidUtf8(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    const std::size_t length = utf8SequenceLength(text.substr(offset));
    if (length == 0) {
      return offset;
    }
    offset += length;
  }
  return std::string_view::npos;
}

// Works byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative values other than EOF.
std::string toLower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string toUpper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) {
    return;
  }
  // The search resumes behind the inserted text, so replacing "a" with "aa" ends instead of
  // matching its own output.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string to_string(double value) {
  std::ostringstream out;
  // These are significant digits, not decimals: 1234.56789 becomes "1234.5679".
  out.precision(8);
  out << value;
  return std::move(out).str();
}

std::string to_string(float value) { return to_string(static_cast<double>(value)); }

bool isOpenSymbol(char c) { return contains(open_symbols, c); }

bool isCloseSymbol(char c) { return contains(close_symbols, c); }

char getCloseSymbol(char c) {
  const std::size_t index = open_symbols.find(c);
  if (index == std::string_view::npos) {
    THROW_APP_EXCEPTION("no close symbol found for", c);
  }
  // The shared index requires open_symbols and close_symbols to list their pairs in the same
  // order.
  return close_symbols[index];
}

// Only brackets of the kind at pos are counted, others are passed over: for "(a[)b]" and pos 0 the
// result is 3. An unclosed bracket gives npos, while a bad pos or a character that opens nothing
// throws.
std::size_t findMatchingClose(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) {
    THROW_APP_EXCEPTION("inconsistent inputs");
  }
  const char open = text[pos];
  if (!isOpenSymbol(open)) {
    THROW_APP_EXCEPTION(open, "is not a supported open symbol in", text);
  }
  const char close = getCloseSymbol(open);
  int depth = 1;
  for (std::size_t i = pos + 1; i < text.size(); ++i) {
    if (text[i] == open) {
      ++depth;
    } else if (text[i] == close && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace app_utils::strutils
