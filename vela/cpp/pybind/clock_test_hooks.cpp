// A clock that moves only when a test moves it, the hook that puts it in a hub made from
// Python, and the hub's send counts: the tests of a hub on a device played on a pseudo-terminal
// then hold however late any thread runs, as no reply times out and no pause ends before the
// test moves the clock past it. Also the hub's real-time floor, which a test on a held
// simulation raises so that its waits end by simulated time however slowly a starved machine
// steps it.
#include "clock_test_hooks.h"

#include <pybind11/stl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "duration_caster.h"
#include "interpreter_gate.h"
#include "vela/vela_serial_hub.h"
#include "vela_comm/time_source_interface.h"

namespace vela::pybind {
namespace {

namespace py = pybind11;

// Not the wall clock, so a transport on it steps through its time as on a simulation's clock:
// a sleep ends once the clock reaches its end, when the sleepers are notified, or after a slice
// of real time, since a reader must look at its link while the clock stands still. Every
// operation may be called from several threads at once.
class HandClock final : public TimeSourceInterface {
 public:
  // How long a sleep on a clock that stands still lasts: the reader's idle step, so that a
  // reply is read about as soon as on the wall clock.
  static constexpr std::chrono::milliseconds kRealTimeSlice{1};
  // The longest single move: a year, so that no time point of nanoseconds overflows in the
  // moves of any test.
  static constexpr std::chrono::hours kLongestStep{24 * 365};

  // Starts at the system clock's time, so that time stamps read as dates.
  HandClock() : start(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())) {}

  time_point time_now() const override {
    const std::lock_guard lock(mutex);
    return now;
  }

  void sleep_for(std::chrono::microseconds d) const override {
    std::unique_lock lock(mutex);
    sleep_locked(lock, now + d);
  }

  bool sleep_for(std::chrono::microseconds d, const std::function<bool()>& wake) const override {
    sleep_for(d);
    return wake();
  }

  void sleep_until(time_point t) const override {
    std::unique_lock lock(mutex);
    sleep_locked(lock, t);
  }

  bool sleep_until(time_point t, const std::function<bool()>& wake) const override {
    sleep_until(t);
    return wake();
  }

  void notify_waiting_threads() const override {
    {
      const std::lock_guard lock(mutex);
      ++notifications;
    }
    changed.notify_all();
  }

  // Moves the clock on by d and wakes the sleepers; std::invalid_argument (ValueError) for a
  // negative d, as the clock never goes back, or one beyond kLongestStep.
  void advance(std::chrono::microseconds d) {
    if (d < std::chrono::microseconds::zero()) {
      throw std::invalid_argument("a hand clock cannot go back");
    }
    if (d > kLongestStep) {
      throw std::invalid_argument("a hand clock moves at most a year at a time");
    }
    {
      const std::lock_guard lock(mutex);
      now += d;
    }
    changed.notify_all();
  }

  // How far the clock has moved since it was made.
  std::chrono::microseconds elapsed() const {
    const std::lock_guard lock(mutex);
    return std::chrono::duration_cast<std::chrono::microseconds>(now - start);
  }

 private:
  // With `lock` held: until the clock reaches t, a notification, or the slice's end.
  void sleep_locked(std::unique_lock<std::mutex>& lock, time_point t) const {
    const std::uint64_t seen = notifications;
    changed.wait_for(lock, kRealTimeSlice, [&] { return now >= t || notifications != seen; });
  }

  const time_point start;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  time_point now = start;                   // mutex
  mutable std::uint64_t notifications = 0;  // mutex; counts notify_waiting_threads calls
};

}  // namespace

void bind_clock_test_hooks(py::module_& module) {
  auto hooks = py::reinterpret_borrow<py::module_>(module.attr("_testing"));
  // Made by hand_clock only: a test has no use for a constructor.
  py::class_<HandClock, std::shared_ptr<HandClock>>(hooks, "HandClock",
                                                   "A clock that moves only when advance is called.")
      .def("advance", &HandClock::advance,
           "Moves the clock on by a timedelta or a float of seconds (whole microseconds), waking "
           "the threads that sleep on it.",
           unlocked)
      .def("elapsed", &HandClock::elapsed, "How far the clock has moved since it was made.", unlocked);
  hooks.def("hand_clock", [] { return std::make_shared<HandClock>(); }, "A new hand-moved clock.");
  hooks.def(
      "set_time_source",
      [](VelaSerialHub& hub, std::shared_ptr<HandClock> clock) { hub.set_time_source(std::move(clock)); },
      "Makes the clock the hub's time source: every wait of the hub runs on it from now on, "
      "through connections to real ports.",
      unlocked);
  hooks.def(
      "set_real_time_floor",
      [](VelaSerialHub& hub, std::chrono::milliseconds floor) { hub.set_real_time_floor(floor); },
      "Sets the least real time (a timedelta) after which each of the hub's reply waits gives up "
      "whatever its clock does; RuntimeError unless it is positive.",
      unlocked);
  hooks.def(
      "sent_stats", [](const VelaSerialHub& hub) { return hub.sent_stats(); },
      "Packets the hub sent per reply id, each counted before it goes out.", unlocked);
}

}  // namespace vela::pybind
