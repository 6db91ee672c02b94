// The text form of durations: compact unit terms such as "1h30min" or "250ms", written for
// log lines and messages and read back from outside text.
//
// Unit words (case-sensitive): ns, us, ms, s, min, h. A duration text is one or more terms
// "<integer><unit>" without separators, summed; only the first term may be negative.
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>
#include <string_view>

namespace app_utils::time {

// Nonzero terms from hours down to microseconds ("1h5s"); 0 gives "0ns"; whatever lies below
// one microsecond is dropped, so 999ns gives "" (and -999ns "-"). A negative precision writes
// every term; a positive precision p writes p more unit levels after the first written term
// (each level counts, zero or not); precision 0 writes the whole hours only.
std::string formatDuration(std::chrono::nanoseconds d, int precision = -1);

// formatDuration of a non-negative duration (no sign handling).
std::string formatDur(std::chrono::nanoseconds d, int precision = -1);

// formatDuration(d, -1) of a standard duration (nanoseconds ... hours) without converting it to
// nanoseconds first, so that counts beyond the nanosecond range (about 292 years either way) are
// written exactly too: microseconds::max() gives "2562047788h54s775ms807us". The message
// builder writes durations with it.
template <typename D>
std::string formatDurationExact(D d);

// Writes the terms of rest (below one hour) for Unit and then each of Finer, following the
// precision rule of formatDuration; started tells whether an earlier term was written.
// Available for the list <minutes, seconds, milliseconds, microseconds>.
template <typename Unit, typename... Finer>
void formatDurationRecurse(std::ostream& out, std::chrono::nanoseconds rest, int precision,
                           bool started);

// Parses a duration text into out, for D one of nanoseconds ... hours. Throws
// app_utils::Exception on bad text: no number, missing or unsupported unit, a term that does
// not convert to D without loss, a count outside 32 bits, or a value outside D's 64-bit count.
// Nothing is stored when the first term fails; when a later one fails, out holds the first.
template <typename D>
void durationFromString(const std::string_view& text, D& out);

// When unit is the unit word of From, stores count From-units as To in out and returns true
// (throws app_utils::Exception when that leaves a remainder); otherwise returns false.
// Available for every pair of standard durations (ns ... h) in which From is finer than To.
template <typename To, typename From>
bool durationCastNoLoss(int count, std::string_view unit, To& out);

}  // namespace app_utils::time

// Stream readers for the six standard durations: read one whitespace-delimited word and parse
// it with durationFromString (bad text throws; a failed word read leaves the stream failed and
// the duration unchanged). They live in std so that argument-dependent lookup finds them.
namespace std {
istream& operator>>(istream& in, chrono::nanoseconds& d);
istream& operator>>(istream& in, chrono::microseconds& d);
istream& operator>>(istream& in, chrono::milliseconds& d);
istream& operator>>(istream& in, chrono::seconds& d);
istream& operator>>(istream& in, chrono::minutes& d);
istream& operator>>(istream& in, chrono::hours& d);
}  // namespace std
