// Test helper: runs firmware that uses the device's serial links on a simulation thread, with
// the critical section ready, and unplugs both links again once the run is over (the link
// slots are the thread's, and a later test plugs its own pipes).
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "mock/thread_sim.h"
#include "mock/vela_mc/device_links.h"
#include "simulated_thread_runner.h"
#include "vela_mc/sys_lock_scope.h"

namespace mock_test {

inline void run_firmware_on_links(SimulatedThreadRunner& runner, const std::function<void()>& firmware) {
  runner.run(
      [&] {
        utils::sys_lock_scope_t::init();
        firmware();
      },
      1s, [] {},
      [](mock::threads::ThreadSimulationContext&) {
        vela::mock::uart_connection = nullptr;
        vela::mock::usb_connection = nullptr;
      });
  ASSERT_FALSE(runner.error);
}

}  // namespace mock_test
