// Wrapper enums: enumerations that print and parse by name, with their name tables built at
// compile time from the text of their declaration.
//
//   namespace vela {
//   ENUMATIC_DEFINE(FaultType, std::int8_t, NoFault = 0, OverVoltage, UnderVoltage)
//   }
//
// declares vela::FaultType_wrapper_t with the plain enumeration EnumType (enumerators used as
// vela::FaultType_wrapper_t::OverVoltage) of the given underlying type, and makes
// Enumatic<vela::FaultType_wrapper_t::EnumType> hold its table: one entry per enumerator in
// declaration order, the value as declared or the previous value plus one (the first 0), the
// name without one leading underscore (an enumerator _1M reads "1M"). Values may have gaps
// and any order, so lookups go by value. A malformed declaration does not compile.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string_view>
#include <type_traits>

namespace enumatic::details {

struct enum_value_detail_t {
  std::string_view name;
  std::int64_t value;
};

constexpr bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

constexpr std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

constexpr bool is_identifier(std::string_view text) {
  if (text.empty() || (text.front() >= '0' && text.front() <= '9')) return false;
  for (const char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

// The decimal integer of an initializer, with an optional sign. Reaching a throw here stops
// the compilation of the declaration that holds it.
constexpr std::int64_t parse_value(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text = trim(text.substr(1));
  }
  if (text.empty()) throw "wrapper enum initializer without a number";
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') throw "wrapper enum initializers must be decimal integers";
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// Calls visit(piece) for every non-empty comma-separated piece of the declaration, trimmed.
template <class Visit>
constexpr void for_each_enumerator(std::string_view declaration, Visit visit) {
  while (true) {
    const std::size_t comma = declaration.find(',');
    const std::string_view piece = trim(declaration.substr(0, comma));
    if (!piece.empty()) visit(piece);
    if (comma == std::string_view::npos) return;
    declaration.remove_prefix(comma + 1);
  }
}

constexpr std::size_t count_enumerators(std::string_view declaration) {
  std::size_t count = 0;
  for_each_enumerator(declaration, [&count](std::string_view) { ++count; });
  return count;
}

template <std::size_t N>
constexpr std::array<enum_value_detail_t, N> parse_declaration(std::string_view declaration) {
  std::array<enum_value_detail_t, N> entries{};
  std::size_t index = 0;
  std::int64_t next_value = 0;
  for_each_enumerator(declaration, [&](std::string_view piece) {
    const std::size_t equals = piece.find('=');
    std::string_view identifier = trim(piece.substr(0, equals));
    if (!is_identifier(identifier)) throw "wrapper enum declaration with a bad enumerator";
    const std::int64_t value =
        equals == std::string_view::npos ? next_value : parse_value(trim(piece.substr(equals + 1)));
    if (identifier.front() == '_') identifier.remove_prefix(1);
    entries[index++] = {identifier, value};
    next_value = value + 1;
  });
  return entries;
}

// Removes prefix from the front of text when text begins with it.
constexpr bool consume(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

}  // namespace enumatic::details

// The name table and text conversions of the wrapper enum E (an N_wrapper_t::EnumType).
template <class E>
struct Enumatic {
  using wrapper = decltype(enumatic_wrapper_of(E{}));

  static constexpr std::string_view name = wrapper::enum_name;
  static constexpr std::string_view declaration = wrapper::declaration;
  static constexpr std::string_view invalid_name = "<INVALID ENUM VALUE>";

  static constexpr auto enum_value_details =
      enumatic::details::parse_declaration<enumatic::details::count_enumerators(declaration)>(
          declaration);

  static constexpr auto enum_names = [] {
    std::array<std::string_view, enum_value_details.size()> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = enum_value_details[i].name;
    return names;
  }();

  // The name of the entry with that value, or "<INVALID ENUM VALUE>" when none has it.
  static constexpr std::string_view to_string(E value) {
    const auto number = static_cast<std::int64_t>(static_cast<std::underlying_type_t<E>>(value));
    for (const auto& entry : enum_value_details) {
      if (entry.value == number) return entry.name;
    }
    return invalid_name;
  }

  // The value named by text: an exact, case-sensitive name, optionally preceded by the
  // enum's own name and "::", then by the enum's own name and ".". Nothing else is removed,
  // so blanks or a namespace in front make the text name nothing.
  static constexpr std::optional<E> from_string(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::string_view rest = text;
    if (enumatic::details::consume(rest, name) && enumatic::details::consume(rest, "::")) {
      text = rest;
    }
    rest = text;
    if (enumatic::details::consume(rest, name) && enumatic::details::consume(rest, ".")) {
      text = rest;
    }
    for (const auto& entry : enum_value_details) {
      if (entry.name == text) return static_cast<E>(entry.value);
    }
    return std::nullopt;
  }
};

namespace enumatic {

// Whether E is the EnumType of a wrapper enum.
template <class E>
concept wrapper_enum =
    std::is_enum_v<E> && requires(E value) { enumatic_wrapper_of(value); };

}  // namespace enumatic

// Declares the wrapper enum Name in the current namespace; see the top of this file. The
// stream operator writes a value by name, so messages and logs show names.
#define ENUMATIC_DEFINE(Name, Underlying, ...)                                                  \
  struct Name##_wrapper_t {                                                                     \
    enum EnumType : Underlying { __VA_ARGS__ };                                                 \
    static constexpr std::string_view enum_name = #Name;                                        \
    static constexpr std::string_view declaration = #__VA_ARGS__;                               \
    friend constexpr Name##_wrapper_t enumatic_wrapper_of(EnumType) { return {}; }             \
    template <class CharT, class Traits>                                                        \
    friend std::basic_ostream<CharT, Traits>& operator<<(std::basic_ostream<CharT, Traits>& out, \
                                                         EnumType value) {                      \
      return out << Enumatic<EnumType>::to_string(value);                                       \
    }                                                                                           \
  };
