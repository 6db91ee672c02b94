// A shared pointer that one thread may replace while others copy it: the callbacks and the
// clock of the packet transport. Internal to vela_comm.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace vela::detail {

// Readers take a copy and use it without the lock, so a replacement never cuts a call short:
// the old object lives on until its last copy goes. The lock is held only for the pointer
// copy or swap, never while the object is used or destroyed.
template <class T>
class SharedSlot {
 public:
  SharedSlot() = default;
  explicit SharedSlot(std::shared_ptr<T> value) : value_(std::move(value)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> load() const {
    const std::lock_guard lock(mutex_);
    return value_;
  }

  void store(std::shared_ptr<T> value) {
    // The previous object is released here, outside the lock.
    exchange(std::move(value));
  }

  // Stores value and returns the previous object, for a caller that must release it outside
  // a lock of its own.
  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    const std::lock_guard lock(mutex_);
    value_.swap(value);
    return value;
  }

  bool has_value() const {
    const std::lock_guard lock(mutex_);
    return value_ != nullptr;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

}  // namespace vela::detail
