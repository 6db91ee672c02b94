// The firmware's single critical section: a nesting scope over the RTOS system lock. Threads
// take the system mutex and the plain lock, interrupts the FromISR lock. The section is per
// device, not per fiber: a fiber entering while another fiber of the device holds it counts as
// nested.
#pragma once

namespace utils {

class sys_lock_scope_t {
 public:
  // Initialises the device's system mutex; once at firmware start, before any scope.
  static void init();

  // Enters the section; a thread polls the system mutex with a yield between attempts.
  sys_lock_scope_t();
  // Leaves it; the outermost scope releases the lock. Leaving a section that is not held
  // releases nothing. Never throws.
  ~sys_lock_scope_t();
  sys_lock_scope_t(const sys_lock_scope_t&) = delete;
  sys_lock_scope_t& operator=(const sys_lock_scope_t&) = delete;
};

}  // namespace utils
