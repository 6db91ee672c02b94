// Test helpers: a replay controller that records its steps, and a fixture that binds a
// single-threaded scheduler driven by it to the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <vector>

#include "fiber/scheduler.h"

namespace marl::testing {

inline TimePoint at(std::chrono::microseconds sinceZero) { return TimePoint{} + sinceZero; }

// Moves its clock to each time asked for and goes on, unless `onStep` answers otherwise.
// Stops any run after kMaxSteps so that a fault cannot spin a test forever.
class RecordingReplay : public ReplayController {
 public:
  static constexpr size_t kMaxSteps = 100000;

  TimePoint time_now() const override { return now; }

  bool replay_step(TimePoint next) override {
    steps.push_back(next);
    if (onStep) return onStep(next);
    now = next;
    return steps.size() < kMaxSteps;
  }

  TimePoint now{};
  std::vector<TimePoint> steps;
  std::function<bool(TimePoint)> onStep;
};

class BoundSchedulerTest : public ::testing::Test {
 protected:
  static Scheduler::Config replayConfig(ReplayController* replay, Allocator* allocator) {
    Scheduler::Config config;
    config.replayController = replay;
    config.allocator = allocator;
    return config;
  }

  explicit BoundSchedulerTest(Allocator* allocator = Allocator::Default)
      : scheduler(replayConfig(&replay, allocator)) {
    scheduler.bind();
  }

  ~BoundSchedulerTest() override {
    if (Scheduler::get() == &scheduler) {
      scheduler.clear_tasks();
      scheduler.unbind();
    }
  }

  // Queues the tasks and suspends the thread's own fiber until the worker hands control
  // back (nothing left to wake, or the replay controller ended the run).
  void run(std::initializer_list<std::function<void()>> tasks) {
    for (const auto& task : tasks) scheduler.enqueue(Task(task));
    EXPECT_TRUE(Scheduler::Fiber::current()->worker->wait(nullptr));
  }

  // Ends the run and releases the worker with whatever is still blocked.
  void teardown() {
    scheduler.clear_tasks();
    scheduler.unbind();
  }

  static void sleepUntil(TimePoint wake) { Scheduler::Fiber::current()->worker->wait(&wake); }

  RecordingReplay replay;
  Scheduler scheduler;
};

}  // namespace marl::testing
