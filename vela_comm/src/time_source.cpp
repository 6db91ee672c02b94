// The wall clock over the system clock and nanosleep.
#include "vela_comm/time_source.h"

#include <cerrno>
#include <ctime>

namespace vela {
namespace {

// Converted field by field: microseconds::max() in nanoseconds would overflow.
template <class Rep, class Period>
timespec to_timespec(std::chrono::duration<Rep, Period> d) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(d - seconds);
  return timespec{static_cast<time_t>(seconds.count()), static_cast<long>(nanoseconds.count())};
}

// One nanosleep of a positive duration, resumed with the remaining time after each signal.
template <class Rep, class Period>
void sleep_resuming(std::chrono::duration<Rep, Period> d) {
  timespec remaining = to_timespec(d);
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace

TimeSource::time_point TimeSource::time_now() const {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

void TimeSource::sleep_for(std::chrono::microseconds d) const {
  if (d > std::chrono::microseconds::zero()) {
    sleep_resuming(d);
  }
}

bool TimeSource::sleep_for(std::chrono::microseconds d, const std::function<bool()>& wake) const {
  sleep_for(d);
  return wake();
}

void TimeSource::sleep_until(time_point t) const {
  // A failed or early nanosleep only costs another turn: the clock is read again.
  for (auto now = time_now(); now < t; now = time_now()) {
    sleep_resuming(t - now);
  }
}

bool TimeSource::sleep_until(time_point t, const std::function<bool()>& wake) const {
  sleep_until(t);
  return wake();
}

void TimeSource::notify_waiting_threads() const {}

}  // namespace vela
