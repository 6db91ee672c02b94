// The simulated RTOS threads of one simulated device: every firmware thread and interrupt task
// is a fiber of one single-threaded scheduler bound to the simulation thread, and sleeps run in
// the scheduler's clock (the simulated clock when a replay controller drives it).
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "fiber/event.h"
#include "fiber/replay_controller.h"
#include "fiber/scheduler.h"
#include "mock/ChibiOS/ch.h"

namespace mock::threads {

class ThreadSimulationContext;

// The record behind a thread_t handle.
class sim_thread_t : public thread_t {
 public:
  // The fiber id of a record whose body has not started yet: no fiber has it.
  static constexpr std::uint32_t kNoFiber = 0xFFFFFFFF;

  explicit sim_thread_t(int priority);
  ~sim_thread_t() override;
  sim_thread_t(const sim_thread_t&) = delete;
  sim_thread_t& operator=(const sim_thread_t&) = delete;

  // Blocks the running fiber until the event is signalled, or at most d of the scheduler's
  // clock when d > 0. A wait that ends signalled clears the event. True when signalled.
  bool wait_event(std::chrono::microseconds d) const;
  // Wakes one waiter, or lets the next wait return at once. Callable from any thread.
  void signal_event() const;

  int priority;                        // kept, never used for scheduling
  const char* name = nullptr;          // written by the creator after creation
  ThreadSimulationContext* context = nullptr;
  std::uint32_t fiber_id = kNoFiber;   // set by the body when it starts
  marl::Event event{marl::Event::Mode::Auto, false};
};

// Not copyable. Built unbound; bind() once on the simulation thread, then run(). Every other
// operation is called from the fibers of the running simulation unless it says otherwise.
class ThreadSimulationContext {
 public:
  using Function = std::function<void()>;
  static constexpr size_t kFiberStackSize = 1024 * 1024;

  // replay: the clock of the scheduler; null for the system clock.
  explicit ThreadSimulationContext(marl::ReplayController* replay = nullptr);
  // Unbinds the scheduler first when it is still bound to the calling thread.
  ~ThreadSimulationContext();
  ThreadSimulationContext(const ThreadSimulationContext&) = delete;
  ThreadSimulationContext& operator=(const ThreadSimulationContext&) = delete;

  // The context bound to the calling thread, else the thread's unbound default context.
  static ThreadSimulationContext& instance();
  static ThreadSimulationContext& preInitinstance();

  // Binds this context and its scheduler to the calling thread. Throws when the thread
  // already has a context.
  void bind();
  // Runs main() then done() as the first task, until main has returned, every fiber blocks
  // without a time-out, or the replay controller ends the run; then drops what is queued and
  // unbinds the scheduler, releasing every fiber without resuming it. An exception out of main
  // or done becomes the simulation error and done is not called again; when the run ends with
  // main still blocked and no error, done() runs on the calling thread. Throws when the calling
  // thread has no bound context.
  void run(const Function& main, const Function& done);

  // A new record whose body calls fn(arg) once the creating fiber blocks.
  thread_t* createThread(int priority, void* arg, std::function<void(void*)> fn);
  // Removes and destroys the record; one not in the list is ignored.
  void destroyThread(const thread_t* thread);

  // Queues fn; an exception out of it becomes the simulation error.
  void schedule_task(Function fn);
  // Queues an interrupt task on the context bound to the calling thread; it is an endless loop
  // that blocks through scheduleNextInterruptIn or an event. Its exceptions become the
  // simulation error too, rather than escaping a fiber.
  static void registerInterruptTask(Function fn);

  // Suspends the running fiber until the clock reaches now + d (at least until every ready
  // fiber and queued task has run, for d <= 0), then calls the task-switch callback.
  // Throws when no scheduler is bound to the calling thread.
  void blockThreadFor(std::chrono::microseconds d);
  // blockThreadFor(0).
  void yield();
  // Records d as the interrupt interval, then blockThreadFor(d).
  void scheduleNextInterruptIn(std::chrono::microseconds d);
  std::chrono::microseconds latestInterruptDuration() const { return latest_interrupt_duration; }
  marl::TimePoint timeNow() const { return scheduler->time_now(); }

  // The registry walk; its cursor belongs to the context.
  thread_t* firstThread();
  thread_t* nextThread();

  // The running fiber's id, 0 on no fiber.
  std::uint32_t get_current_thread_id() const;
  // The record whose body runs on the current fiber; null for interrupt and injected tasks.
  thread_t* get_current_thread() const;

  bool has_sim_error() const { return static_cast<bool>(sim_error); }
  std::exception_ptr& get_sim_error() { return sim_error; }
  void clear_sim_error() { sim_error = nullptr; }

  // Called after every resumption of blockThreadFor. Set it from the simulation thread or
  // while the simulation holds (paused).
  void set_task_switch_callback(Function callback) { task_switch_callback = std::move(callback); }

  size_t numRunningThreads() const { return threads.size(); }
  // One view per record over its name, "<unnamed>" for a record without one.
  std::vector<std::string_view> getThreadNames() const;
  // "<count> threads running", then one name per line, on the standard output.
  void print_thread_state() const;

 private:
  void store_current_error() noexcept;

  static thread_local ThreadSimulationContext* _instance_ptr;

  std::unique_ptr<marl::Scheduler> scheduler;
  std::vector<std::unique_ptr<sim_thread_t>> threads;
  std::chrono::microseconds latest_interrupt_duration{0};
  std::exception_ptr sim_error;
  Function task_switch_callback;
  std::uint64_t registry_cursor = 0;
};

}  // namespace mock::threads
