// A unit of work for the scheduler: a function and its scheduling flags.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

namespace marl {

class Task {
 public:
  using Function = std::function<void()>;

  enum Flags : uint32_t {
    None = 0,
    // Runs on the worker of the thread that enqueues it; never stolen by a pool worker.
    KeepLocal = 1 << 0,
  };

  Task() = default;
  explicit Task(Function&& function, Flags flags = None)
      : function_(std::move(function)), flags_(flags) {}
  explicit Task(const Function& function, Flags flags = None) : function_(function), flags_(flags) {}

  void operator()() const { function_(); }
  explicit operator bool() const { return static_cast<bool>(function_); }
  bool is(Flags flag) const { return (flags_ & flag) != 0; }

 private:
  Function function_;
  uint32_t flags_ = None;
};

}  // namespace marl
