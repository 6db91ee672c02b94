// The contended path of the spin lock.
#include "fiber/spin_lock.h"

#include <thread>

namespace marl {

// A holder is preempted now and then; after a short spin, give it the processor.
void SpinLock::waitUntilFree() noexcept {
  for (int spins = 0; locked_.load(std::memory_order_relaxed); ++spins) {
    if (spins < 100) {
      __builtin_ia32_pause();
    } else {
      std::this_thread::yield();
    }
  }
}

}  // namespace marl
