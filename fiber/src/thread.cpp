// Threads with processor affinity, affinity policies, thread names and the processor count.
#include "fiber/thread.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <thread>

namespace marl {

// ---- Affinity -----------------------------------------------------------------------------

Thread::Affinity::Affinity(Allocator* allocator) : cores_(allocator) {}

// Keeps the cores in the order given, duplicates included; add() and remove() are what sort them.
Thread::Affinity::Affinity(std::initializer_list<Core> cores, Allocator* allocator) : cores_(allocator) {
  for (Core core : cores) cores_.push_back(core);
}

Thread::Affinity::Affinity(const Cores& cores, Allocator* allocator) : cores_(cores, allocator) {}

Thread::Affinity::Affinity(const Affinity& other, Allocator* allocator)
    : cores_(other.cores_, allocator) {}

// Copies the cores into storage from the default allocator, whichever allocator the source used.
// The source keeps its cores, so a moved-from affinity is not emptied.
Thread::Affinity::Affinity(Affinity&& other) : cores_(other.cores_, Allocator::Default) {}

Thread::Affinity Thread::Affinity::all(Allocator* allocator) {
  Affinity affinity(allocator);
  cpu_set_t set;
  CPU_ZERO(&set);
  // A failed query gives an empty affinity, which Thread::Impl::run() takes as no restriction.
  if (pthread_getaffinity_np(pthread_self(), sizeof(set), &set) != 0) return affinity;
  const int count = CPU_COUNT(&set);
  for (int i = 0; i < count; ++i) affinity.cores_.push_back(Core{static_cast<uint16_t>(i)});
  return affinity;
}

// Searches for each core before appending it, then sorts: {3, 1} plus {1, 2} becomes {3, 1, 2},
// then {1, 2, 3}. Adding an affinity to itself appends nothing, so the loop does not grow the list
// it walks.
Thread::Affinity& Thread::Affinity::add(const Affinity& other) {
  for (Core core : other.cores_) {
    if (std::find(cores_.begin(), cores_.end(), core) == cores_.end()) cores_.push_back(core);
  }
  std::sort(cores_.begin(), cores_.end());
  return *this;
}

Thread::Affinity& Thread::Affinity::remove(const Affinity& other) {
  const auto held = [&other](Core core) {
    return std::find(other.cores_.begin(), other.cores_.end(), core) != other.cores_.end();
  };
  // remove_if moves the kept cores to the front and erase cuts off the rest: {3, 1, 2} without {1}
  // leaves {3, 2}, sorted to {2, 3}.
  cores_.erase(std::remove_if(cores_.begin(), cores_.end(), held), cores_.end());
  std::sort(cores_.begin(), cores_.end());
  return *this;
}

namespace {

class AnyOfPolicy final : public Thread::Affinity::Policy {
 public:
  explicit AnyOfPolicy(Thread::Affinity&& affinity) : affinity_(std::move(affinity)) {}
  // The worker id plays no part: each worker gets a copy of the whole set.
  Thread::Affinity affinityFor(uint32_t, Allocator* allocator) const override {
    return Thread::Affinity(affinity_, allocator);
  }

 private:
  const Thread::Affinity affinity_;
};

class OneOfPolicy final : public Thread::Affinity::Policy {
 public:
  explicit OneOfPolicy(Thread::Affinity&& affinity) : affinity_(std::move(affinity)) {}
  Thread::Affinity affinityFor(uint32_t workerId, Allocator* allocator) const override {
    // An empty set would make the modulo below divide by zero.
    if (affinity_.count() == 0) return Thread::Affinity(allocator);
    // Workers take the cores in turn: with {0, 2, 4}, worker 4 gets index 4 % 3 = 1, which is core
    // 2.
    return Thread::Affinity({affinity_[workerId % affinity_.count()]}, allocator);
  }

 private:
  const Thread::Affinity affinity_;
};

}  // namespace

std::shared_ptr<Thread::Affinity::Policy> Thread::Affinity::Policy::anyOf(Affinity&& affinity,
                                                                          Allocator* allocator) {
  return allocator->make_shared<AnyOfPolicy>(std::move(affinity));
}

std::shared_ptr<Thread::Affinity::Policy> Thread::Affinity::Policy::oneOf(Affinity&& affinity,
                                                                          Allocator* allocator) {
  return allocator->make_shared<OneOfPolicy>(std::move(affinity));
}

// ---- Thread -------------------------------------------------------------------------------

struct Thread::Impl {
  // The new thread may enter run() before this constructor returns. Hence affinity and body are
  // declared ahead of thread, so that they are constructed first, and the Impl must keep its
  // address while the thread runs.
  Impl(Affinity&& affinity, std::function<void()>&& body)
      : affinity(std::move(affinity)), body(std::move(body)), thread([this] { run(); }) {}

  // The processor mask covers cores 0 ... 1023; higher indices are skipped. A mask the
  // system refuses leaves the inherited processors.
  void run() {
    if (affinity.count() > 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (size_t i = 0; i < affinity.count(); ++i) {
        if (affinity[i].index < CPU_SETSIZE) CPU_SET(affinity[i].index, &set);
      }
      pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
    }
    body();
  }

  Affinity affinity;
  std::function<void()> body;
  std::thread thread;
};

Thread::Thread(Affinity&& affinity, std::function<void()>&& body)
    : impl_(std::make_unique<Impl>(std::move(affinity), std::move(body))) {}

Thread::Thread() = default;
// Destroying a std::thread that is still joinable terminates the program, so a started Thread has
// to be joined first.
Thread::~Thread() = default;
Thread::Thread(Thread&& other) noexcept = default;
Thread& Thread::operator=(Thread&& other) noexcept = default;

// Works once per started thread, since the reset leaves no Impl for a second call. What the body
// captured is destroyed here, on the joining thread, after the body has returned.
void Thread::join() {
  impl_->thread.join();
  impl_.reset();
}

// Names the calling thread. Linux accepts at most 15 characters, which "Thread<07>" fits with 10;
// it refuses a longer name and the old one stays.
void Thread::setName(const char* format, ...) {
  char name[1024];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(name, sizeof(name), format, arguments);
  va_end(arguments);
  pthread_setname_np(pthread_self(), name);
}

unsigned Thread::numLogicalCPUs() { return static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN)); }

}  // namespace marl
