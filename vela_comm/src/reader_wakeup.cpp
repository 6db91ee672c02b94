// The reader's wake-up event over an eventfd, waited on with ppoll.
#include "vela_comm/reader_wakeup.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "vela_comm/detail/spin_wait.h"

namespace vela {
namespace {

int make_event_fd() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "eventfd for the transport's reader");
  }
  return fd;
}

}  // namespace

ReaderWakeup::ReaderWakeup() : event_fd(make_event_fd()) {}

ReaderWakeup::~ReaderWakeup() { ::close(event_fd); }

void ReaderWakeup::signal() noexcept {
  // Sequentially consistent with the store in take(): a signaller that finds the mark still
  // set made its change before the waiter cleared it, so the waiter's next pass sees it.
  if (pending.exchange(true)) {
    return;
  }
  // Sequentially consistent with the waiter's store of `polling` and its test of the mark
  // after it: either this sees the waiter polling, or the waiter sees the mark. A waiter
  // that is running or spinning finds the mark without the system call.
  if (!polling.load()) {
    return;
  }
  const std::uint64_t one = 1;
  // Fails only when the counter is full, and then the descriptor is readable anyway.
  static_cast<void>(::write(event_fd, &one, sizeof one));
}

void ReaderWakeup::drain() noexcept {
  std::uint64_t count = 0;
  // Empty (and refused) when the signal found the waiter not polling.
  static_cast<void>(::read(event_fd, &count, sizeof count));
}

void ReaderWakeup::take() noexcept {
  drain();
  pending.store(false);
}

ReaderWakeup::Woken ReaderWakeup::wait(int descriptor, std::chrono::steady_clock::time_point deadline,
                                       std::chrono::steady_clock::time_point spin_end) {
  // A descriptor's input would wait for the end of a spin that looks only at the flag.
  if (descriptor < 0) {
    detail::spin_until([this] { return pending.load(); }, std::min(spin_end, deadline));
  }
  if (pending.load()) {
    // Signals since the last poll found the waiter not polling and wrote nothing (one that
    // raced with the end of that poll may have: the next poll empties that write unseen).
    pending.store(false);
    return Woken::Signalled;
  }
  polling.store(true);
  const Woken woken = poll_until(descriptor, deadline);
  polling.store(false);
  return woken;
}

ReaderWakeup::Woken ReaderWakeup::poll_until(int descriptor, std::chrono::steady_clock::time_point deadline) {
  pollfd fds[2] = {{event_fd, POLLIN, 0}, {descriptor, POLLIN, 0}};
  const nfds_t count = descriptor >= 0 ? 2 : 1;
  while (true) {
    if (pending.load()) {
      take();
      return Woken::Signalled;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return Woken::Deadline;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{static_cast<time_t>(seconds.count()),
                           static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
    const int ready = ::ppoll(fds, count, &timeout, nullptr);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      // No other failure is expected of two valid entries; the caller looks again.
      return Woken::Deadline;
    }
    if (ready == 0) {
      return Woken::Deadline;
    }
    if (fds[0].revents != 0) {
      if (pending.load()) {
        take();
        return Woken::Signalled;
      }
      // A late write: its signal set the mark, and a wait took it by the mark before the
      // write came. Counting it again would end this wait for nothing; a signal that comes
      // while it is emptied sets the mark first, and the next pass sees it.
      drain();
      continue;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      return Woken::Readable;
    }
    return Woken::HungUp;
  }
}

}  // namespace vela
