// Test helper: runs firmware code as the main function of a thread context on a fresh
// simulation thread, with a replay clock that moves to each wake-up time up to a limit.
// Used by the tests of the simulated RTOS and of the firmware's thread bases.
#pragma once

#include <chrono>
#include <exception>
#include <functional>

#include "fiber/replay_controller.h"
#include "mock/thread_sim.h"
#include "test_support/finished.h"

namespace mock_test {

using namespace std::chrono_literals;

// Simulated time since zero, in microseconds, of the calling simulation thread.
inline std::chrono::microseconds simNow() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
      mock::threads::ThreadSimulationContext::instance().timeNow().time_since_epoch());
}

class SimulatedThreadRunner : public marl::ReplayController {
 public:
  marl::TimePoint time_now() const override { return now_; }

  // Ends the run instead of stepping past the limit.
  bool replay_step(marl::TimePoint next) override {
    if (next > limit_) return false;
    if (now_ < next) now_ = next;
    ++steps;
    return true;
  }

  // Runs main on a new thread until the run ends or the next wake-up lies after `limit`;
  // `done` as the context's end callback. Returns once that thread has finished. The context
  // still exists while `inspect` runs on that thread after the run.
  void run(const std::function<void()>& main, std::chrono::microseconds limit = 1s,
           const std::function<void()>& done = [] {},
           const std::function<void(mock::threads::ThreadSimulationContext&)>& inspect =
               [](mock::threads::ThreadSimulationContext&) {}) {
    limit_ = marl::TimePoint{} + limit;
    vela::testing::on_new_thread(
        [&] {
          mock::threads::ThreadSimulationContext context(this);
          context.bind();
          context.run(main, done);
          if (context.has_sim_error()) error = context.get_sim_error();
          inspect(context);
        },
        "the simulated threads' run");
  }

  // Simulated time when the run ended.
  std::chrono::microseconds end_time() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(now_.time_since_epoch());
  }

  std::exception_ptr error;
  long steps = 0;

 private:
  marl::TimePoint now_{};
  marl::TimePoint limit_{};
};

}  // namespace mock_test
