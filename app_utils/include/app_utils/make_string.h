// The message builder: joins parts of any streamable type into one text with one spacing
// rule, shared by every error text and log line of the system.
//
// One blank goes between two parts unless the earlier part is text ending in one of
// tab, line end, blank, '"', '\'', '(', '[', '{' or is an empty string view, or the later
// part is text beginning with one of tab, line end, blank, '"', '\'', ')', ',', '.', ':',
// ';', ']', '}'. Only text literals (char arrays), single chars and string views count as
// text here; std::string, C-string pointers, numbers and other values always get blanks.
//
// Value forms: text as is; a char as that character; bool as "true"/"false"; integers in
// decimal (signed/unsigned char too); std::chrono durations by time::formatDuration (the
// standard ones, nanoseconds to hours, exactly whatever their count);
// std::vector<std::string> joined by ", "; exceptions by what(); every other type by its
// stream operator<< (found by argument-dependent lookup: that is the hook through which a
// library gives its own types a text form). A null C-string pointer writes nothing and stops
// the text there.
#pragma once

#include <chrono>
#include <exception>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app_utils/time_utils.h"

namespace app_utils {

// False for the characters after which no blank is written before them.
constexpr bool needs_blank_before(char c) noexcept {
  switch (c) {
    case '\t': case '\n': case ' ': case '"': case '\'':
    case ')': case ',': case '.': case ':': case ';': case ']': case '}':
      return false;
    default:
      return true;
  }
}

// False for the characters after which the next part follows without a blank.
constexpr bool needs_blank_after(char c) noexcept {
  switch (c) {
    case '\t': case '\n': case ' ': case '"': case '\'': case '(': case '[': case '{':
      return false;
    default:
      return true;
  }
}

namespace detail {

template <typename T>
inline constexpr bool is_duration_v = false;
template <typename Rep, typename Period>
inline constexpr bool is_duration_v<std::chrono::duration<Rep, Period>> = true;

// Durations written exactly whatever their count (the others are converted to nanoseconds).
template <typename T>
inline constexpr bool is_standard_duration_v =
    std::is_same_v<T, std::chrono::nanoseconds> || std::is_same_v<T, std::chrono::microseconds> ||
    std::is_same_v<T, std::chrono::milliseconds> || std::is_same_v<T, std::chrono::seconds> ||
    std::is_same_v<T, std::chrono::minutes> || std::is_same_v<T, std::chrono::hours>;

template <typename T>
inline constexpr bool is_char_array_v =
    std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>;

template <typename T>
inline constexpr bool is_c_string_v =
    std::is_pointer_v<T> && std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>;

// Whether the part lets a blank stand before it.
template <typename T>
constexpr bool allowsBlankBefore(const T& part) {
  if constexpr (is_char_array_v<T>) {
    return needs_blank_before(part[0]);
  } else if constexpr (std::is_same_v<T, char>) {
    return needs_blank_before(part);
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    return part.empty() || needs_blank_before(part.front());
  } else {
    return true;
  }
}

// Whether the part lets a blank stand after it.
template <typename T>
constexpr bool allowsBlankAfter(const T& part) {
  if constexpr (is_char_array_v<T>) {
    // The last character before the terminating zero; an empty literal has only the zero.
    constexpr std::size_t last = std::extent_v<T> >= 2 ? std::extent_v<T> - 2 : 0;
    return needs_blank_after(part[last]);
  } else if constexpr (std::is_same_v<T, char>) {
    return needs_blank_after(part);
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    return !part.empty() && needs_blank_after(part.back());
  } else {
    return true;
  }
}

template <typename T>
void writePart(std::ostream& out, const T& part) {
  if constexpr (is_char_array_v<T> || std::is_same_v<T, char> || std::is_same_v<T, std::string_view> ||
                std::is_same_v<T, std::string>) {
    out << part;
  } else if constexpr (is_c_string_v<T>) {
    if (part == nullptr) {
      out.setstate(std::ios::badbit);
    } else {
      out << part;
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    out << (part ? "true" : "false");
  } else if constexpr (std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char>) {
    out << static_cast<int>(part);
  } else if constexpr (is_standard_duration_v<T>) {
    out << time::formatDurationExact(part);
  } else if constexpr (is_duration_v<T>) {
    out << time::formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(part), -1);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    const char* separator = "";
    for (const std::string& element : part) {
      out << separator << element;
      separator = ", ";
    }
  } else if constexpr (std::is_base_of_v<std::exception, T>) {
    out << part.what();
  } else {
    out << part;
  }
}

}  // namespace detail

template <typename First, typename... Rest>
std::string make_string(const First& first, const Rest&... rest) {
  std::ostringstream out;
  detail::writePart(out, first);
  bool blank_allowed = detail::allowsBlankAfter(first);
  [[maybe_unused]] const auto append = [&out, &blank_allowed](const auto& part) {
    if (blank_allowed && detail::allowsBlankBefore(part)) {
      out << ' ';
    }
    detail::writePart(out, part);
    blank_allowed = detail::allowsBlankAfter(part);
  };
  (append(rest), ...);
  return std::move(out).str();
}

}  // namespace app_utils
