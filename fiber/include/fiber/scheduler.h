// The fiber scheduler: runs tasks on fibers of the threads bound to it (or of its own pool
// threads), switching only where a fiber waits, on a clock that a replay controller may drive.
// Design note: fiber/README.md.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "fiber/allocator.h"
#include "fiber/containers.h"
#include "fiber/replay_controller.h"
#include "fiber/spin_lock.h"
#include "fiber/task.h"
#include "fiber/thread.h"

namespace marl {

class NativeFiber;
class FiberCondition;

// A caller's lock for the predicate waits: may be released and taken again while it lives.
using lock = std::unique_lock<std::mutex>;

class Scheduler {
 public:
  static constexpr size_t kDefaultFiberStackSize = 1024 * 1024;
  static constexpr int kMaxWorkerThreads = 256;

  struct Config {
    struct WorkerThread {
      int count = 0;                        // pool workers; 0 = bound threads only
      std::function<void(int)> initializer;  // run on each pool thread with its worker id
      // CPU set of each pool worker; a pool without one may run anywhere.
      std::shared_ptr<Thread::Affinity::Policy> affinityPolicy;
    };
    WorkerThread workerThread;
    Allocator* allocator = Allocator::Default;  // source of all scheduler memory
    size_t fiberStackSize = kDefaultFiberStackSize;
    ReplayController* replayController = nullptr;  // null: the system clock

    // A pool of one worker per online logical processor.
    static Config allCores();
  };

  class Fiber;
  class Worker;

  // Starts the pool workers, if any. Throws app_utils::Exception for a worker count above
  // kMaxWorkerThreads or a fiber stack size of 4 GiB or more.
  explicit Scheduler(const Config& config);
  // Blocks until every bound thread has unbound, then stops the pool workers.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The scheduler bound to the calling thread, or null.
  static Scheduler* get();

  // Makes the calling thread fiber 0 of a new bound worker of this scheduler. Throws when the
  // thread already has a worker.
  void bind();
  // Runs the calling thread's worker until nothing is pending or blocked, then destroys it
  // and its fibers without resuming them. Call on the thread's own fiber.
  void unbind();

  const Config& config() const { return config_; }

  // Queues a task: on a pool worker when there is a pool (unless KeepLocal), else on the
  // calling thread's bound worker. Throws when neither exists.
  void enqueue(Task&& task);

  // The replay controller's time when one is configured, else the system clock.
  TimePoint time_now() const {
    return config_.replayController != nullptr ? config_.replayController->time_now()
                                               : std::chrono::system_clock::now();
  }

  // On a bound thread: the earliest wake time of its fibers waiting with a time-out, or null
  // when a task is queued, a fiber is ready or nobody waits with a time-out. The pointer is
  // valid until the timed waiters change.
  const TimePoint* next_timeout() const;

  // On a bound thread: drops its queued tasks unrun and zeroes its pending and blocked
  // counts, so that a following unbind() resumes no fiber. Ready and timed fibers stay put.
  void clear_tasks();

 private:
  friend class Worker;

  Worker* boundWorker(const char* operation) const;
  bool stealWork(Worker* thief, uint64_t& seed, Task& stolen);
  void markSpinning(int workerId);

  // The default TLS model: executables get direct access by linker relaxation anyway, and an
  // initial-exec access would make the Python module demand static TLS for all of its
  // thread-local data, the simulated firmware's included, which dlopen cannot give it.
  static thread_local Scheduler* bound_;
  static thread_local Worker* currentWorker_;

  Config config_;

  // Pool mode only: workers announce themselves here while they spin, so that enqueue hands
  // them work first.
  std::array<std::atomic<int>, 8> spinningWorkers_;
  std::atomic<unsigned> spinCursor_{0x8000000};
  std::atomic<unsigned> enqueueCursor_{0};
  std::array<Allocator::unique_ptr<Worker>, kMaxWorkerThreads> workerThreads_;

  struct BoundWorkers {
    std::mutex mutex;
    std::condition_variable allUnbound;
    using Entry = std::pair<const std::thread::id, Allocator::unique_ptr<Worker>>;
    std::unordered_map<std::thread::id, Allocator::unique_ptr<Worker>,
                       std::hash<std::thread::id>, std::equal_to<std::thread::id>,
                       ContainerAllocator<Entry>>
        byThread;
    explicit BoundWorkers(Allocator* allocator);
  } boundWorkers_;
};

// A user-space execution context with its own stack. Fiber 0 of a worker stands for the
// thread's own context; worker fibers are numbered 1, 2, ... in creation order and live until
// their worker is destroyed.
class Scheduler::Fiber {
 public:
  enum class State : uint8_t {
    Idle = 0,     // parked, reusable
    Yielded = 1,  // blocked without a time-out
    Waiting = 2,  // blocked with a time-out
    Queued = 3,   // ready to resume
    Running = 4,  // executing (also the state of a fresh fiber)
  };

  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // The fiber running on the calling thread's worker, or null on a thread without one.
  static Fiber* current();

  // Makes this fiber ready to resume; nothing happens when it is queued or running already.
  // Callable from any thread.
  void notify();

  // Blocks this fiber (which must be the running one) until `predicate` holds; `held` (a
  // std::unique_lock) is released while the fiber is suspended.
  template <typename Lock, typename Predicate>
  void wait(Lock& held, Predicate&& predicate);

  // "Idle", "Yielded", "Waiting", "Queued", "Running", or "<unknown>".
  static const char* stateName(State state);

  const uint32_t id;
  Worker* const worker;

 private:
  friend class Allocator;
  friend class Worker;
  friend class FiberCondition;

  Fiber(uint32_t id, Worker* worker, Allocator::unique_ptr<NativeFiber> native);

  Allocator::unique_ptr<NativeFiber> native_;
  State state_ = State::Running;
  // Links of the ready queue or the parked list (a fiber is in at most one of them).
  Fiber* prev_ = nullptr;
  Fiber* next_ = nullptr;
  // While in the timed waiters: wake time and place in their heap.
  TimePoint wakeTime_{};
  uint32_t timedIndex_ = 0;
  // The task this fiber is running: held here rather than on the fiber's stack, so that a
  // fiber released without being resumed still releases what its task captured.
  Task task_;
  // The condition whose waiter list holds this fiber; guarded by that condition's lock.
  FiberCondition* waitingOn_ = nullptr;
};

class Scheduler::Worker {
 public:
  enum class Kind : uint8_t { Pool = 0, Bound = 1 };
  static constexpr uint32_t kBoundId = 0xFFFFFFFF;

  Worker(Scheduler* scheduler, Kind kind, uint32_t id);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Used by bind/unbind and the scheduler's constructor and destructor only.
  void start();
  void stop();

  // Suspends the running fiber until it is made ready or, with a time-out, until the clock
  // reaches it. True when no time-out was given or the clock is still before it.
  bool wait(const TimePoint* timeout);

  // Returns true as soon as `predicate` holds; else suspends as above with `held` (a
  // std::unique_lock) released, and taken again before each test. False when, after a
  // resumption, the clock has reached the time-out; the time-out is tested before the
  // predicate. `held` is released only once the worker lock is held, so a makeReady that
  // follows the predicate test finds this fiber blocked: no wake-up is lost.
  template <typename Lock, typename Predicate>
  bool wait(Lock& held, const TimePoint* timeout, Predicate&& predicate) {
    while (!predicate()) {
      mutex_.lock();
      held.unlock();
      suspendLocked(timeout);
      held.lock();
      if (timeout != nullptr && !(scheduler_->time_now() < *timeout)) return false;
    }
    return true;
  }

  const uint32_t id;

 private:
  friend class Scheduler;
  friend class Fiber;

  // Intrusive doubly linked list of fibers through their prev_/next_ links.
  class FiberList {
   public:
    bool empty() const { return head_ == nullptr; }
    void push_back(Fiber* fiber);
    void push_front(Fiber* fiber);
    Fiber* pop_front();
    void remove(Fiber* fiber);
    void clear() { head_ = tail_ = nullptr; }

   private:
    Fiber* head_ = nullptr;
    Fiber* tail_ = nullptr;
  };

  // Fibers blocked with a time-out: a binary heap ordered by wake time, then fiber id.
  class TimedWaiters {
   public:
    explicit TimedWaiters(Allocator* allocator) : heap_(allocator) {}
    bool empty() const { return heap_.empty(); }
    const TimePoint& earliest() const { return heap_[0]->wakeTime_; }
    void add(Fiber* fiber, TimePoint wakeTime);
    void remove(Fiber* fiber);
    Fiber* pop_front();

   private:
    static bool before(const Fiber* a, const Fiber* b);
    void place(Fiber* fiber, uint32_t index);
    void siftUp(uint32_t index);
    void siftDown(uint32_t index);
    containers::vector<Fiber*, 16> heap_;
  };

  enum class Progress { WorkAvailable, RunEnded };

  // Worker lock held on entry, released on return (also when it throws).
  void suspendLocked(const TimePoint* timeout);
  void suspendRunning(const TimePoint* timeout);
  Progress awaitWork();
  void runLoop();
  void drainReady();
  void wakeDueFibers();
  void makeReady(Fiber* fiber);
  void queueReady(Fiber* fiber);
  void resumeFiber(Fiber* fiber);
  void endRun();
  void switchToThreadFiber();
  Fiber* createWorkerFiber();
  void fiberMain();
  static void fiberEntry(void* worker);
  void runPoolThread();
  void waitForPoolWork();
  void spinForWork();
  void pushTaskAndUnlock(Task&& task);
  void clearTasks();
  void releaseFibers();

  int64_t pending() const { return pendingCount_.load(std::memory_order_relaxed); }
  // Every change of the pending count happens under the worker lock, so no read-modify-write
  // instruction is needed; pool workers read it without the lock while they spin.
  void addPending(int64_t delta) {
    pendingCount_.store(pending() + delta, std::memory_order_relaxed);
  }

  Scheduler* const scheduler_;
  const Kind kind_;
  ReplayController* const replay_;
  Allocator::unique_ptr<Fiber> threadFiber_;
  Fiber* runningFiber_ = nullptr;
  Thread thread_;  // pool workers only
  std::atomic<int64_t> pendingCount_{0};
  int64_t blockedCount_ = 0;
  containers::ring_queue<Task> tasks_;
  FiberList readyFibers_;
  TimedWaiters timedWaiters_;
  bool notifyOnAdd_ = false;  // set while the worker may sleep on its condition
  std::condition_variable_any condition_;
  SpinLock mutex_;  // taken twice per switch, held for a few instructions
  FiberList parkedFibers_;
  containers::vector<Allocator::unique_ptr<Fiber>, 16> ownedFibers_;
  uint64_t stealSeed_;
  bool stopping_ = false;
};

inline void Scheduler::Fiber::notify() { worker->makeReady(this); }

inline Scheduler::Fiber* Scheduler::Fiber::current() {
  Worker* worker = currentWorker_;
  return worker != nullptr ? worker->runningFiber_ : nullptr;
}

template <typename Lock, typename Predicate>
void Scheduler::Fiber::wait(Lock& held, Predicate&& predicate) {
  worker->wait(held, nullptr, std::forward<Predicate>(predicate));
}

}  // namespace marl
