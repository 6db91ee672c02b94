// The message builder: its blank rule and the text form of each kind of part.
#include "app_utils/make_string.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app_utils/exception.h"

namespace app_utils::make_string_test {

// A type of another library, printed through its own stream operator.
struct Point {
  int x;
  int y;
};
std::ostream& operator<<(std::ostream& out, const Point& p) { return out << '(' << p.x << ',' << p.y << ')'; }

TEST(NeedsBlank, OnlyPunctuationAndSpacingSuppressTheBlank) {
  const std::string_view no_blank_before = "\t\n \"')],.:;}";
  const std::string_view no_blank_after = "\t\n \"'([{";
  for (int code = -128; code < 128; ++code) {
    const char c = static_cast<char>(code);
    SCOPED_TRACE(code);
    EXPECT_EQ(needs_blank_before(c), no_blank_before.find(c) == std::string_view::npos);
    EXPECT_EQ(needs_blank_after(c), no_blank_after.find(c) == std::string_view::npos);
  }
}

TEST(MakeString, JoinsPartsByTheBlankRule) {
  using namespace std::string_view_literals;
  const char* const c_string = ",x";
  const char* const null_string = nullptr;
  struct Case {
    std::string actual;
    std::string_view expected;
  };
  const Case cases[] = {
      {make_string(std::string("value"), "is", ':'), "value is:"},
      {make_string("f(", 1, ")"), "f(1)"},
      {make_string("list [", 2, "]"), "list [2]"},
      {make_string("{", "a", "}"), "{a}"},
      {make_string("a", ", b", ".", "c;", "d"), "a, b. c; d"},
      {make_string("\"", "quoted", "\""), "\"quoted\""},
      {make_string("'", 'q', "'"), "'q'"},
      {make_string("a\t", "b", "\nc", " d"), "a\tb\nc d"},
      {make_string(std::string("a"), std::string("b")), "a b"},
      {make_string(1, 2), "1 2"},
      {make_string(std::string("n"), 3), "n 3"},
      // Strings and C strings have no known characters: always a blank.
      {make_string("x", std::string(",y")), "x ,y"},
      {make_string(std::string("x("), "y"), "x( y"},
      {make_string("a", c_string), "a ,x"},
      // Characters and string views do have known characters.
      {make_string('(', "x", ')'), "(x)"},
      {make_string("a", '.'), "a."},
      {make_string(std::string_view("a("), "b"), "a(b"},
      {make_string("x", std::string_view(")y")), "x)y"},
      // An empty view leaves exactly one blank, before it.
      {make_string("a", ""sv, "b"), "a b"},
      {make_string("a", ""sv), "a "},
      {make_string(""sv, "b"), "b"},
      {make_string("a", ""sv, ""sv, "b"), "a b"},
      // An empty literal has only its terminating zero, which allows blanks.
      {make_string("a", "", "b"), "a  b"},
      // A null C string ends the text.
      {make_string("a", null_string, "b"), "a "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.actual, c.expected);
  }
}

TEST(MakeString, WritesEachKindInItsValueForm) {
  using namespace std::chrono_literals;
  struct Case {
    std::string actual;
    std::string_view expected;
  };
  const Case cases[] = {
      {make_string(true, false), "true false"},
      {make_string(-17, 42u, 9'000'000'000LL), "-17 42 9000000000"},
      {make_string(std::uint8_t{7}, std::int8_t{-3}), "7 -3"},
      {make_string(0.5, 2.0, 1.5f), "0.5 2 1.5"},
      {make_string("took", 1500ms), "took 1s500ms"},
      {make_string(-90min), "-1h30min"},
      {make_string(std::chrono::duration<double>(0.25)), "250ms"},
      {make_string(std::vector<std::string>{"a", "b", "c"}), "a, b, c"},
      {make_string("[", std::vector<std::string>{}, "]"), "[]"},
      {make_string("caught", std::runtime_error("boom")), "caught boom"},
      {make_string("at", Point{1, 2}), "at (1,2)"},
      {make_string(std::string_view("view")), "view"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.actual, c.expected);
  }
}

// Durations beyond the nanosecond range (about 292 years) are written exactly, not converted to
// nanoseconds first (which overflows): a simulation run "forever" is logged as microseconds::max().
TEST(MakeString, WritesDurationsBeyondTheNanosecondRangeExactly) {
  using namespace std::chrono;
  struct Case {
    std::string actual;
    std::string_view expected;
  };
  const Case cases[] = {
      {make_string("run for", microseconds::max()), "run for 2562047788h54s775ms807us"},
      {make_string(-microseconds::max()), "-2562047788h54s775ms807us"},
      {make_string(milliseconds::min()), "-2562047788015h12min55s808ms"},
      {make_string(seconds::max()), "2562047788015215h30min7s"},
      {make_string(minutes::min()), "-153722867280912930h8min"},
      {make_string(hours::max()), "9223372036854775807h"},
      {make_string(hours::min()), "-9223372036854775808h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.actual, c.expected);
  }
}

TEST(MakeString, WritesAnAppExceptionByItsText) {
  const Exception error(Exception::formatStackInfo("f.cpp", 1, "fn"), "inner");
  EXPECT_EQ(make_string(error), error.what());
}

}  // namespace app_utils::make_string_test
