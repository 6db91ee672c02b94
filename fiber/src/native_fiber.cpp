// The machine-level fiber: stack set-up, the switch with its sanitizer notes, release.
#include "native_fiber.h"

#include <cstdlib>


namespace marl {

Allocator::unique_ptr<NativeFiber> NativeFiber::adoptThread(Allocator* allocator) {
  auto fiber = allocator->make_unique<NativeFiber>(allocator, MemoryBlock{}, nullptr, nullptr);
#if MARL_FIBER_TSAN
  fiber->tsanFiber_ = __tsan_get_current_fiber();
#endif
  return fiber;
}

Allocator::unique_ptr<NativeFiber> NativeFiber::create(Allocator* allocator, size_t stackSize,
                                                       Entry entry, void* argument) {
  // Guarded: an overflow faults on the guard page instead of overwriting other memory.
  const MemoryBlock stack = allocator->allocate({stackSize, 16, true, MemoryUse::FiberStack});
  Allocator::unique_ptr<NativeFiber> fiber;
  try {
    fiber = allocator->make_unique<NativeFiber>(allocator, stack, entry, argument);
  } catch (...) {
    allocator->free(stack);
    throw;
  }
  marl_fiber_set_target(&fiber->regs_, stack.address, static_cast<uint32_t>(stackSize),
                        &NativeFiber::start, fiber.get());
  fiber->stackBottom_ = stack.address;
  fiber->stackSize_ = stackSize;
#if MARL_FIBER_TSAN
  fiber->tsanFiber_ = __tsan_create_fiber(0);
#endif
  return fiber;
}

NativeFiber::NativeFiber(Allocator* allocator, MemoryBlock stack, Entry entry, void* argument)
    : allocator_(allocator), stack_(stack), entry_(entry), argument_(argument) {}

NativeFiber::~NativeFiber() {
  if (stack_.address == nullptr) return;  // a thread's own context
#if MARL_FIBER_TSAN
  __tsan_destroy_fiber(tsanFiber_);
#endif
  sanitizer::forgetStack(stack_.address, stack_.request.size);
  allocator_->free(stack_);
}

void NativeFiber::start(void* self) {
  auto* fiber = static_cast<NativeFiber*>(self);
  fiber->finishSwitch(nullptr);
  fiber->entry_(fiber->argument_);
  // Nothing lies below the entry on this stack to return to.
  std::abort();
}

}  // namespace marl
