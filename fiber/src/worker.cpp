// The worker: runs tasks and ready fibers, suspends and resumes fibers, asks the replay
// controller for the next step, and tears its fibers down. See fiber/README.md.
//
// The worker lock belongs to the thread, not to a fiber: it is held across every switch, and
// the fiber that arrives goes on as its holder.
#include <chrono>
#include <thread>

#include "fiber/fiber_condition.h"
#include "fiber/scheduler.h"
#include "native_fiber.h"
#include "worker_queues.h"

namespace marl {

using State = Scheduler::Fiber::State;

Worker::Worker(Scheduler* scheduler, Kind kind, uint32_t id)
    : id(id),
      scheduler_(scheduler),
      kind_(kind),
      replay_(scheduler->config().replayController),
      tasks_(scheduler->config().allocator),
      timedWaiters_(scheduler->config().allocator),
      ownedFibers_(scheduler->config().allocator),
      stealSeed_(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) | 1) {}

Worker::~Worker() { releaseFibers(); }

void Worker::start() {
  if (kind_ == Kind::Pool) {
    const Scheduler::Config& config = scheduler_->config();
    thread_ = Thread(config.workerThread.affinityPolicy->affinityFor(id, config.allocator),
                     [this] { runPoolThread(); });
    return;
  }
  Scheduler::currentWorker_ = this;
  Allocator* allocator = scheduler_->config().allocator;
  threadFiber_ = allocator->make_unique<Fiber>(0, this, NativeFiber::adoptThread(allocator));
  runningFiber_ = threadFiber_.get();
}

void Worker::stop() {
  if (kind_ == Kind::Pool) {
    mutex_.lock();
    pushTaskAndUnlock(Task([this] { stopping_ = true; }, Task::KeepLocal));
    thread_.join();
    return;
  }
  mutex_.lock();
  stopping_ = true;
  while (pending() > 0 || blockedCount_ > 0) {
    // Fibers blocked without a time-out, with nothing pending, wait for something that only
    // another fiber could do, and none will run: they are released without being resumed.
    if (replay_ != nullptr && pending() == 0 && timedWaiters_.empty()) break;
    if (awaitWork() == Progress::RunEnded) break;
    drainReady();
  }
  mutex_.unlock();
  Scheduler::currentWorker_ = nullptr;
}

// ---- Waiting ------------------------------------------------------------------------------

bool Worker::wait(const TimePoint* timeout) {
  mutex_.lock();
  suspendLocked(timeout);
  return timeout == nullptr || scheduler_->time_now() < *timeout;
}

void Worker::suspendLocked(const TimePoint* timeout) {
  try {
    suspendRunning(timeout);
  } catch (...) {
    mutex_.unlock();
    throw;
  }
  mutex_.unlock();
}

void Worker::suspendRunning(const TimePoint* timeout) {
  Fiber* const suspended = runningFiber_;
  if (timeout != nullptr) {
    suspended->state_ = State::Waiting;
    timedWaiters_.add(suspended, *timeout);
  } else {
    suspended->state_ = State::Yielded;
  }
  if (awaitWork() == Progress::RunEnded) {
    // This is the thread fiber taking over at the end of a run, or a fiber that switched to it
    // then and has been resumed since.
    suspended->state_ = State::Running;
    return;
  }
  Fiber* next = nullptr;
  if (!readyFibers_.empty()) {
    addPending(-1);
    next = readyFibers_.pop_front();
  } else if (!parkedFibers_.empty()) {
    next = parkedFibers_.pop_front();
  } else {
    try {
      next = createWorkerFiber();
    } catch (...) {
      if (suspended->state_ == State::Waiting) timedWaiters_.remove(suspended);
      suspended->state_ = State::Running;
      throw;
    }
  }
  ++blockedCount_;
  resumeFiber(next);
  --blockedCount_;
  suspended->state_ = State::Running;
}

Worker::Progress Worker::awaitWork() {
  if (pending() > 0) return Progress::WorkAvailable;
  if (kind_ == Kind::Pool) {
    scheduler_->markSpinning(static_cast<int>(id));
    mutex_.unlock();
    spinForWork();
    mutex_.lock();
  }
  if (replay_ != nullptr) {
    if (!timedWaiters_.empty()) {
      const TimePoint next = timedWaiters_.earliest();
      mutex_.unlock();
      const bool goOn = replay_->replay_step(next);
      mutex_.lock();
      if (!goOn) {
        endRun();
        return Progress::RunEnded;
      }
    } else {
      // Every fiber waits for something that only another fiber could do; no clock step
      // can wake them, so control goes back to the thread's own context.
      mutex_.unlock();
      makeReady(threadFiber_.get());
      mutex_.lock();
    }
  } else {
    notifyOnAdd_ = true;
    std::unique_lock<SpinLock> held(mutex_, std::adopt_lock);
    const auto workOrStop = [this] { return pending() > 0 || (stopping_ && blockedCount_ == 0); };
    if (timedWaiters_.empty()) {
      condition_.wait(held, workOrStop);
    } else {
      const TimePoint next = timedWaiters_.earliest();
      condition_.wait_until(held, next, workOrStop);
    }
    held.release();
    notifyOnAdd_ = false;
  }
  if (!timedWaiters_.empty()) wakeDueFibers();
  return Progress::WorkAvailable;
}

void Worker::wakeDueFibers() {
  const TimePoint now = scheduler_->time_now();
  while (!timedWaiters_.empty() && !(now < timedWaiters_.earliest())) {
    queueReady(timedWaiters_.pop_front());
  }
}

// ---- Running ------------------------------------------------------------------------------

void Worker::runLoop() {
  while (!stopping_ || pending() > 0 || blockedCount_ > 0) {
    awaitWork();
    drainReady();
  }
}

// Ready fibers always run before the next task; tasks start one at a time in queue order.
void Worker::drainReady() {
  while (!readyFibers_.empty() || !tasks_.empty()) {
    while (!readyFibers_.empty()) {
      addPending(-1);
      Fiber* const next = readyFibers_.pop_front();
      Fiber* const parked = runningFiber_;
      parked->state_ = State::Idle;
      parkedFibers_.push_front(parked);
      resumeFiber(next);
      parked->state_ = State::Running;
    }
    if (!tasks_.empty()) {
      addPending(-1);
      Fiber* const running = runningFiber_;
      running->task_ = tasks_.pop_front();
      mutex_.unlock();
      running->task_();
      running->task_ = Task();  // what the task captured goes while the lock is released
      mutex_.lock();
    }
  }
}

void Worker::pushTaskAndUnlock(Task&& task) {
  tasks_.push_back(std::move(task));
  addPending(1);
  const bool notify = notifyOnAdd_;
  mutex_.unlock();
  if (notify) condition_.notify_one();
}

void Worker::makeReady(Fiber* fiber) {
  mutex_.lock();
  switch (fiber->state_) {
    case State::Queued:
    case State::Running:
      mutex_.unlock();
      return;
    case State::Waiting:
      timedWaiters_.remove(fiber);
      break;
    case State::Idle:
      parkedFibers_.remove(fiber);
      break;
    case State::Yielded:
      break;
  }
  queueReady(fiber);
  const bool notify = notifyOnAdd_;
  mutex_.unlock();
  if (notify) condition_.notify_one();
}

void Worker::queueReady(Fiber* fiber) {
  fiber->state_ = State::Queued;
  readyFibers_.push_back(fiber);
  addPending(1);
}

void Worker::resumeFiber(Fiber* fiber) {
  Fiber* const from = runningFiber_;
  runningFiber_ = fiber;
  if (fiber != from) from->native_->switchTo(*fiber->native_);
}

// The replay controller ended the run: the thread fiber takes over at once. The fiber that
// asked stays blocked; an idle one is parked, so that it can be reused if the worker goes on.
void Worker::endRun() {
  stopping_ = true;
  Fiber* const caller = runningFiber_;
  const bool idle = caller != threadFiber_.get() && caller->state_ == State::Running;
  if (idle) {
    caller->state_ = State::Idle;
    parkedFibers_.push_front(caller);
  }
  switchToThreadFiber();
  if (idle) caller->state_ = State::Running;
}

void Worker::switchToThreadFiber() {
  Fiber* const thread = threadFiber_.get();
  switch (thread->state_) {
    case State::Idle:
      parkedFibers_.remove(thread);
      break;
    case State::Queued:
      readyFibers_.remove(thread);
      addPending(-1);
      break;
    case State::Waiting:
      timedWaiters_.remove(thread);
      break;
    case State::Yielded:
    case State::Running:
      break;
  }
  thread->state_ = State::Running;
  resumeFiber(thread);
}

Fiber* Worker::createWorkerFiber() {
  const Scheduler::Config& config = scheduler_->config();
  const auto fiberId = static_cast<uint32_t>(ownedFibers_.size() + 1);
  auto native = NativeFiber::create(config.allocator, config.fiberStackSize, &Worker::fiberEntry, this);
  Fiber* const fiber =
      ownedFibers_.emplace_back(config.allocator->make_unique<Fiber>(fiberId, this, std::move(native))).get();
  return fiber;
}

void Worker::fiberEntry(void* worker) { static_cast<Worker*>(worker)->fiberMain(); }

// Entered by a switch while the thread holds the worker lock. Once its loop has ended the
// fiber is in no queue, so it is never resumed.
void Worker::fiberMain() {
  if (kind_ == Kind::Pool) waitForPoolWork();
  runLoop();
  switchToThreadFiber();
}

// ---- Pool workers ----------------------------------------------------------------------

void Worker::runPoolThread() {
  Thread::setName("Thread<%.2d>", static_cast<int>(id));
  const Scheduler::Config& config = scheduler_->config();
  if (config.workerThread.initializer) config.workerThread.initializer(static_cast<int>(id));
  Scheduler::bound_ = scheduler_;
  Scheduler::currentWorker_ = this;
  threadFiber_ = config.allocator->make_unique<Fiber>(0, this, NativeFiber::adoptThread(config.allocator));
  runningFiber_ = threadFiber_.get();
  mutex_.lock();
  waitForPoolWork();
  runLoop();
  mutex_.unlock();
  Scheduler::currentWorker_ = nullptr;
  Scheduler::bound_ = nullptr;
}

void Worker::waitForPoolWork() {
  notifyOnAdd_ = true;
  std::unique_lock<SpinLock> held(mutex_, std::adopt_lock);
  condition_.wait(held, [this] { return pending() > 0 || !timedWaiters_.empty() || stopping_; });
  held.release();
}

// Spins for up to 1 ms so that work arriving soon runs without a wake-up through the
// operating system, stealing a task from another worker when it can.
void Worker::spinForWork() {
  const auto start = std::chrono::system_clock::now();
  do {
    for (int round = 0; round < 256; ++round) {
      for (int i = 0; i < 32; ++i) asm volatile("nop");
      if (pending() > 0) return;
    }
    Task stolen;
    if (scheduler_->stealWork(this, stealSeed_, stolen)) {
      mutex_.lock();
      tasks_.push_back(std::move(stolen));
      addPending(1);
      mutex_.unlock();
      return;
    }
    std::this_thread::yield();
  } while (std::chrono::system_clock::now() - start < std::chrono::milliseconds(1));
}

// ---- Teardown -----------------------------------------------------------------------------

// Each dropped task is destroyed with the lock released: what it captured may signal an event
// on its way out, which takes this worker's lock.
void Worker::clearTasks() {
  mutex_.lock();
  while (!tasks_.empty()) {
    Task dropped = tasks_.pop_front();
    mutex_.unlock();
    dropped = Task();
    mutex_.lock();
  }
  pendingCount_.store(0, std::memory_order_relaxed);
  blockedCount_ = 0;
  mutex_.unlock();
}

// Fibers are released without being resumed: nothing on their stacks is unwound.
void Worker::releaseFibers() {
  // First off every waiter list, so that a signal arriving later (or from a destructor
  // below) never reaches a released fiber.
  for (auto& fiber : ownedFibers_) FiberCondition::forgetWaiter(*fiber);
  if (threadFiber_) FiberCondition::forgetWaiter(*threadFiber_);
  for (auto& fiber : ownedFibers_) fiber->task_ = Task();
  ownedFibers_.clear();
  parkedFibers_.clear();
  readyFibers_.clear();
  tasks_.clear();
  threadFiber_.reset();
}

}  // namespace marl
