// Holds an RTOS mutex for the lifetime of a scope, so that a send that throws half-way still
// releases the lock its link or handler serialises with.
#pragma once

#include "mock/ChibiOS/ch.h"

namespace utils {

class mutex_scope_t {
 public:
  // Locks the mutex.
  explicit mutex_scope_t(mutex_t& mutex) : mutex(mutex) { mutex.lock(); }
  ~mutex_scope_t() { mutex.unlock(); }
  mutex_scope_t(const mutex_scope_t&) = delete;
  mutex_scope_t& operator=(const mutex_scope_t&) = delete;

 private:
  mutex_t& mutex;
};

}  // namespace utils
