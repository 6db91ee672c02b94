// A script holds the gateway's simulation between its calls while the controllers behind it run
// freely: they wait for the held gateway also when the script's thread lacks a core for longer
// than the coupling's real-time bound. Ahead of the gateway, a controller would take every request
// through it late by its lead, past the request's time-out on the gateway's clock.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "gateway_group_device.h"
#include "mock/sim_clock.h"

namespace gateway_sim_test {
namespace {

// A controller's clock passes the gateway's by at most its step in progress.
constexpr std::chrono::microseconds kOneStep = 10ms;

TEST(GatewayHeldByAScript, KeepsItsControllersPastTheRealTimeBound) {
  GatewayGroup group;
  group.gateway->pause();
  // As a script's thread that gets no core for longer than the bound, holding the gateway.
  std::this_thread::sleep_for(vela::sim_clock::kRealTimeBound + 1s);
  const std::chrono::microseconds held_at = group.gateway->simulated_time();
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_LE(group.mc(i).simulated_time(), held_at + kOneStep)
        << "controller " << i << " ran ahead of the gateway held at " << held_at.count() << "us";
  }
}

}  // namespace
}  // namespace gateway_sim_test
