// Test helpers: small simulations on the simulation controller whose firmware is one loop, and
// which record what their hooks saw.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "mock/ChibiOS/ch.h"
#include "mock/simulation_controller.h"
#include "test_support/reboot_filter.h"

namespace mock_test {

using namespace std::chrono_literals;
using std::chrono::microseconds;

// Firmware: sleeps `period` in a loop, counting its wake-ups; the hooks record the step times.
// Everything recorded is written on the simulation thread and read while it is paused or
// stopped.
class TickingSimulation : public vela::SimulationController {
 public:
  // stand_still_bound: how long sleepers on its clock wait while its time does not advance,
  // counted on real_time.
  explicit TickingSimulation(microseconds period = 100us, std::string_view name = "sim",
                             std::chrono::nanoseconds stand_still_bound = vela::sim_clock::kRealTimeBound,
                             const vela::real_time_source& real_time = vela::real_time_source::steady())
      : TickingSimulation([this] { tick_forever(); }, period, name, stand_still_bound, real_time) {}

  ~TickingSimulation() override { stop_quietly(); }

  // Stops it without raising a stored simulation error; every most derived destructor calls
  // it before its own members go.
  void stop_quietly() {
    try {
      stop();
    } catch (...) {
    }
  }

  void take_sample(microseconds now) override { samples.push_back(now); }
  void update_world(microseconds now, microseconds dt) override {
    updates.emplace_back(now, dt);
    if (on_update) on_update(now + dt);
  }
  void sim_thread_local_init_hook() override {
    ++init_hooks;
    init_threads.push_back(std::this_thread::get_id());
  }
  void sim_thread_local_deinit_hook() override { ++deinit_hooks; }

  microseconds period;
  std::atomic<long> ticks{0};
  std::vector<microseconds> samples;
  std::vector<std::pair<microseconds, microseconds>> updates;
  // Called on the simulation thread after each world update, with the new time.
  std::function<void(microseconds)> on_update;
  int init_hooks = 0;
  int deinit_hooks = 0;
  std::vector<std::thread::id> init_threads;

 protected:
  TickingSimulation(std::function<void()> main, microseconds period, std::string_view name,
                    std::chrono::nanoseconds stand_still_bound = vela::sim_clock::kRealTimeBound,
                    const vela::real_time_source& real_time = vela::real_time_source::steady())
      : vela::SimulationController(std::move(main), name, stand_still_bound, real_time), period(period) {}

  void tick_forever() {
    for (;;) {
      chThdSleepMicroseconds(period.count());
      ++ticks;
    }
  }
};

// A device simulation that absorbs simulated resets, as the device simulations do.
class RebootingSimulation : public TickingSimulation {
 public:
  // main runs on every (re)start of the firmware.
  explicit RebootingSimulation(std::function<void()> firmware, std::string_view name = "rebooter")
      : TickingSimulation(std::move(firmware), 100us, name) {}
  ~RebootingSimulation() override { stop_quietly(); }

  bool filter_out_error(const std::exception_ptr& error) override {
    if (!vela_test::is_reboot(error)) return false;
    ++reboots;
    return true;
  }

  std::atomic<int> reboots{0};
};

}  // namespace mock_test
