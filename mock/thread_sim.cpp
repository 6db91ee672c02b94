// The thread context of a simulation thread: binding, the run of the device's main function,
// thread records, tasks with their error capture, and blocking in the scheduler's clock.
#include "mock/thread_sim.h"

#include <algorithm>
#include <iostream>

#include "app_utils/exception.h"
#include "time_arithmetic.h"

namespace mock::threads {
namespace {

// Runs simulated device threads as fibers of one marl scheduler that uses only the thread bound to
// it. A context is built, then bind() ties it to the calling thread, then run() queues the main
// function and parks the thread's own fiber so that queued tasks get their turn. Created threads
// go through schedule_task(), which turns an exception into sim_error, and run() reads that
// afterwards. Fibers give way to each other when they block, through blockThreadFor() or an event.
marl::Scheduler::Config contextConfig(marl::ReplayController* replay) {
  marl::Scheduler::Config config;
  // With no worker threads, tasks run on the bound thread alone, one fiber at a time, which is why
  // the thread list and the walk cursor need no lock here.
  config.workerThread.count = 0;
  config.allocator = marl::Allocator::Default;
  config.fiberStackSize = ThreadSimulationContext::kFiberStackSize;
  config.replayController = replay;
  return config;
}

// Drops the queued tasks and unbinds, however the scope is left.
class UnbindOnExit {
 public:
  explicit UnbindOnExit(marl::Scheduler& scheduler) : scheduler_(scheduler) {}
  ~UnbindOnExit() {
    scheduler_.clear_tasks();
    scheduler_.unbind();
  }
  UnbindOnExit(const UnbindOnExit&) = delete;
  UnbindOnExit& operator=(const UnbindOnExit&) = delete;

 private:
  marl::Scheduler& scheduler_;
};

}  // namespace

thread_local ThreadSimulationContext* ThreadSimulationContext::_instance_ptr = nullptr;

// ---- Thread records ---------------------------------------------------------------------

sim_thread_t::sim_thread_t(int priority) : priority(priority) {}

sim_thread_t::~sim_thread_t() = default;

// Returns false only when a timed wait runs out. A zero or negative d means no time-out, and so
// does a thread without a scheduler, which has no simulated clock to measure against. With the
// clock at 1 s, a d of 9,223,372,036,854,775 us leaves just 807 ns of the 64-bit range, so it
// waits untimed and returns true.
bool sim_thread_t::wait_event(std::chrono::microseconds d) const {
  const marl::Scheduler* bound = marl::Scheduler::get();
  // A time-out beyond the end of the clock's range is no time-out at all.
  if (d.count() > 0 && bound != nullptr && !deadlineSaturates(bound->time_now(), d)) {
    return event.wait_for(d);
  }
  event.wait();
  return true;
}

void sim_thread_t::signal_event() const { event.signal(); }

// ---- Context ----------------------------------------------------------------------------

ThreadSimulationContext::ThreadSimulationContext(marl::ReplayController* replay)
    : scheduler(std::make_unique<marl::Scheduler>(contextConfig(replay))) {}

ThreadSimulationContext::~ThreadSimulationContext() {
  // The scheduler's destructor waits for every bound thread to unbind: a context destroyed on
  // its own thread before its run must unbind itself or wait forever.
  if (marl::Scheduler::get() == scheduler.get()) {
    scheduler->clear_tasks();
    scheduler->unbind();
  }
  // A pointer left to a destroyed context would hand it out from instance().
  if (_instance_ptr == this) _instance_ptr = nullptr;
  task_switch_callback = nullptr;
  sim_error = nullptr;
  // The records go while the scheduler still exists, since members are destroyed only after this
  // body.
  threads.clear();
}

ThreadSimulationContext& ThreadSimulationContext::instance() {
  return _instance_ptr != nullptr ? *_instance_ptr : preInitinstance();
}

// Gives a thread that has bound no context one of its own, built on first use. It is never bound
// and _instance_ptr stays null, so a later bind() still succeeds and instance() then switches to
// the bound context.
ThreadSimulationContext& ThreadSimulationContext::preInitinstance() {
  thread_local std::unique_ptr<ThreadSimulationContext> fallback;
  if (!fallback) fallback = std::make_unique<ThreadSimulationContext>();
  return *fallback;
}

// Works once per thread for as long as the context lives: run() unbinds the scheduler but leaves
// _instance_ptr set, so instance() still finds this context after the run.
void ThreadSimulationContext::bind() {
  if (_instance_ptr != nullptr) {
    THROW_APP_EXCEPTION("ThreadSimulationContext already bound to this thread");
  }
  _instance_ptr = this;
  scheduler->bind();
}

void ThreadSimulationContext::run(const Function& main, const Function& done) {
  if (_instance_ptr == nullptr) THROW_APP_EXCEPTION();
  bool finished = false;
  scheduler->enqueue(marl::Task([this, &main, &done, &finished] {
    try {
      main();
      done();
      finished = true;
    } catch (...) {
      store_current_error();
    }
  }));
  // Declared after finished, so it is destroyed first: a queued task holding references to this
  // frame is dropped before they dangle.
  UnbindOnExit unbind(*scheduler);
  marl::Scheduler::Fiber::current()->worker->wait(nullptr);
  // Covers a run that ended while main was still blocked. If main returned, done has already been
  // called in the task; if anything threw, sim_error is set and done is skipped.
  if (!sim_error && !finished) done();
}

void ThreadSimulationContext::store_current_error() noexcept {
  sim_error = std::current_exception();
}

// ---- Threads ----------------------------------------------------------------------------

thread_t* ThreadSimulationContext::createThread(int priority, void* arg,
                                                std::function<void(void*)> fn) {
  auto record = std::make_unique<sim_thread_t>(priority);
  // The list owns the record through a pointer, so this address survives growth of the vector.
  sim_thread_t* const created = record.get();
  created->context = this;
  threads.push_back(std::move(record));
  schedule_task([this, created, arg, fn = std::move(fn)] {
    // The record may already be gone when its creator released it before the body started.
    const bool listed = std::any_of(threads.begin(), threads.end(),
                                    [created](const auto& each) { return each.get() == created; });
    if (listed) created->fiber_id = get_current_thread_id();
    // The body runs even when its record is gone; it then just has no entry to be found by.
    fn(arg);
  });
  return created;
}

// Frees the record only; the fiber runs on. An unknown or already removed thread is ignored.
void ThreadSimulationContext::destroyThread(const thread_t* thread) {
  const auto found = std::find_if(threads.begin(), threads.end(),
                                  [thread](const auto& each) { return each.get() == thread; });
  if (found != threads.end()) threads.erase(found);
}

thread_t* ThreadSimulationContext::firstThread() {
  registry_cursor = 0;
  return threads.empty() ? nullptr : threads.front().get();
}

// Relies on firstThread() having reset the shared cursor, so only one walk can be under way. With
// three threads, the third call moves it to 3 and returns null.
thread_t* ThreadSimulationContext::nextThread() {
  ++registry_cursor;
  return registry_cursor < threads.size() ? threads[registry_cursor].get() : nullptr;
}

std::uint32_t ThreadSimulationContext::get_current_thread_id() const {
  const marl::Scheduler::Fiber* fiber = marl::Scheduler::Fiber::current();
  return fiber != nullptr ? fiber->id : 0;
}

thread_t* ThreadSimulationContext::get_current_thread() const {
  const std::uint32_t id = get_current_thread_id();
  for (const auto& record : threads) {
    if (record->fiber_id == id) return record.get();
  }
  return nullptr;
}

// ---- Tasks ------------------------------------------------------------------------------

void ThreadSimulationContext::schedule_task(Function fn) {
  scheduler->enqueue(marl::Task([this, fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      // A later error replaces an earlier one that is still stored.
      store_current_error();
    }
  }));
}

void ThreadSimulationContext::registerInterruptTask(Function fn) {
  marl::Scheduler* bound = marl::Scheduler::get();
  if (bound == nullptr) THROW_APP_EXCEPTION("no simulation scheduler is bound to this thread");
  // An exception must not leave a fiber's task: it would end the process.
  bound->enqueue(marl::Task([fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      instance().store_current_error();
    }
  }));
}

// ---- Blocking -----------------------------------------------------------------------------

void ThreadSimulationContext::blockThreadFor(std::chrono::microseconds d) {
  marl::Scheduler* bound = marl::Scheduler::get();
  if (bound == nullptr) THROW_APP_EXCEPTION("no simulation scheduler is bound to this thread");
  // The deadline is in simulated time. For a d of zero it equals now, which is how yield() gives
  // other fibers a turn.
  const marl::TimePoint deadline = deadlineAfter(bound->time_now(), d);
  marl::Scheduler::Fiber::current()->worker->wait(&deadline);
  // Called on the fiber that has just resumed, after its wait.
  if (task_switch_callback) task_switch_callback();
}

void ThreadSimulationContext::yield() { blockThreadFor(std::chrono::microseconds{0}); }

void ThreadSimulationContext::scheduleNextInterruptIn(std::chrono::microseconds d) {
  // Stored before blocking, so fibers running during the wait already see the new value.
  latest_interrupt_duration = d;
  blockThreadFor(d);
}

// ---- Text ---------------------------------------------------------------------------------

std::vector<std::string_view> ThreadSimulationContext::getThreadNames() const {
  std::vector<std::string_view> names;
  names.reserve(threads.size());
  for (const auto& record : threads) {
    names.emplace_back(record->name != nullptr ? record->name : "<unnamed>");
  }
  return names;
}

void ThreadSimulationContext::print_thread_state() const {
  std::cout << threads.size() << " threads running\n" << std::flush;
  for (std::string_view name : getThreadNames()) std::cout << name << '\n' << std::flush;
}

}  // namespace mock::threads
