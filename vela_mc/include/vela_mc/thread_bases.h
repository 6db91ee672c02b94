// The loop disciplines of the firmware's threads: PeriodicThread runs its body at a fixed
// delay, EventDrivenThread each time it is signalled, HybridThread when signalled or when its
// period expires. LoopingThread owns the RTOS thread and the start and stop protocol.
//
// Waking a hybrid or event-driven thread: signal its `thread` with chEvtSignalI inside the
// critical section (utils::sys_lock_scope_t).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "mock/ChibiOS/ch.h"

class LoopingThread {
 public:
  LoopingThread(const LoopingThread&) = delete;
  LoopingThread& operator=(const LoopingThread&) = delete;

  // Does nothing while running; else creates the RTOS thread, named after this object.
  virtual void start(int priority);
  // Clears `running`; with wait, sleeps 1 ms at a time until the loop has released its thread.
  virtual void stop(bool wait);
  virtual void run_loop() = 0;
  // The body of the concrete thread.
  virtual void run_inside_loop() = 0;

  // The RTOS entry: run_loop() of the LoopingThread passed as argument.
  static void run(void* self);

  const char* name;
  void* working_area;
  std::size_t working_area_size;
  thread_t* thread = nullptr;  // the RTOS thread while it exists
  bool running = false;

 protected:
  // The simulated RTOS ignores the working area; firmware objects pass null and 8.
  explicit LoopingThread(const char* name, void* working_area = nullptr,
                         std::size_t working_area_size = 8);
  // Thread objects are firmware globals, never destroyed through a base pointer.
  ~LoopingThread() = default;

  // Sleeps 1 ms at a time until the loop has cleared `thread`.
  void wait_until_released();
  // chThdRelease(thread), thread = null: the last step of every loop.
  void release_thread();
};

class PeriodicThread : public LoopingThread {
 public:
  void run_loop() override;

  // Delay after each run; the time the body took is not subtracted. A period of zero or less
  // waits one tick (100 us), so the loop cannot hold simulated time on one instant.
  std::chrono::microseconds period;

 protected:
  PeriodicThread(const char* name, std::chrono::microseconds period);
  ~PeriodicThread() = default;
};

class HybridThread : public LoopingThread {
 public:
  // wait_next = true, then LoopingThread::start.
  void start(int priority) override;
  // Signals the thread under the system lock, then clears wait_next and running.
  void stop(bool wait) override;
  void run_loop() override;

  // The longest wait between runs, in ticks; TIME_INFINITE waits only for signals, 0 does not
  // wait at all (the body blocks by itself).
  std::uint32_t period_ticks;
  // Cleared: the next pass runs the body without waiting.
  bool wait_next = false;

 protected:
  HybridThread(const char* name, std::uint32_t period_ticks);
  ~HybridThread() = default;

 private:
  // The period in whole milliseconds as microseconds; a period below 1 ms waits its exact
  // length rather than truncating to an untimed wait.
  std::chrono::microseconds wait_time() const;
};

class EventDrivenThread : public LoopingThread {
 public:
  // Clears running; with wait, also wakes the thread and waits until it has released itself.
  void stop(bool wait) override;
  void run_loop() override;

 protected:
  explicit EventDrivenThread(const char* name) : LoopingThread(name) {}
  ~EventDrivenThread() = default;
};
