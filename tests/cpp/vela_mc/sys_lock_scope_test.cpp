// The firmware's critical section: nesting, the lock form per context, and what a refused
// entry leaves behind.
#include "vela_mc/sys_lock_scope.h"

#include <gtest/gtest.h>

#include <vector>

#include "../mock/simulated_thread_runner.h"
#include "app_utils/exception.h"
#include "mock/ChibiOS/ch.h"

namespace {

using mock_test::SimulatedThreadRunner;

TEST(SysLockScope, NestedScopesReleaseTheLockOnceWhenTheOuterOneIsLeft) {
  SimulatedThreadRunner runner;
  std::vector<bool> locked;
  runner.run([&] {
    utils::sys_lock_scope_t::init();
    {
      utils::sys_lock_scope_t outer;
      {
        utils::sys_lock_scope_t inner;
        locked.push_back(mock::is_in_sys_lock);
      }
      locked.push_back(mock::is_in_sys_lock);
    }
    locked.push_back(mock::is_in_sys_lock);
    // Released exactly once: the section can be entered again, and the plain lock is free.
    { utils::sys_lock_scope_t again; }
    chSysLock();
    chSysUnlock();
  });
  EXPECT_FALSE(runner.error);
  EXPECT_EQ(locked, (std::vector<bool>{true, true, false}));
}

TEST(SysLockScope, InsideAnInterruptTheIsrFormIsTaken) {
  SimulatedThreadRunner runner;
  std::vector<bool> locked;
  runner.run([&] {
    utils::sys_lock_scope_t::init();
    mock::InterruptContextSwitch interrupt;
    {
      utils::sys_lock_scope_t critical;
      locked.push_back(mock::is_in_sys_lock);
      chSysUnlockFromISR();  // proves the ISR form holds the flag
      chSysLockFromISR();
    }
    locked.push_back(mock::is_in_sys_lock);
  });
  EXPECT_FALSE(runner.error);
  EXPECT_EQ(locked, (std::vector<bool>{true, false}));
}

TEST(SysLockScope, ARefusedEntryLeavesTheSystemMutexFree) {
  SimulatedThreadRunner runner;
  bool refused = false;
  bool entered_afterwards = false;
  runner.run([&] {
    utils::sys_lock_scope_t::init();
    chSysLock();  // held outside the section: entering is refused
    try {
      utils::sys_lock_scope_t critical;
    } catch (const app_utils::Exception&) {
      refused = true;
    }
    chSysUnlock();
    utils::sys_lock_scope_t critical;  // would poll forever on a mutex left locked
    entered_afterwards = mock::is_in_sys_lock;
  });
  EXPECT_TRUE(refused);
  EXPECT_TRUE(entered_afterwards);
}

}  // namespace
