// The YAML values of record members: what follows "name: " on a member's line, and how a
// member takes its value back from the rest of that line. Nested records (a block of lines)
// and whole documents are reflexio_utils.h.
#pragma once

#include <array>
#include <cstddef>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "app_utils/exception.h"
#include "app_utils/string_utils.h"
#include "app_utils/value_text.h"

namespace yaml_utils {

// Nesting level of the record document being written on this thread: -1 outside any
// document, 0 while a top-level record is written, 1, 2, ... inside nested records.
extern thread_local int _indent_depth;

// The value text of value_text.h.
template <class T>
void to_yaml(const T& value, std::ostream& out) {
  out << app_utils::strutils::to_string(value);
}

// A char array as the list of its N characters as signed numbers, zeros included; not the
// plain text, which would not read back.
template <std::size_t N>
void to_yaml(const std::array<char, N>& value, std::ostream& out) {
  out << '[';
  for (std::size_t i = 0; i < N; ++i) {
    out << (i == 0 ? "" : ", ") << static_cast<int>(static_cast<signed char>(value[i]));
  }
  out << ']';
}

// The rest of the current line (its line end consumed, not kept); at the end of the stream, the
// characters up to it.
std::string read_line(std::istream& in);

// Reads the rest of the line, cuts it at its first '#', strips " \n\t\r" and hands the rest to
// the type's from_string. A text the reader rejects raises "failed converting to yaml:" with
// the line as read; the reader's own errors pass unchanged. The line is consumed either way.
template <class T>
void from_yaml(T& value, std::istream& in) {
  const std::string line = read_line(in);
  std::string_view text = line;
  text = text.substr(0, text.find('#'));
  if (!app_utils::strutils::from_string(value, app_utils::strutils::strip(text))) {
    THROW_APP_EXCEPTION("failed converting to yaml:", line);
  }
}

}  // namespace yaml_utils
