// Proof that the controller's interrupt path allocates nothing per interrupt: a second of
// closed-loop current control with the motor physics, counted with the program's replacement
// of the global operator new (vela_allocation_counter).
#include <gtest/gtest.h>

#include "test_support/allocation_counter.h"
#include "test_support/foc_test_device.h"

namespace {

using namespace std::chrono_literals;

TEST(FocAllocation, ControlInterruptsAllocateNothing) {
  foc_test::FocTestDevice device;
  device.run_for(40ms);
  device.command([&] {
    device.controller().set_current(units::current::ampere_t(1.0f), units::current::ampere_t(0.0f));
  });
  device.run_for(20ms);  // running: the loops have made every first-use allocation
  const long interrupts = device.app.control_interrupts;
  // Counted across a whole run: the simulation's steps, the threads and the interrupts.
  const std::size_t before = vela_test::allocation_count();
  device.run_for(1000ms);
  const std::size_t after = vela_test::allocation_count();
  EXPECT_GT(device.app.control_interrupts - interrupts, 29000);
  EXPECT_EQ(after - before, 0u);
}

}  // namespace
