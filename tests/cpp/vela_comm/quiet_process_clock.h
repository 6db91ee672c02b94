// Moves a manual clock in steps, on a thread of its own, only while every other thread of the
// process sleeps and nothing is in flight: a step then finds every thread waiting for the clock or
// for another event, never one that lacks a core. How long a call lasts on that clock is what its
// waits made of it, however the machine's cores were shared.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "manual_clock.h"
#include "test_support/thread_state.h"

namespace vela::testing {

// Tells whether every thread of the process but the calling one sleeps (state S in /proc): none
// runs or waits for a core. The clock asks at every step, thousands of times a second, so each
// thread's stat file stays open and is read again in one call; the list of threads is read anew
// only when the process's count of threads changed or a thread ended.
class OtherThreadsSleep {
 public:
  OtherThreadsSleep() = default;
  ~OtherThreadsSleep() {
    close_all();
    ::close(process_stat);
  }
  OtherThreadsSleep(const OtherThreadsSleep&) = delete;
  OtherThreadsSleep& operator=(const OtherThreadsSleep&) = delete;

  bool operator()() {
    const long count = thread_count();
    if (count < 0) return false;
    if (static_cast<std::size_t>(count) != stats.size() + 1) list_threads();
    for (const int stat : stats) {
      const char state = state_of(stat);
      if (state == '\0') {  // the thread ended: the list is out of date
        list_threads();
        return false;
      }
      if (state != 'S') return false;
    }
    return static_cast<std::size_t>(count) == stats.size() + 1;
  }

 private:
  // The state letter in an open stat file; none when the thread ended.
  char state_of(int stat) {
    const ssize_t size = ::pread(stat, buffer, sizeof buffer, 0);
    return size <= 0 ? '\0' : thread_state(std::string_view(buffer, static_cast<std::size_t>(size)));
  }

  // The process's count of threads: the 20th field of its stat file.
  long thread_count() {
    const ssize_t size = ::pread(process_stat, buffer, sizeof buffer - 1, 0);
    if (size <= 0) return -1;
    buffer[size] = '\0';
    const char* field = std::strrchr(buffer, ')');
    for (int i = 0; field != nullptr && i < 18; ++i) field = std::strchr(field + 1, ' ');
    return field == nullptr ? -1 : std::strtol(field + 1, nullptr, 10);
  }

  void list_threads() {
    close_all();
    const long self = ::syscall(SYS_gettid);
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return;
    while (const dirent* task = ::readdir(tasks)) {
      if (task->d_name[0] == '.' || std::strtol(task->d_name, nullptr, 10) == self) continue;
      const int stat = ::openat(::dirfd(tasks), (std::string(task->d_name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
      if (stat >= 0) stats.push_back(stat);
    }
    ::closedir(tasks);
  }

  void close_all() {
    for (const int stat : stats) ::close(stat);
    stats.clear();
  }

  const int process_stat = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  std::vector<int> stats;  // of every other thread
  char buffer[1024];
};

class QuietProcessClock {
 public:
  // After each step, after_step runs on the driving thread (a device sends what is due).
  // nothing_in_flight tells that no byte is on its way between the threads (a pipe's content is
  // no thread's).
  QuietProcessClock(std::shared_ptr<ManualClock> clock, std::chrono::nanoseconds step,
                    std::function<bool()> nothing_in_flight, std::function<void()> after_step)
      : clock(std::move(clock)),
        step(step),
        nothing_in_flight(std::move(nothing_in_flight)),
        after_step(std::move(after_step)),
        driver([this](std::stop_token stop) { drive(stop); }) {}
  ~QuietProcessClock() {
    driver.request_stop();
    driver.join();
  }
  QuietProcessClock(const QuietProcessClock&) = delete;
  QuietProcessClock& operator=(const QuietProcessClock&) = delete;

 private:
  // How long the driver leaves its core to the others after a look that found one of them busy:
  // no event tells that the last thread fell asleep, and a driver that only yielded would take
  // most of a starved process's share of its core from the threads it waits for.
  static constexpr std::chrono::microseconds kBusyPause{20};

  void drive(const std::stop_token& stop) {
    OtherThreadsSleep other_threads_sleep;
    while (!stop.stop_requested()) {
      // Twice: a thread woken by the first look's wake-up (none should be) shows at the second.
      if (!(nothing_in_flight() && other_threads_sleep() && nothing_in_flight() && other_threads_sleep())) {
        std::this_thread::sleep_for(kBusyPause);
        continue;
      }
      clock->advance(step);
      after_step();
    }
  }

  const std::shared_ptr<ManualClock> clock;
  const std::chrono::nanoseconds step;
  const std::function<bool()> nothing_in_flight;
  const std::function<void()> after_step;
  std::jthread driver;
};

}  // namespace vela::testing
