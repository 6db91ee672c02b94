// The machine-level fiber: a register block, a stack and the switch between two of them.
// Private to the fiber library.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fiber/allocator.h"
#include "sanitizer_hooks.h"

extern "C" {

// Saved context of a fiber; layout shared with fiber_switch_x86_64.S.
struct marl_fiber_regs {
  uint64_t rbx, rbp, r12, r13, r14, r15;  // callee-saved registers
  uint64_t rdi, rsi;                      // entry target and argument on first entry
  uint64_t rsp, rip;                      // stack pointer and resume address
};

void marl_fiber_swap(marl_fiber_regs* from, const marl_fiber_regs* to);
void marl_fiber_set_target(marl_fiber_regs* regs, void* stack, uint32_t stack_size,
                           void (*target)(void*), void* argument);
void marl_fiber_trampoline();

}  // extern "C"

static_assert(sizeof(marl_fiber_regs) == 80);
static_assert(offsetof(marl_fiber_regs, rsp) == 64 && offsetof(marl_fiber_regs, rip) == 72);

namespace marl {

class NativeFiber {
 public:
  using Entry = void (*)(void* argument);

  // The calling thread's own context: no stack of its own; its registers are filled by the
  // first switch away from it.
  static Allocator::unique_ptr<NativeFiber> adoptThread(Allocator* allocator);

  // A context that calls entry(argument) on a new stack of `stackSize` bytes (a multiple of
  // 16, below 4 GiB) when first switched to. The entry never returns.
  static Allocator::unique_ptr<NativeFiber> create(Allocator* allocator, size_t stackSize,
                                                   Entry entry, void* argument);

  NativeFiber(Allocator* allocator, MemoryBlock stack, Entry entry, void* argument);
  ~NativeFiber();
  NativeFiber(const NativeFiber&) = delete;
  NativeFiber& operator=(const NativeFiber&) = delete;

  // Saves the calling context into this fiber and continues `to`; returns when a later
  // switch continues this fiber.
  void switchTo(NativeFiber& to);

 private:
  static void start(void* self);
  void finishSwitch(void* fakeStack);

  marl_fiber_regs regs_{};
  Allocator* const allocator_;
  const MemoryBlock stack_;
  const Entry entry_;
  void* const argument_;
  // Sanitizer state: stack bounds for AddressSanitizer (learned on the first switch away
  // for a thread), fiber handle for ThreadSanitizer.
  const void* stackBottom_ = nullptr;
  size_t stackSize_ = 0;
  void* tsanFiber_ = nullptr;
};

#if MARL_FIBER_ASAN
// The fiber that started the switch in progress on this thread: the one whose stack bounds
// AddressSanitizer reports when the switch finishes.
inline thread_local NativeFiber* switchingFrom = nullptr;
#endif

// Inline: it is on the path of every switch.
inline void NativeFiber::switchTo(NativeFiber& to) {
#if MARL_FIBER_ASAN
  void* fakeStack = nullptr;
  switchingFrom = this;
  __sanitizer_start_switch_fiber(&fakeStack, to.stackBottom_, to.stackSize_);
#endif
#if MARL_FIBER_TSAN
  __tsan_switch_to_fiber(to.tsanFiber_, 0);
#endif
  marl_fiber_swap(&regs_, &to.regs_);
#if MARL_FIBER_ASAN
  finishSwitch(fakeStack);
#endif
}

inline void NativeFiber::finishSwitch([[maybe_unused]] void* fakeStack) {
#if MARL_FIBER_ASAN
  const void* bottom = nullptr;
  size_t size = 0;
  __sanitizer_finish_switch_fiber(fakeStack, &bottom, &size);
  if (switchingFrom->stackBottom_ == nullptr) {
    switchingFrom->stackBottom_ = bottom;
    switchingFrom->stackSize_ = size;
  }
#endif
}

}  // namespace marl
