// Tells AddressSanitizer and ThreadSanitizer about fiber switches; compiles to nothing in
// builds without them. Private to the fiber library.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define MARL_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MARL_FIBER_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define MARL_FIBER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MARL_FIBER_TSAN 1
#endif
#endif

#if MARL_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if MARL_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace marl::sanitizer {

// Frames of a fiber that is released without being resumed stay poisoned in the shadow
// memory; clear them before the stack memory is reused.
inline void forgetStack([[maybe_unused]] void* stack, [[maybe_unused]] size_t size) {
#if MARL_FIBER_ASAN
  ASAN_UNPOISON_MEMORY_REGION(stack, size);
#endif
}

}  // namespace marl::sanitizer
