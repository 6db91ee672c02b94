// Moves a manual clock in steps, on a thread of its own, only while every other thread of the
// process sleeps and nothing is in flight: a step then finds every thread waiting for the clock or
// for another event, never one that lacks a core. How long a call lasts on that clock is what its
// waits made of it, however the machine's cores were shared.
#pragma once

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "manual_clock.h"

namespace vela::testing {

// Whether every thread of the process but the calling one sleeps (state S in /proc): none runs
// or waits for a core.
inline bool other_threads_sleep() {
  const long self = ::syscall(SYS_gettid);
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  bool asleep = true;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.' || std::stol(task->d_name) == self) continue;
    std::ifstream stat(std::string("/proc/self/task/") + task->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // the thread ended
    const std::size_t name_end = line.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= line.size() || line[name_end + 2] != 'S') {
      asleep = false;
      break;
    }
  }
  ::closedir(tasks);
  return asleep;
}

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
  void drive(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      // Twice: a thread woken by the first look's wake-up (none should be) shows at the second.
      if (!(nothing_in_flight() && other_threads_sleep() && nothing_in_flight() && other_threads_sleep())) {
        std::this_thread::yield();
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
