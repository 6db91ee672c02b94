// Duration text: writing compact unit terms and reading them back (see time_utils.h).
#include "app_utils/time_utils.h"

#include <charconv>
#include <cstdint>
#include <istream>
#include <ratio>
#include <sstream>
#include <type_traits>
#include <utility>
#include <vector>

#include "app_utils/exception.h"
#include "app_utils/type_names.h"

namespace app_utils::time {

namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Turns chrono durations into compact text such as 1h30min and parses such text into a chosen
// duration type. Writing splits off the whole hours, then hands the rest to a recursion that takes
// one finer unit per level. Reading cuts the text into count-and-unit terms, converts each to the
// target type on its own, and adds them with overflow checks. Both directions share one table of
// unit words, and a duration type without an entry there does not compile.
template <typename D>
struct UnitText;
template <>
struct UnitText<nanoseconds> {
  static constexpr std::string_view word = "ns";
  static constexpr std::string_view name = "nanoseconds";
};
template <>
struct UnitText<microseconds> {
  static constexpr std::string_view word = "us";
  static constexpr std::string_view name = "microseconds";
};
template <>
struct UnitText<milliseconds> {
  static constexpr std::string_view word = "ms";
  static constexpr std::string_view name = "milliseconds";
};
template <>
struct UnitText<seconds> {
  static constexpr std::string_view word = "s";
  static constexpr std::string_view name = "seconds";
};
template <>
struct UnitText<minutes> {
  static constexpr std::string_view word = "min";
  static constexpr std::string_view name = "minutes";
};
template <>
struct UnitText<hours> {
  static constexpr std::string_view word = "h";
  static constexpr std::string_view name = "hours";
};

// Terms of a non-negative duration split into whole hours and a rest below one hour. Taking
// the two apart lets callers write durations whose nanosecond count would not fit 64 bits,
// and the most negative one, without negating into overflow (the hours are unsigned, so that
// the magnitude of hours::min() fits them).
std::string formatSplit(std::uint64_t whole_hours, nanoseconds rest, int precision) {
  std::ostringstream out;
  bool started = false;
  if (whole_hours != 0) {
    out << whole_hours << 'h';
    started = true;
  }
  // A negative precision means no limit, since only positive values are counted down; zero stops
  // after the hours.
  if (rest > nanoseconds::zero() && precision != 0) {
    formatDurationRecurse<minutes, seconds, milliseconds, microseconds>(out, rest, precision, started);
  }
  return std::move(out).str();
}

// A unit word coarser than D: count units as D, refusing a product beyond 64 bits.
template <typename D, typename Coarser>
D scaleUp(int count, std::string_view text) {
  using factor = std::ratio_divide<typename Coarser::period, typename D::period>;
  static_assert(factor::den == 1);
  typename D::rep scaled = 0;
  // For nanoseconds the hour factor is 3,600,000,000,000, so 2562047h still fits and 2562048h
  // throws.
  if (__builtin_mul_overflow(static_cast<typename D::rep>(count), factor::num, &scaled)) {
    THROW_APP_EXCEPTION("duration out of range for", UnitText<D>::name, ':', text);
  }
  return D(scaled);
}

// One term's count in the unit word unit, as D; false when unit is not Unit's word.
template <typename D, typename Unit>
bool convertTerm(int count, std::string_view unit, std::string_view text, D& out) {
  // Units finer than D can lose a remainder, so they take the checked cast. The branch has to be
  // if constexpr, because durationCastNoLoss refuses at compile time a From that is not finer than
  // To.
  if constexpr (std::ratio_less_v<typename Unit::period, typename D::period>) {
    return durationCastNoLoss<D, Unit>(count, unit, out);
  } else {
    if (unit != UnitText<Unit>::word) {
      return false;
    }
    if constexpr (std::is_same_v<Unit, D>) {
      out = D(count);
    } else {
      out = scaleUp<D, Unit>(count, text);
    }
    return true;
  }
}

template <typename D>
D convertTerm(int count, std::string_view unit, std::string_view text) {
  D value{};
  // The chain stops at the first unit whose word matches. The words all differ and are compared
  // whole, so the order of the calls does not affect the result.
  const bool converted = convertTerm<D, nanoseconds>(count, unit, text, value) ||
                         convertTerm<D, microseconds>(count, unit, text, value) ||
                         convertTerm<D, milliseconds>(count, unit, text, value) ||
                         convertTerm<D, seconds>(count, unit, text, value) ||
                         convertTerm<D, minutes>(count, unit, text, value) ||
                         convertTerm<D, hours>(count, unit, text, value);
  if (!converted) {
    THROW_APP_EXCEPTION("unsupported duration units:", unit);
  }
  return value;
}

// The term at the start of text as D; next becomes the position of the term after it, or npos.
template <typename D>
D readTerm(std::string_view text, std::size_t& next) {
  int count = 0;
  const char* const end = text.data() + text.size();
  // from_chars skips no blanks and takes no plus sign, and the count must fit an int, so
  // 3000000000ns is refused even for nanoseconds while 3s is accepted.
  const auto [number_end, error] = std::from_chars(text.data(), end, count);
  if (error == std::errc::invalid_argument) {
    THROW_APP_EXCEPTION("failed converting", text, "to", typeName<D>());
  }
  if (error == std::errc::result_out_of_range) {
    THROW_APP_EXCEPTION("duration count out of range:", text);
  }
  if (number_end == end) {
    THROW_APP_EXCEPTION("missing duration units for value:", text);
  }
  const auto unit_start = static_cast<std::size_t>(number_end - text.data());
  const std::size_t unit_end = text.find_first_of("0123456789", unit_start);
  next = unit_end;
  // In 1h30min the first number ends at position 1 and the next digit is at 2, so the unit is h.
  // For the last term unit_end is npos, and substr clamps the oversized length to the end of the
  // text.
  return convertTerm<D>(count, text.substr(unit_start, unit_end - unit_start), text);
}

// Reads one blank-delimited word, so "1h 30min" yields one hour and leaves 30min in the stream.
// Without a word to read, d keeps its value; a malformed word throws instead of setting the
// stream's fail bit.
template <typename D>
std::istream& readDuration(std::istream& in, D& d) {
  std::string word;
  if (in >> word) {
    durationFromString(word, d);
  }
  return in;
}

}  // namespace

std::string formatDuration(nanoseconds d, int precision) {
  if (d >= nanoseconds::zero()) {
    return formatDur(d, precision);
  }
  // The cast truncates towards zero, so both parts are zero or negative. For -90min the hours are
  // -1, which the unsigned subtraction from 0 turns into 1, and the rest of -30min is negated to
  // 30min, giving -1h30min when precision sets no limit.
  const hours whole_hours = std::chrono::duration_cast<hours>(d);
  return "-" + formatSplit(0 - static_cast<std::uint64_t>(whole_hours.count()), -(d - whole_hours), precision);
}

// Expects d not to be negative, as the hours go into an unsigned count; formatDuration calls it
// only for such values.
std::string formatDur(nanoseconds d, int precision) {
  // formatSplit writes only non-zero terms, so zero would otherwise come out as empty text.
  if (d == nanoseconds::zero()) {
    return "0ns";
  }
  const hours whole_hours = std::chrono::duration_cast<hours>(d);
  return formatSplit(static_cast<std::uint64_t>(whole_hours.count()), d - whole_hours, precision);
}

template <typename D>
std::string formatDurationExact(D d) {
  // Both parts are exact in D's own count: the whole hours and the rest below one hour.
  const hours whole_hours = std::chrono::duration_cast<hours>(d);
  // Only the rest, under 3.6e12 nanoseconds in size, is cast. Casting d itself could overflow:
  // 3,000,000 hours would need about 1.08e19 nanoseconds.
  const auto rest = std::chrono::duration_cast<nanoseconds>(d - whole_hours);
  if (d < D::zero()) {
    return "-" + formatSplit(0 - static_cast<std::uint64_t>(whole_hours.count()), -rest, -1);
  }
  return d == D::zero() ? "0ns" : formatSplit(static_cast<std::uint64_t>(whole_hours.count()), rest, -1);
}

// The template bodies live in this source file, so callers elsewhere can link only against the
// duration types listed here.
template std::string formatDurationExact(nanoseconds);
template std::string formatDurationExact(microseconds);
template std::string formatDurationExact(milliseconds);
template std::string formatDurationExact(seconds);
template std::string formatDurationExact(minutes);
template std::string formatDurationExact(hours);

// Writes rest as terms from Unit down through Finer. Once a term has been written, each further
// level uses up one step of precision even when its own count is zero: one hour and five seconds
// gives 1h with precision 1, because the empty minutes use the step, and 1h5s with precision 2.
template <typename Unit, typename... Finer>
void formatDurationRecurse(std::ostream& out, nanoseconds rest, int precision, bool started) {
  if (started && precision > 0) {
    --precision;
  }
  const Unit whole = std::chrono::duration_cast<Unit>(rest);
  if (whole.count() != 0) {
    out << whole.count() << UnitText<Unit>::word;
    started = true;
  }
  rest -= whole;
  if constexpr (sizeof...(Finer) > 0) {
    if (rest > nanoseconds::zero() && precision != 0) {
      formatDurationRecurse<Finer...>(out, rest, precision, started);
    }
  }
}

template void formatDurationRecurse<minutes, seconds, milliseconds, microseconds>(std::ostream&, nanoseconds,
                                                                                  int, bool);

template <typename D>
void durationFromString(const std::string_view& text, D& out) {
  std::size_t next = 0;
  // out already holds the first term while the later ones are read, so an exception from a later
  // term or from the sum leaves that first term in it.
  out = readTerm<D>(text, next);
  if (next == std::string_view::npos) {
    return;
  }
  // The later terms, read one after the other (not one call level per term, so a long text
  // cannot exhaust the stack), each with the text it starts.
  std::vector<std::pair<D, std::string_view>> later;
  // Each pass consumes at least one digit and one unit character, so rest shrinks until npos
  // empties it. The views kept in later point into the caller's text and own nothing.
  for (std::string_view rest = text.substr(next); !rest.empty();) {
    std::size_t after = 0;
    later.emplace_back(readTerm<D>(rest, after), rest);
    rest = after == std::string_view::npos ? std::string_view() : rest.substr(after);
  }
  // Each term is added to the sum of the terms after it, from the last one back; an overflow
  // names the text from the term being added.
  typename D::rep sum = 0;
  for (auto term = later.rbegin(); term != later.rend(); ++term) {
    if (__builtin_add_overflow(term->first.count(), sum, &sum)) {
      THROW_APP_EXCEPTION("duration out of range for", UnitText<D>::name, ':', term->second);
    }
  }
  if (__builtin_add_overflow(out.count(), sum, &sum)) {
    THROW_APP_EXCEPTION("duration out of range for", UnitText<D>::name, ':', text);
  }
  out = D(sum);
}

// Tests whether unit is From's word and, if so, converts count to To. False means only that the
// word differs, with out untouched, so the caller can try the next unit.
template <typename To, typename From>
bool durationCastNoLoss(int count, std::string_view unit, To& out) {
  static_assert(std::ratio_less_v<typename From::period, typename To::period>);
  if (unit != UnitText<From>::word) {
    return false;
  }
  const From exact(count);
  const To converted = std::chrono::duration_cast<To>(exact);
  // The comparison happens in the finer unit: 120s becomes 2min and matches, while 90s truncates
  // to 1min, which is 60s, and throws. Terms are checked singly, so 30s30s does not read as
  // minutes either.
  if (converted != exact) {
    THROW_APP_EXCEPTION("lossy conversion of", formatDurationExact(exact), "to", UnitText<To>::name);
  }
  out = converted;
  return true;
}

template void durationFromString(const std::string_view&, nanoseconds&);
template void durationFromString(const std::string_view&, microseconds&);
template void durationFromString(const std::string_view&, milliseconds&);
template void durationFromString(const std::string_view&, seconds&);
template void durationFromString(const std::string_view&, minutes&);
template void durationFromString(const std::string_view&, hours&);

template bool durationCastNoLoss<microseconds, nanoseconds>(int, std::string_view, microseconds&);
template bool durationCastNoLoss<milliseconds, nanoseconds>(int, std::string_view, milliseconds&);
template bool durationCastNoLoss<milliseconds, microseconds>(int, std::string_view, milliseconds&);
template bool durationCastNoLoss<seconds, nanoseconds>(int, std::string_view, seconds&);
template bool durationCastNoLoss<seconds, microseconds>(int, std::string_view, seconds&);
template bool durationCastNoLoss<seconds, milliseconds>(int, std::string_view, seconds&);
template bool durationCastNoLoss<minutes, nanoseconds>(int, std::string_view, minutes&);
template bool durationCastNoLoss<minutes, microseconds>(int, std::string_view, minutes&);
template bool durationCastNoLoss<minutes, milliseconds>(int, std::string_view, minutes&);
template bool durationCastNoLoss<minutes, seconds>(int, std::string_view, minutes&);
template bool durationCastNoLoss<hours, nanoseconds>(int, std::string_view, hours&);
template bool durationCastNoLoss<hours, microseconds>(int, std::string_view, hours&);
template bool durationCastNoLoss<hours, milliseconds>(int, std::string_view, hours&);
template bool durationCastNoLoss<hours, seconds>(int, std::string_view, hours&);
template bool durationCastNoLoss<hours, minutes>(int, std::string_view, hours&);

}  // namespace app_utils::time

namespace std {
// Being in std, these are found through the istream argument, so in >> d needs no using
// declaration.
istream& operator>>(istream& in, chrono::nanoseconds& d) { return app_utils::time::readDuration(in, d); }
istream& operator>>(istream& in, chrono::microseconds& d) { return app_utils::time::readDuration(in, d); }
istream& operator>>(istream& in, chrono::milliseconds& d) { return app_utils::time::readDuration(in, d); }
istream& operator>>(istream& in, chrono::seconds& d) { return app_utils::time::readDuration(in, d); }
istream& operator>>(istream& in, chrono::minutes& d) { return app_utils::time::readDuration(in, d); }
istream& operator>>(istream& in, chrono::hours& d) { return app_utils::time::readDuration(in, d); }
}  // namespace std
