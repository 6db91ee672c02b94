// Proof that the running application allocates nothing per interrupt, check or feed pass: a
// second of a driven motor with the state feed at 100 Hz and an armed sampler, counted with the
// program's replacement of the global operator new (vela_allocation_counter).
#include <gtest/gtest.h>

#include "app_test_device.h"
#include "test_support/allocation_counter.h"

namespace vela_mc_test {
namespace {

TEST(VelaMcAllocation, RunningDeviceAllocatesNothing) {
  AppTestDevice device;
  device.boot();
  device.host.packets.reserve(200);
  device.on_thread([] {
    vela::vela_mc.set_state_feed_freq(units::frequency::hertz_t(100.0f));
    vela::vela_mc.set_dutycycle(units::dutycycle_dim::dutycycle_t(0.05f));
    vela::vela_mc.heartbeat.configure(0);
  });
  device.run(20ms);  // every first-use allocation made
  const std::size_t packets_before = device.host.packets.size();
  const std::size_t before = vela_test::allocation_count();
  device.run(1000ms);
  const std::size_t after = vela_test::allocation_count();
  const std::size_t packets = device.host.packets.size() - packets_before;
  EXPECT_GE(packets, 99u);
  // The only allocations: the test's own copy of each packet it captured.
  EXPECT_EQ(after - before, packets);
  EXPECT_TRUE(device.read([] { return vela::vela_mc.is_running(); }));
}

}  // namespace
}  // namespace vela_mc_test
