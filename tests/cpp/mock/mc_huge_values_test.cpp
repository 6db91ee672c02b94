// Finite values that reach a running firmware as huge numbers: a heartbeat time-out beyond the
// range of its millisecond count. Whatever the controller took in, the next good configuration
// and speed command turn the actuator.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "app_utils/serial_buffer.h"
#include "mc_turns.h"
#include "test_support/bytes.h"

namespace mc_test {
namespace {

using app_utils::serial::make_buffer;
using vela_test::bytes;
using u8 = std::uint8_t;
using conf_t = vela::vela_mc_conf_t;

constexpr float kMax = std::numeric_limits<float>::max();

// A SetVelaConf request that applies every member of conf without storing it.
Packet applying(const conf_t& conf) { return joined(bytes({13, 0, 0}), members_of(conf)); }

// ---- Heartbeat time-outs beyond the range of a millisecond count ------------------------------

// From 2^63 ms (about 9.22e18) on, the whole milliseconds do not fit the 64-bit count; the count
// saturates rather than turn into a negative time-out that no pulse can meet.
class HeartbeatTimeout : public testing::TestWithParam<float> {};

TEST_P(HeartbeatTimeout, BeyondTheRangeOfItsCountLetsTheActuatorTurn) {
  McFirmwareDevice mc;
  conf_t conf = live_configuration(mc);
  conf.heartbeat_timeout = units::time::millisecond_t(GetParam());
  EXPECT_EQ(mc.exchange(applying(conf)), Packets{bytes({13, 0})});
  expect_it_turns(mc);
}

TEST_P(HeartbeatTimeout, StoredBeyondTheRangeOfItsCountLetsTheActuatorTurnAfterTheStart) {
  conf_t stored = quiet_configuration(vela::VelaModel_wrapper_t::VELA_K_110, "m");
  stored.heartbeat_timeout = units::time::millisecond_t(GetParam());
  McFirmwareDevice mc(stored, vela::VelaModel_wrapper_t::VELA_K_110, nullptr);
  expect_it_turns(mc);
}

INSTANTIATE_TEST_SUITE_P(Milliseconds, HeartbeatTimeout, testing::Values(9.2e18f, 9.3e18f, 1e19f, 1e38f, kMax));

}  // namespace
}  // namespace mc_test
