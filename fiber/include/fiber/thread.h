// Operating-system threads for the scheduler's pool workers: processor affinity, affinity
// policies per worker, naming and the processor count.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>

#include "fiber/allocator.h"
#include "fiber/containers.h"

namespace marl {

class Thread {
 public:
  // A logical processor by index.
  struct Core {
    uint16_t index = 0;
    friend bool operator==(Core, Core) = default;
    friend auto operator<=>(Core, Core) = default;
  };

  // A set of cores, kept sorted by add() and remove().
  class Affinity {
   public:
    using Cores = containers::vector<Core, 32>;

    // Chooses the affinity of each pool worker.
    class Policy {
     public:
      virtual ~Policy() = default;
      // Every worker may run on any core of `affinity`.
      static std::shared_ptr<Policy> anyOf(Affinity&& affinity,
                                           Allocator* allocator = Allocator::Default);
      // Worker i runs on core i modulo the count of `affinity` only.
      static std::shared_ptr<Policy> oneOf(Affinity&& affinity,
                                           Allocator* allocator = Allocator::Default);
      virtual Affinity affinityFor(uint32_t workerId, Allocator* allocator) const = 0;
    };

    explicit Affinity(Allocator* allocator = Allocator::Default);
    Affinity(std::initializer_list<Core> cores, Allocator* allocator);
    Affinity(const Cores& cores, Allocator* allocator);
    Affinity(const Affinity& other, Allocator* allocator);
    // Copies the cores into storage of the default allocator.
    Affinity(Affinity&& other);

    // Cores 0 ... n-1, n being the number of processors the calling thread may run on;
    // empty when that cannot be read.
    static Affinity all(Allocator* allocator = Allocator::Default);

    size_t count() const { return cores_.size(); }
    Core operator[](size_t i) const { return cores_[i]; }

    // Adds the cores of `other` not held yet.
    Affinity& add(const Affinity& other);
    // Removes the cores that `other` holds.
    Affinity& remove(const Affinity& other);

   private:
    Cores cores_;
  };

  Thread();
  // Starts the thread at once; it applies `affinity` (unless empty) and runs `body`.
  Thread(Affinity&& affinity, std::function<void()>&& body);
  // A thread must have been joined (or moved from) before it is destroyed.
  ~Thread();
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;

  // Waits for the body to end and releases the thread.
  void join();

  // Names the calling thread (printf-style); a name the platform refuses is not set.
  static void setName(const char* format, ...) __attribute__((format(printf, 1, 2)));

  static unsigned numLogicalCPUs();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace marl
