// The seam between the hardware mocks and the motor-controller simulation: the simulation of
// the calling thread, what its per-thread set-up publishes, and the mocks' refusal on a
// thread without one.
#include "mock/vela_mc/bare_mc_simulation.h"

#include <gtest/gtest.h>

#include <string>

#include "mc_test_device.h"
#include "simulated_thread_runner.h"
#include "test_support/thrown_message.h"
#include "vela_mc/flash_controller.h"
#include "vela_mc/hw_timer.h"

namespace {

using mock_test::TestMcDevice;
using vela_test::thrown_message;

// Looks on the test's own thread and on a new one, since the handle belongs to a thread and
// neither of these runs a simulation.
TEST(McSimulationSeam, ThreadWithoutASimulationHasNoHandle) {
  EXPECT_EQ(thrown_message([] { vela::mock::MCSimulationSeam::get_tls_sim_handle(); }),
            "instance ptr not initialized");
  std::string on_other_thread;
  vela::testing::on_new_thread(
      [&] { on_other_thread = thrown_message([] { vela::mock::MCSimulationSeam::get_tls_sim_handle(); }); },
      "the other thread's look for its handle");
  EXPECT_EQ(on_other_thread, "instance ptr not initialized");
}

TEST(McSimulationSeam, SimulationThreadFindsItsDeviceAndItsFlash) {
  vela::mock::MCSimulationSeam* handle = nullptr;
  const vela::mock::flash_sectors_t* sectors = nullptr;
  // Starts as true so that the final check passes only if the body ran and found the flag cleared.
  bool sample_ready_at_start = true;
  TestMcDevice* self = nullptr;
  TestMcDevice device([&] {
    handle = vela::mock::MCSimulationSeam::get_tls_sim_handle();
    sectors = vela::mock::flash_sectors_ptr;
    sample_ready_at_start = self->is_sample_ready();
  });
  // The body reaches the device through this pointer, so it must be set before run() starts the
  // body; until then it is null.
  self = &device;
  device.set_sample_ready();  // left from an earlier run: the thread's set-up clears it
  device.run();

  EXPECT_EQ(handle, &device);
  EXPECT_EQ(sectors, &device.sectors);
  EXPECT_FALSE(sample_ready_at_start);
}

// Both handles are compared after both runs, so the second device must neither receive the first
// one's handle nor be mistaken for it. The devices run one after the other, not at the same time.
TEST(McSimulationSeam, TwoDevicesEachSeeTheirOwn) {
  vela::mock::MCSimulationSeam* first_handle = nullptr;
  vela::mock::MCSimulationSeam* second_handle = nullptr;
  TestMcDevice first([&] { first_handle = vela::mock::MCSimulationSeam::get_tls_sim_handle(); }, "first");
  TestMcDevice second([&] { second_handle = vela::mock::MCSimulationSeam::get_tls_sim_handle(); }, "second");
  first.run();
  second.run();
  EXPECT_EQ(first_handle, &first);
  EXPECT_EQ(second_handle, &second);
}

// The two messages come from two successive requirements. A simulated thread without a device
// already fails at the handle, while a device without a model gets past that and fails at the
// model.
TEST(McSimulationSeam, TimerMockNeedsADeviceSimulationAndItsMotorModel) {
  std::string without_device;
  mock_test::SimulatedThreadRunner runner;
  runner.run([&] {
    without_device = thrown_message(
        [] { hw::timer::init(units::frequency::hertz_t(20000.0f), true, false); });
  });
  EXPECT_EQ(without_device, "instance ptr not initialized");

  std::string without_model;
  TestMcDevice device([&] { without_model = thrown_message([] { hw::timer::start_pwm(); }); });
  // Must be cleared before run(), whose body starts the PWM and expects to find no model.
  device.has_model = false;
  device.run();
  EXPECT_EQ(without_model, "motor model is not set - was the simulation started?");
}

}  // namespace
