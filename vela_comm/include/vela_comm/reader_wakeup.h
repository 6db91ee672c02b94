// The event on which the transport's background reader blocks while its link has nothing to
// read. In-process links signal it when they make bytes ready, the transport when the reader
// must look again (a stop, a link opened or closed, a caller waiting for a pass). An eventfd
// backs it, so that one poll() waits for it and a serial port's descriptor together.
#pragma once

#include <atomic>
#include <chrono>

namespace vela {

class ReaderWakeup {
 public:
  enum class Woken {
    Signalled,  // signal() was called
    Readable,   // the descriptor has bytes
    HungUp,     // the descriptor reports a hang-up or an error: it will not block again
    Deadline,   // the deadline passed first
  };

  // Raises std::system_error when the system gives no eventfd.
  ReaderWakeup();
  ~ReaderWakeup();
  ReaderWakeup(const ReaderWakeup&) = delete;
  ReaderWakeup& operator=(const ReaderWakeup&) = delete;

  // From any thread, after the change the waiter is to see (bytes pushed, a flag set). Only
  // the first signal for a waiter that polls makes a system call; while a signal is pending,
  // or while the waiter runs or spins, a signal costs two atomic operations.
  void signal() noexcept;

  // Blocks until a signal given since the last wait that took one, until `descriptor` (when
  // not -1) polls readable, hangs up or fails, or until the deadline. A pending signal ends
  // the wait at once, whatever came before. Without a descriptor, it first spins for a
  // signal until `spin_end` (when that is before the deadline; see detail/spin_wait.h).
  // One thread waits at a time.
  Woken wait(int descriptor, std::chrono::steady_clock::time_point deadline,
             std::chrono::steady_clock::time_point spin_end = {});

 private:
  // Empties the eventfd.
  void drain() noexcept;
  // Empties the eventfd and clears the pending mark.
  void take() noexcept;
  // The blocking part of wait, with `polling` set.
  Woken poll_until(int descriptor, std::chrono::steady_clock::time_point deadline);

  const int event_fd;
  std::atomic<bool> pending{false};
  // The waiter is about to poll, or polls: only then does a signal write the eventfd.
  std::atomic<bool> polling{false};
};

}  // namespace vela
