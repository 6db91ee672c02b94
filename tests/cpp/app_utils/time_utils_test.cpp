// Duration text: writing unit terms and reading them back.
#include "app_utils/time_utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <sstream>
#include <string>

#include "test_support/thrown_message.h"

namespace app_utils::time {
namespace {

using namespace std::chrono_literals;
using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using vela_test::thrown_message;

// Pins the text form of chrono durations in both directions: formatting writes unit terms from the
// largest unit down, and parsing reads such terms and adds them up in the caller's unit. The parse
// tests go through the parsed helper, through durationFromString with a preset target, or through
// the stream operator, and so also show what the target holds after a throw. Failures are compared
// by their whole message, so the wording of the errors is part of the tested behaviour.
TEST(FormatDuration, WritesNonZeroTermsDownToMicroseconds) {
  struct Case {
    nanoseconds duration;
    // -1 sets no limit. Otherwise it is the number of unit steps allowed below the first written
    // term, and a zero unit uses up a step too: 1h15s at 1 gives "1h", because the minutes took
    // the step.
    int precision;
    std::string_view text;
  };
  // Parts below a microsecond are cut, not rounded: 1500ns gives "1us" and 999ns leaves no term at
  // all. Only an exact zero is written as "0ns". At precision 0 just the hours can appear, so
  // 59min gives an empty text.
  const Case cases[] = {
      {0ns, -1, "0ns"},
      {0ns, 0, "0ns"},
      {-90min, -1, "-1h30min"},
      {1h + 5s, -1, "1h5s"},
      {999ns, -1, ""},
      {-999ns, -1, "-"},
      {1001ns, -1, "1us"},
      {1500ns, -1, "1us"},
      {250ms, -1, "250ms"},
      {26h + 3min + 4s + 5ms + 6us + 7ns, -1, "26h3min4s5ms6us"},
      {30min + 15s + 250ms, 1, "30min15s"},
      {2min + 3us, 1, "2min"},
      {1h + 30min + 15s, 1, "1h30min"},
      {1h + 15s, 1, "1h"},
      {30min + 15s + 250ms, 2, "30min15s250ms"},
      {3h + 30min, 0, "3h"},
      {59min, 0, ""},
      {-(1h + 30min + 15s), 1, "-1h30min"},
      {nanoseconds::max(), -1, "2562047h47min16s854ms775us"},
      // The most negative count has no positive counterpart; it is written without negating it.
      {nanoseconds::min(), -1, "-2562047h47min16s854ms775us"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.duration.count() << "ns precision " << c.precision);
    EXPECT_EQ(formatDuration(c.duration, c.precision), c.text);
  }
}

TEST(FormatDuration, UnsignedFormAndRecursionMatch) {
  EXPECT_EQ(formatDur(0ns, -1), "0ns");
  EXPECT_EQ(formatDur(3h + 2ms, -1), "3h2ms");
  std::ostringstream out;
  formatDurationRecurse<minutes, seconds, milliseconds, microseconds>(out, 2min + 3s, -1, false);
  EXPECT_EQ(out.str(), "2min3s");
  // The formatter appends to the stream, so the first result has to be cleared before the second
  // call.
  out.str("");
  // With true as the last argument the minutes count as following a larger term. They use up the
  // single step and the 3s are left out, as happens to the seconds of 1h30min15s at precision 1.
  formatDurationRecurse<minutes, seconds, milliseconds, microseconds>(out, 2min + 3s, 1, true);
  EXPECT_EQ(out.str(), "2min");
}

template <typename D>
D parsed(std::string_view text) {
  // No test expects this start value, so a parse that wrote nothing, or added to the old value,
  // would show up.
  D value{-12345};
  durationFromString(text, value);
  return value;
}

TEST(DurationFromString, SumsTermsInTheTargetUnit) {
  EXPECT_EQ(parsed<milliseconds>("1h30min"), 5'400'000ms);
  EXPECT_EQ(parsed<milliseconds>("2000us"), 2ms);
  EXPECT_EQ(parsed<seconds>("10s10s"), 20s);
  EXPECT_EQ(parsed<nanoseconds>("1h2min3s4ms5us6ns"), 1h + 2min + 3s + 4ms + 5us + 6ns);
  // A minus belongs to its own term only: -60 + 30 = -30 minutes. In formatDuration's output the
  // leading minus covers the whole value instead.
  EXPECT_EQ(parsed<minutes>("-1h30min"), -30min);
  EXPECT_EQ(parsed<hours>("120min"), 2h);
  EXPECT_EQ(parsed<seconds>("1min30s"), 90s);
  EXPECT_EQ(parsed<microseconds>("-7us"), -7us);
  EXPECT_EQ(parsed<nanoseconds>("2147483647ns"), 2147483647ns);
  // This is the largest whole number of hours that a 64-bit nanosecond count can hold.
  EXPECT_EQ(parsed<nanoseconds>("2562047h"), 2562047h);
  EXPECT_EQ(parsed<hours>("2147483647h"), 2147483647h);
}

TEST(DurationFromString, RejectsBadText) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // A unit word runs up to the next digit, which is why a blank or a minus after the first term
  // ends up in the reported unit. Sums build from the last term: 1ns plus 2562047h still fits, and
  // the next 2562047h overflows.
  const Case nanosecond_cases[] = {
      {"5", "missing duration units for value: 5"},
      {"5sec", "unsupported duration units: sec"},
      {"1h 30min", "unsupported duration units: h "},
      {"10s-5s", "unsupported duration units: s-"},
      {"1H", "unsupported duration units: H"},
      {"", "failed converting to std::chrono::duration<long, std::ratio<1l, 1000000000l> >"},
      {"+5s", "failed converting +5s to std::chrono::duration<long, std::ratio<1l, 1000000000l> >"},
      {" 5s", "failed converting 5s to std::chrono::duration<long, std::ratio<1l, 1000000000l> >"},
      {"ms", "failed converting ms to std::chrono::duration<long, std::ratio<1l, 1000000000l> >"},
      {"1s2", "missing duration units for value: 2"},
      // Counts beyond 32 bits, and values beyond a 64-bit count of the target unit.
      {"99999999999s", "duration count out of range: 99999999999s"},
      {"2147483647h", "duration out of range for nanoseconds: 2147483647h"},
      {"2562047h2562047h", "duration out of range for nanoseconds: 2562047h2562047h"},
      // Named from the term on whose addition to the terms after it the sum overflows.
      {"1ns2562047h2562047h1ns", "duration out of range for nanoseconds: 2562047h2562047h1ns"},
      {"-2147483648min-1ns", "unsupported duration units: min-"},
  };
  for (const Case& c : nanosecond_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(thrown_message([&c] { parsed<nanoseconds>(c.text); }), c.message);
  }
  EXPECT_EQ(thrown_message([] { parsed<milliseconds>("250us"); }), "lossy conversion of 250us to milliseconds");
  // The message writes the value in formatDuration's terms instead of quoting the input.
  EXPECT_EQ(thrown_message([] { parsed<seconds>("1500ms"); }), "lossy conversion of 1s500ms to seconds");
  EXPECT_EQ(thrown_message([] { parsed<minutes>("-90s"); }), "lossy conversion of -1min30s to minutes");
  EXPECT_EQ(thrown_message([] { parsed<hours>("2147483647min"); }),
            "lossy conversion of 35791394h7min to hours");
  // The formatter has no term for 3ns, which leaves the gap between the two blanks.
  EXPECT_EQ(thrown_message([] { parsed<hours>("3ns"); }), "lossy conversion of  to hours");
  EXPECT_EQ(thrown_message([] { parsed<seconds>("x"); }), "failed converting x to std::chrono::duration<long, std::ratio<1l, 1l> >");
}

// Outside text may be long; each term must not cost a level of the call stack.
TEST(DurationFromString, ReadsTextsOfManyTerms) {
  std::string text;
  for (int i = 0; i < 300'000; ++i) {
    text += "1s";
  }
  EXPECT_EQ(parsed<seconds>(text), 300'000s);
  // The bad term stands last, so the error has to come out from behind all the good ones.
  EXPECT_EQ(thrown_message([&text] { parsed<seconds>(text + "1x"); }), "unsupported duration units: x");
}

TEST(DurationFromString, KeepsTheFirstTermWhenALaterOneFails) {
  seconds value{7};
  EXPECT_ANY_THROW(durationFromString("5sec", value));
  EXPECT_EQ(value, 7s);
  // The first term is stored before the rest is read, so the old 7s is already gone when 3x
  // throws.
  EXPECT_ANY_THROW(durationFromString("5s3x", value));
  EXPECT_EQ(value, 5s);
}

TEST(DurationCastNoLoss, ConvertsOnlyItsOwnUnitWord) {
  seconds value{0};
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // argument.
  EXPECT_FALSE((durationCastNoLoss<seconds, milliseconds>(3000, "us", value)));
  EXPECT_EQ(value, 0s);
  EXPECT_TRUE((durationCastNoLoss<seconds, milliseconds>(3000, "ms", value)));
  EXPECT_EQ(value, 3s);
  EXPECT_EQ(thrown_message([&value] { durationCastNoLoss<seconds, milliseconds>(3001, "ms", value); }),
            "lossy conversion of 3s1ms to seconds");
  hours whole{0};
  // Zero converts without loss even from the finest unit to the coarsest.
  EXPECT_TRUE((durationCastNoLoss<hours, nanoseconds>(0, "ns", whole)));
}

TEST(DurationStreamReader, ReadsOneWordPerDuration) {
  std::istringstream in("1h30min 250ms 3s 2000us");
  minutes m{};
  milliseconds ms{};
  seconds s{};
  microseconds us{};
  in >> m >> ms >> s >> us;
  EXPECT_EQ(m, 90min);
  EXPECT_EQ(ms, 250ms);
  EXPECT_EQ(s, 3s);
  EXPECT_EQ(us, 2000us);
  // The preset values show that reading replaces the target; adding would give 17ns.
  nanoseconds ns{5};
  hours h{6};
  std::istringstream more("12ns 1h");
  more >> ns >> h;
  EXPECT_EQ(ns, 12ns);
  EXPECT_EQ(h, 1h);
}

TEST(DurationStreamReader, BadTextThrowsAndAnEmptyStreamFails) {
  std::istringstream bad("250us");
  milliseconds ms{1};
  EXPECT_EQ(thrown_message([&] { bad >> ms; }), "lossy conversion of 250us to milliseconds");
  EXPECT_EQ(ms, 1ms);
  // A stream with no word left sets the fail bit and does not throw, unlike an empty text given to
  // durationFromString.
  std::istringstream empty("   ");
  empty >> ms;
  EXPECT_TRUE(empty.fail());
  EXPECT_EQ(ms, 1ms);
}

}  // namespace
}  // namespace app_utils::time
