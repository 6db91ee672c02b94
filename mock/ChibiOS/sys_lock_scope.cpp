// The firmware's critical section on the simulated RTOS: the system mutex and the nesting count of
// each simulation thread, thread-local like every firmware global. The simulated RTOS provides it, so
// the byte pipes below the firmware enter the same section as the firmware does.
#include "vela_mc/sys_lock_scope.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <iostream>

#include "mock/ChibiOS/ch.h"

namespace utils {
namespace {

thread_local mutex_t system_mutex;
thread_local std::atomic<std::int32_t> nesting{0};

}  // namespace

void sys_lock_scope_t::init() { system_mutex.init(); }

sys_lock_scope_t::sys_lock_scope_t() {
  if (nesting.load() != 0) {
    nesting.fetch_add(1);
    return;
  }
  if (mock::is_in_interrupt_context) {
    chSysLockFromISR();
  } else {
    while (!system_mutex.trylock()) chThdYield();
    try {
      chSysLock();
    } catch (...) {
      system_mutex.unlock();  // a refused entry leaves nothing held
      throw;
    }
  }
  nesting.fetch_add(1);
}

sys_lock_scope_t::~sys_lock_scope_t() {
  if (nesting.load() <= 0) return;
  if (nesting.fetch_sub(1) != 1) return;
  // The release throws only when the section is left in another context than it was entered
  // in; a destructor must not throw, so that misuse is reported and dropped.
  try {
    if (mock::is_in_interrupt_context) {
      chSysUnlockFromISR();
    } else {
      system_mutex.unlock();
      chSysUnlock();
    }
  } catch (const std::exception& error) {
    std::cerr << "sys_lock_scope_t: releasing the critical section failed: " << error.what()
              << std::endl;
  }
}

}  // namespace utils
