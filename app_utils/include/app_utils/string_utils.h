// Text operations on non-owning views: tests, trimming, splitting, case, replacement,
// number text, and the bracket sets shared by the bracket-aware operations.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace app_utils::strutils {

// Blank, line end, tab, carriage return: the set every trimming operation uses by default.
inline constexpr std::string_view default_trim_chars = " \n\t\r";

// The character at index i of close_symbols closes the one at index i of open_symbols.
inline constexpr std::string_view open_symbols = "<({[";
inline constexpr std::string_view close_symbols = ">)}]";

// Pieces of the input are returned as views into the caller's text: keep it alive while
// using them. A fully trimmed text yields a view of a constant empty text instead.

bool contains(std::string_view text, std::string_view needle);  // an empty needle is always contained
bool contains(std::string_view text, char c);
bool startswith(std::string_view text, std::string_view prefix);  // an empty prefix always matches
bool startswith(std::string_view text, char c);
bool endswith(std::string_view text, std::string_view suffix);  // an empty suffix always matches
bool endswith(std::string_view text, char c);

std::string_view& strip_in_place(std::string_view& text, std::string_view chars = default_trim_chars);
std::string_view strip(std::string_view text, std::string_view chars = default_trim_chars);

// Splits at each separator, dropping empty pieces (a piece of trim characters only stays, as
// an empty view, when strip is set). A positive limit stops after that many pieces and
// appends the rest of the text whole; limit 0 returns the whole text; a negative limit never
// stops. An empty text gives one empty view.
std::vector<std::string_view> split(char separator, std::string_view text, bool strip = false,
                                    int limit = -1);
std::vector<std::string_view> splitNoEmpty(char separator, std::string_view text);

// Allocation-free split into the caller's array of count (>= 1) views. Empty pieces between
// separators are written; an empty last piece is not; pieces beyond count are ignored.
// Returns the number of views written.
std::size_t split(std::string_view text, char separator, std::string_view* out, std::size_t count);

// Splits at the first occurrence of separator: two views, or the whole text when absent.
std::vector<std::string_view> splitM(std::string_view separator, std::string_view text);

// The text after the last line end (the whole text when it has none).
std::string_view lastLine(std::string_view text);

// The offset of the first byte that does not begin or continue a well-formed UTF-8 sequence
// (the lead of a sequence cut short, over-long, a surrogate or beyond U+10FFFF, as Python's
// decoder reports it), or std::string_view::npos when all of text is well-formed.
std::size_t firstInvalidUtf8(std::string_view text);

// Per character, in the current C locale.
std::string toLower(std::string text);
std::string toUpper(std::string text);

// Replaces every occurrence of from by to; inserted text is not searched again.
void replaceAll(std::string& text, std::string_view from, std::string_view to);

// Number text with 8 significant digits in the general notation (0.1f gives "0.1").
std::string to_string(double value);
std::string to_string(float value);

bool isOpenSymbol(char c);
bool isCloseSymbol(char c);
// Throws app_utils::Exception when c is not an open bracket.
char getCloseSymbol(char c);

// Position of the bracket closing the open bracket at pos (brackets of other kinds are not
// counted), or std::string_view::npos when it is not closed. Throws app_utils::Exception when
// pos is out of range or not at an open bracket.
std::size_t findMatchingClose(std::string_view text, std::size_t pos);

}  // namespace app_utils::strutils
