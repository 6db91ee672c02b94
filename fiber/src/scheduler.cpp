// The scheduler object: configuration, binding threads, queuing tasks, the pool's choice of
// worker and stealing between pool workers.
#include "fiber/scheduler.h"

#include "app_utils/exception.h"
#include "native_fiber.h"

namespace marl {

thread_local Scheduler* Scheduler::bound_ = nullptr;
thread_local Scheduler::Worker* Scheduler::currentWorker_ = nullptr;

Scheduler::Config Scheduler::Config::allCores() {
  Config config;
  config.workerThread.count = static_cast<int>(Thread::numLogicalCPUs());
  return config;
}

Scheduler::BoundWorkers::BoundWorkers(Allocator* allocator)
    : byThread(0, std::hash<std::thread::id>{}, std::equal_to<std::thread::id>{},
               ContainerAllocator<Entry>(allocator)) {}

Scheduler::Scheduler(const Config& config) : config_(config), boundWorkers_(config.allocator) {
  const int count = config_.workerThread.count;
  if (count < 0 || count > kMaxWorkerThreads) {
    THROW_APP_EXCEPTION("worker thread count", count, "is not within 0 ...", kMaxWorkerThreads);
  }
  // The context switch takes the stack size as a 32-bit value, and the stack top must keep
  // the 16-byte alignment of the platform's calling convention.
  if (config_.fiberStackSize >= (size_t{1} << 32) || config_.fiberStackSize < 4096 ||
      config_.fiberStackSize % 16 != 0) {
    THROW_APP_EXCEPTION("fiber stack size", config_.fiberStackSize,
                        "must be a multiple of 16 from 4096 bytes up to below 4 GiB");
  }
  // -1 marks a slot that names no spinning worker; enqueue() tests for a negative index.
  for (auto& slot : spinningWorkers_) slot.store(-1);
  if (count > 0 && !config_.workerThread.affinityPolicy) {
    config_.workerThread.affinityPolicy =
        Thread::Affinity::Policy::anyOf(Thread::Affinity::all(config_.allocator), config_.allocator);
  }
  for (int i = 0; i < count; ++i) {
    workerThreads_[i] =
        config_.allocator->make_unique<Worker>(this, Worker::Kind::Pool, static_cast<uint32_t>(i));
  }
  // Started in a second loop because a running worker may pick any index in stealWork(), so every
  // entry must exist by then.
  for (int i = 0; i < count; ++i) workerThreads_[i]->start();
}

Scheduler::~Scheduler() {
  {
    // Blocks until each bound thread has called unbind(). A thread that destroys the scheduler
    // while still bound to it would wait here for ever.
    std::unique_lock<std::mutex> held(boundWorkers_.mutex);
    boundWorkers_.allUnbound.wait(held, [this] { return boundWorkers_.byThread.empty(); });
  }
  // All stop before any is destroyed: a worker still spinning may try to steal from any other.
  for (int i = config_.workerThread.count - 1; i >= 0; --i) workerThreads_[i]->stop();
  for (int i = config_.workerThread.count - 1; i >= 0; --i) workerThreads_[i].reset();
}

Scheduler* Scheduler::get() { return bound_; }

void Scheduler::bind() {
  if (currentWorker_ != nullptr) THROW_APP_EXCEPTION("this thread is already bound to a scheduler");
  bound_ = this;
  std::lock_guard<std::mutex> held(boundWorkers_.mutex);
  auto worker = config_.allocator->make_unique<Worker>(this, Worker::Kind::Bound, Worker::kBoundId);
  worker->start();
  boundWorkers_.byThread.emplace(std::this_thread::get_id(), std::move(worker));
}

// Must run on the bound thread itself, since both the worker and the map entry are looked up by
// the calling thread.
void Scheduler::unbind() {
  Worker* worker = boundWorker("unbind");
  // Stopped before the erase below, which destroys the worker.
  worker->stop();
  {
    std::lock_guard<std::mutex> held(boundWorkers_.mutex);
    boundWorkers_.byThread.erase(std::this_thread::get_id());
    // Notified with the mutex held: the destructor cannot get past its wait, and destroy the
    // condition variable, until this block ends. After it only a thread-local is touched, not the
    // scheduler.
    if (boundWorkers_.byThread.empty()) boundWorkers_.allUnbound.notify_one();
  }
  bound_ = nullptr;
}

// Returns the calling thread's worker, or throws if it has none or belongs to another scheduler;
// `operation` only names the caller in the message.
Scheduler::Worker* Scheduler::boundWorker(const char* operation) const {
  Worker* worker = currentWorker_;
  if (worker == nullptr || worker->scheduler_ != this) {
    THROW_APP_EXCEPTION(operation, "needs a thread bound to this scheduler");
  }
  return worker;
}

// A KeepLocal task, or any task when there are no pool workers, goes to the calling thread's own
// worker, so that thread must be bound. Other tasks go to a pool worker and may come from any
// thread.
void Scheduler::enqueue(Task&& task) {
  const int count = config_.workerThread.count;
  if (task.is(Task::KeepLocal) || count == 0) {
    Worker* worker = boundWorker("enqueue");
    worker->mutex_.lock();
    // Releases the mutex locked just above.
    worker->pushTaskAndUnlock(std::move(task));
    return;
  }
  // A spinning worker takes the task first; else the workers take turns.
  for (;;) {
    // Steps back to the slot written last: if markSpinning() stored at cursor 5 and left it at 6,
    // fetch_sub returns 6 and the slot is 5 modulo the slot count.
    const unsigned slot = (spinCursor_.fetch_sub(1) - 1) % spinningWorkers_.size();
    // The exchange claims the entry, so two enqueuing threads do not both follow the same hint.
    int index = spinningWorkers_[slot].exchange(-1);
    if (index < 0) index = static_cast<int>(enqueueCursor_.fetch_add(1) % static_cast<unsigned>(count));
    Worker* worker = workerThreads_[index].get();
    // If the worker's lock is taken, the loop chooses again instead of waiting. The task is moved
    // only after the lock is held, so it is still whole for the next round.
    if (worker->mutex_.try_lock()) {
      worker->pushTaskAndUnlock(std::move(task));
      return;
    }
  }
}

// Slots are reused in a ring, so an older entry may be overwritten. That loses only a preference,
// since enqueue() falls back to taking turns.
void Scheduler::markSpinning(int workerId) {
  spinningWorkers_[spinCursor_.fetch_add(1) % spinningWorkers_.size()].store(workerId);
}

// Makes one attempt on one randomly chosen worker; false means nothing was taken, not that all
// queues are empty. It needs at least one pool worker, as the count is a divisor.
bool Scheduler::stealWork(Worker* thief, uint64_t& seed, Task& stolen) {
  const int count = config_.workerThread.count;
  // A xorshift step; the seed must not be 0, which would stay 0 and choose worker 0 each time.
  seed ^= seed << 13;
  seed ^= seed >> 7;
  seed ^= seed << 17;
  Worker* victim = workerThreads_[seed % static_cast<uint64_t>(count)].get();
  // Only tries the lock, so a thief never waits for a busy victim.
  if (victim == thief || !victim->mutex_.try_lock()) return false;
  bool taken = false;
  // Only the front task is considered: a KeepLocal task there also holds back those behind it.
  if (victim->pending() > 0 && !victim->tasks_.empty() && !victim->tasks_.front().is(Task::KeepLocal)) {
    stolen = victim->tasks_.pop_front();
    // Keeps the victim's pending count in step with the task just removed.
    victim->addPending(-1);
    taken = true;
  }
  victim->mutex_.unlock();
  return taken;
}

// Null means either that work is pending already or that no timed wait exists. The lock is
// released on return, so the caller should read the time before this worker's timed waits change.
const TimePoint* Scheduler::next_timeout() const {
  Worker* worker = boundWorker("next_timeout");
  std::lock_guard<SpinLock> held(worker->mutex_);
  if (worker->pending() > 0 || worker->timedWaiters_.empty()) return nullptr;
  return &worker->timedWaiters_.earliest();
}

void Scheduler::clear_tasks() { boundWorker("clear_tasks")->clearTasks(); }

// ---- Fiber -------------------------------------------------------------------------------

Scheduler::Fiber::Fiber(uint32_t id, Worker* worker, Allocator::unique_ptr<NativeFiber> native)
    : id(id), worker(worker), native_(std::move(native)) {}

// Defined here because deleting the native fiber needs its complete type, which comes from the
// private header.
Scheduler::Fiber::~Fiber() = default;

const char* Scheduler::Fiber::stateName(State state) {
  switch (state) {
    case State::Idle: return "Idle";
    case State::Yielded: return "Yielded";
    case State::Waiting: return "Waiting";
    case State::Queued: return "Queued";
    case State::Running: return "Running";
  }
  // Reached only for a value that is none of the enumerators.
  return "<unknown>";
}

}  // namespace marl
