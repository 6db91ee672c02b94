// The simulation step is a hot path: in steady state a step, and the fiber sleep and wake-up it
// serves, allocate nothing. Counted with the program's replacement of operator new
// (vela_allocation_counter).
#include <gtest/gtest.h>

#include <cstdint>

#include "mock/ChibiOS/ch.h"
#include "mock/simulation_controller.h"
#include "test_support/allocation_counter.h"

namespace {

TEST(SimulationStepAllocation, SteadyStateStepsAllocateNothing) {
  vela::SimulationController sim(
      [] {
        for (;;) {
          chThdSleepMicroseconds(1);
          chThdSleep(10);
        }
      },
      "steady");
  sim.run(std::uint64_t{1000});  // fibers, queues and the waiter heap reach their size
  const std::size_t before = vela_test::allocation_count();
  sim.run(std::uint64_t{10000});
  EXPECT_EQ(vela_test::allocation_count() - before, 0u);
  EXPECT_EQ(sim.simulated_steps(), 11000u);
  sim.stop();
}

}  // namespace
