// The application between the command handler and the controller on a running device: the
// output's sign and mode rules of the motion commands, input gating and its nested locks, the
// current limits, and the state feed's period and packets.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "app_test_device.h"
#include "fed_states.h"
#include "vela_mc/state_feed_period.h"

namespace vela_mc_test {
namespace {

using fault = vela::FaultType_wrapper_t;
using units::angle::degree_t;
using units::current::ampere_t;
using units::dutycycle_dim::dutycycle_t;
using units::frequency::hertz_t;
using units::temperature::celsius_t;

class VelaMcMotion : public testing::Test {
 protected:
  void SetUp() override { device.boot(); }
  AppTestDevice device;
};

TEST_F(VelaMcMotion, CommandsInTheOutputsTerms) {
  device.on_thread([] {
    vela::vela_mc_t& mc = vela::vela_mc;
    vela::foc_controller_t& foc = mc.get_controller();
    mc.conf.invert_direction = true;
    mc.conf.gear_ratio = 6.0f;
    mc.set_dutycycle(dutycycle_t(0.5f));
    EXPECT_FLOAT_EQ(foc.duty_target.value(), -0.5f);
    foc.output_dutycycle = dutycycle_t(-0.5f);
    EXPECT_FLOAT_EQ(mc.get_output_dutycycle().value(), 0.5f);

    mc.conf.invert_direction = false;
    mc.limits.rel_max = ampere_t(4.0f);
    mc.limits.rel_min = ampere_t(-6.0f);
    mc.set_current_rel(0.5f);
    EXPECT_FLOAT_EQ(foc.current_cmd_q.value(), 2.0f);
    mc.set_current_rel(-0.5f);
    EXPECT_FLOAT_EQ(foc.current_cmd_q.value(), -3.0f);

    mc.set_position_target(degree_t(370.0f));
    EXPECT_NEAR(foc.get_position_target().value(), 10.0f, 1e-4f);
    mc.conf.use_multi_turn_position = true;
    mc.set_position_target(degree_t(370.0f));
    EXPECT_FLOAT_EQ(foc.get_position_target().value(), 370.0f);
    mc.release_motor();
  });
}

TEST_F(VelaMcMotion, InputLocksNestAndRestoreTheHeartbeat) {
  device.on_thread([] {
    vela::vela_mc_t& mc = vela::vela_mc;
    EXPECT_TRUE(mc.is_input_allowed());
    {
      const vela::vela_mc_t::InputLock calibration(mc);
      EXPECT_FALSE(mc.is_input_allowed());
      EXPECT_EQ(mc.heartbeat.get_timeout(), 60000);
      {
        const vela::vela_mc_t::InputLock second(mc);
        // A store inside the locks takes and releases its own.
        EXPECT_TRUE(mc.store_configuration(nullptr));
        EXPECT_FALSE(mc.is_input_allowed());
        EXPECT_EQ(mc.heartbeat.get_timeout(), 60000);
      }
      EXPECT_FALSE(mc.is_input_allowed());
      EXPECT_EQ(mc.heartbeat.get_timeout(), 60000);
    }
    EXPECT_TRUE(mc.is_input_allowed());
    EXPECT_EQ(mc.heartbeat.get_timeout(), 1000);
    EXPECT_EQ(mc.input_locked, 0);

    const vela::vela_mc_t::InputLock lock(mc);
    mc.lock_override_once();
    EXPECT_TRUE(mc.is_input_allowed());
  });
}

TEST_F(VelaMcMotion, TemperatureDeratesTheLimits) {
  struct Case {
    float temperature;
    float phase_max;
    float phase_min;
    vela::FaultType result;
  };
  device.on_thread([] {
    vela::vela_mc_t& mc = vela::vela_mc;
    mc.conf.phase_current_max = ampere_t(5.0f);
    mc.conf.phase_current_min = ampere_t(-5.0f);
    mc.conf.current_scale_max = 1.0f;
    mc.conf.current_scale_min = 1.0f;
    mc.conf.board_temp_limit_soft = celsius_t(80.0f);
    mc.conf.board_temp_limit_hard = celsius_t(90.0f);
    mc.conf.accel_temp_limit_dec_rate = celsius_t(0.15f);
    mc.conf.cc_min_current = ampere_t(0.1f);
    for (const Case& c : {Case{76.0f, 2.5f, -5.0f, fault::NoFault}, Case{85.0f, 0.1f, -2.5f, fault::NoFault},
                          Case{91.0f, 0.1f, -0.1f, fault::BoardOverheat}}) {
      SCOPED_TRACE(c.temperature);
      mc.state.board_temp = celsius_t(c.temperature);
      mc.state.motor_temp = celsius_t(c.temperature);
      vela::current_limits_t limits;
      EXPECT_EQ(mc.update_current_limits(limits), c.result);
      EXPECT_NEAR(limits.phase_max.value(), c.phase_max, 1e-5f);
      EXPECT_NEAR(limits.phase_min.value(), c.phase_min, 1e-5f);
    }
  });
}

TEST_F(VelaMcMotion, SpeedAndSupplyVoltageDerateTheLimits) {
  device.on_thread([] {
    vela::vela_mc_t& mc = vela::vela_mc;
    vela::foc_controller_t& foc = mc.get_controller();
    mc.state.board_temp = celsius_t(25.0f);
    mc.state.motor_temp = celsius_t(25.0f);
    const float p_max = mc.conf.phase_current_max.value() * mc.conf.current_scale_max;
    // 90,000 electrical rpm of 100,000 with the derating from 80 %: half the motoring limit.
    foc.e_speed = units::angular_velocity::radian_per_second_t(90000.0f * 3.14159265f / 30.0f);
    vela::current_limits_t limits;
    mc.update_current_limits(limits);
    EXPECT_NEAR(limits.phase_max.value(), p_max / 2.0f, 1e-3f);
    foc.e_speed = units::angular_velocity::radian_per_second_t(0.0f);

    // About 9 V between the hard (8 V) and soft (10 V) limits: half the supply current.
    auto& bus = std::get<1>(mc.adcAdapter().groups).buffer[hw::adc::kBusVoltageReading];
    bus = 596;
    const float v = mc.get_bus_voltage().value();
    ASSERT_NEAR(v, 9.0f, 0.01f);
    mc.update_current_limits(limits);
    const float ramp = mc.conf.supply_current_max.value() * (v - 8.0f) / 2.0f;
    EXPECT_NEAR(limits.supply_max.value(), std::fmin(ramp, mc.conf.max_motor_power.value() / v), 1e-4f);
  });
}

TEST_F(VelaMcMotion, ChargeAndEnergyOfOneInterrupt) {
  device.on_thread([] {
    vela::vela_mc_t& mc = vela::vela_mc;
    vela::foc_controller_t& foc = mc.get_controller();
    mc.get_charge_drawn(true);
    mc.get_energy_drawn(true);
    foc.iq_filter = ampere_t(1.0f);  // filtered total current above 0.16504028 A
    foc.vq = units::voltage::volt_t(1.0f);
    foc.tot_current_in = ampere_t(1.0f);
    mc.on_adc_interrupt(units::time::microsecond_t(50.0f));
    const float v = mc.get_bus_voltage().value();
    EXPECT_EQ(mc.get_charge_drawn(false).value(), 50.0f / 3.6e9f);
    EXPECT_EQ(mc.get_energy_drawn(false).value(), 50.0f * v / 3.6e9f);
    EXPECT_EQ(mc.get_charge_regened(false).value(), 0.0f);
    foc.iq_filter = ampere_t(0.1f);  // idle: nothing is summed
    mc.on_adc_interrupt(units::time::microsecond_t(50.0f));
    EXPECT_EQ(mc.get_charge_drawn(true).value(), 50.0f / 3.6e9f);
    EXPECT_EQ(mc.get_charge_drawn(false).value(), 0.0f);
    // Averages: one read per interrupt, NaN for a second read without one in between.
    EXPECT_FALSE(std::isnan(mc.read_reset_avg_input_current().value()));
    EXPECT_TRUE(std::isnan(mc.read_reset_avg_input_current().value()));
  });
}

TEST_F(VelaMcMotion, MismatchedCurrentsOnThe357thCheck) {
  device.on_thread([] { vela::vela_mc.set_dutycycle(dutycycle_t(0.05f)); });
  device.run(5ms);
  std::vector<vela::FaultType> seen;
  device.on_thread([&] {
    vela::vela_mc_t& mc = vela::vela_mc;
    mc.mismatch_filter = 0.0f;
    for (int i = 0; i < 357; ++i) {
      mc.get_controller().current_unbalance = mc.conf.phase_current_max;  // above a tenth
      mc.periodic_checks_update(units::time::microsecond_t(1000.0f));
      seen.push_back(mc.get_fault());
    }
    EXPECT_FALSE(mc.is_running());
  });
  EXPECT_EQ(seen[355], fault::NoFault);
  EXPECT_EQ(seen[356], fault::MismatchedCurrents);
}

TEST_F(VelaMcMotion, AHotBoardRaisesBoardOverheatFromTheChecks) {
  device.on_thread([] { vela::vela_mc.set_dutycycle(dutycycle_t(0.05f)); });
  device.run(5ms);
  device.model.motor_temp = celsius_t(120.0f);  // the simulated NTC follows the winding
  device.run(100ms);
  EXPECT_EQ(device.read([] { return vela::vela_mc.get_fault(); }), fault::BoardOverheat);
  EXPECT_FALSE(device.read([] { return vela::vela_mc.is_running(); }));
  EXPECT_GT(device.read([] { return vela::vela_mc.temp_fet_filtered().value(); }), 90.0f);
}

TEST_F(VelaMcMotion, StateFeedFrequencies) {
  struct Case {
    float hertz;
    sysinterval_t ticks;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const Case& c : {Case{30.0f, 333}, Case{1000.0f, 10}, Case{2000.0f, 10}, Case{0.0f, TIME_INFINITE},
                        Case{50.0f, 200}, Case{nan, TIME_INFINITE}, Case{-5.0f, TIME_INFINITE}}) {
    SCOPED_TRACE(c.hertz);
    device.on_thread([&] { vela::vela_mc.set_state_feed_freq(hertz_t(c.hertz)); });
    EXPECT_EQ(device.read([] { return vela::vela_mc.state_feed_period(); }), c.ticks);
  }
}

TEST_F(VelaMcMotion, FedPacketsCarryTheDefaultMembers) {
  device.host.packets.clear();
  device.on_thread([] { vela::vela_mc.set_state_feed_freq(hertz_t(100.0f)); });
  device.run(100ms);
  std::vector<std::vector<std::byte>> states;
  for (const auto& packet : device.host.packets) {
    if (!packet.empty() && packet[0] == std::byte{235}) states.push_back(packet);
  }
  ASSERT_GE(states.size(), 10u);
  ASSERT_LE(states.size(), 11u);
  // board_temp, input_current, dutycycle, speed, input_voltage (4 bytes each), fault (1),
  // position, input_power, timestamp (4 each).
  for (const auto& packet : states) EXPECT_EQ(packet.size(), 1u + 33u);
  float input_voltage = 0.0f;
  std::memcpy(&input_voltage, states.back().data() + 1 + 16, 4);
  EXPECT_NEAR(input_voltage, 48.0f, 0.5f);
  EXPECT_EQ(states.back()[1 + 20], std::byte{0});  // NoFault
  std::uint32_t t0 = 0;
  std::uint32_t t1 = 0;
  std::memcpy(&t0, states[states.size() - 2].data() + 1 + 29, 4);
  std::memcpy(&t1, states.back().data() + 1 + 29, 4);
  EXPECT_EQ(t1 - t0, 10u);  // milliseconds

  // Off: no more uploads, and a single upload asked for sends nothing.
  device.on_thread([] {
    vela::vela_mc.set_state_feed_freq(hertz_t(0.0f));
    vela::vela_mc.upload_state_once();
  });
  device.host.packets.clear();
  device.run(50ms);
  EXPECT_TRUE(device.host.packets.empty());
}

// The time stamps (milliseconds) of the fed states among the packets, in order.
std::vector<std::uint32_t> fed_state_times(const std::vector<std::vector<std::byte>>& packets) {
  std::vector<std::uint32_t> times;
  for (const vela::feed_state_t& state : fed_states(packets)) times.push_back(state.timestamp);
  return times;
}

std::vector<std::uint32_t> gaps(const std::vector<std::uint32_t>& times) {
  std::vector<std::uint32_t> between;
  for (std::size_t i = 1; i < times.size(); ++i) between.push_back(times[i] - times[i - 1]);
  return between;
}

// A procedure holds the thread of the command that started it, so its link answers no state
// request: the state goes out at 50 Hz while an input lock holds, unless a feed of its own runs.
struct LockedFeedCase {
  const char* name;
  float feed_hertz;        // before the lock
  float feed_hertz_later;  // set 100 ms into the lock, unless NaN
  std::chrono::milliseconds lock;
  std::size_t states_during;               // sent while the lock holds
  std::vector<std::uint32_t> gaps_during;  // between them
  std::size_t states_after;                // in the 100 ms after it
};

class LockedFeed : public VelaMcMotion, public testing::WithParamInterface<LockedFeedCase> {};

TEST_P(LockedFeed, StatesWhileAnInputLockHolds) {
  const LockedFeedCase& c = GetParam();
  device.on_thread([&] { vela::vela_mc.set_state_feed_freq(hertz_t(c.feed_hertz)); });
  device.run(100ms);
  std::optional<vela::vela_mc_t::InputLock> lock;
  device.host.packets.clear();
  device.on_thread([&] { lock.emplace(vela::vela_mc); });
  if (!std::isnan(c.feed_hertz_later)) {
    device.run(100ms);
    device.on_thread([&] { vela::vela_mc.set_state_feed_freq(hertz_t(c.feed_hertz_later)); });
    device.run(c.lock - 100ms);
  } else {
    device.run(c.lock);
  }
  const std::vector<std::uint32_t> during = fed_state_times(device.host.packets);
  device.host.packets.clear();
  device.on_thread([&] { lock.reset(); });
  device.run(100ms);
  EXPECT_EQ(during.size(), c.states_during);
  EXPECT_EQ(gaps(during), c.gaps_during);
  EXPECT_EQ(fed_state_times(device.host.packets).size(), c.states_after);
  // The periodic feed's own period shows, not the lock's.
  EXPECT_EQ(device.read([] { return vela::vela_mc.state_feed_period(); }),
            vela::state_feed_period_ticks(hertz_t(std::isnan(c.feed_hertz_later) ? c.feed_hertz : c.feed_hertz_later)));
}

INSTANTIATE_TEST_SUITE_P(
    Procedures, LockedFeed,
    testing::Values(
        LockedFeedCase{"NoFeed", 0.0f, std::nanf(""), 100ms, 5, {20, 20, 20, 20}, 0},
        LockedFeedCase{"NoFeedAndALockShorterThanItsPeriod", 0.0f, std::nanf(""), 15ms, 0, {}, 0},
        LockedFeedCase{"AFeedOfItsOwn", 10.0f, std::nanf(""), 300ms, 3, {100, 100}, 1},
        // The new feed sends at once, in the same millisecond as the lock's last state.
        LockedFeedCase{"AFeedStartedDuringTheLock", 0.0f, 10.0f, 300ms, 8, {20, 20, 20, 20, 0, 100, 100}, 1},
        // Its state at the stop, then the lock's from one period later.
        LockedFeedCase{"AFeedStoppedDuringTheLock", 10.0f, 0.0f, 300ms, 11, {20, 20, 20, 20, 20, 20, 20, 20, 20, 20},
                       0}),
    [](const testing::TestParamInfo<LockedFeedCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vela_mc_test
