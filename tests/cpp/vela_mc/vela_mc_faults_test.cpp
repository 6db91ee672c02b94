// The application's fault path on a running device: the supply check of the control
// interrupt, the bridge stop, the history and its count, self-clearing with its reports, and
// the heartbeat with its brake rules.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "app_test_device.h"

namespace vela_mc_test {
namespace {

using fault = vela::FaultType_wrapper_t;
using mode = vela::ControlMode_wrapper_t;
using units::current::ampere_t;
using units::dutycycle_dim::dutycycle_t;
using units::time::microsecond_t;
using units::time::millisecond_t;

// Bus-voltage counts: about 1.5 V, 48 V and 58 V.
constexpr std::uint16_t kLow = 100;
// Full scale, 4095 counts, reads about 61.8 V, so one count is about 0.0151 V and 3180 counts are
// about 48 V.
constexpr std::uint16_t kGood = 3180;
constexpr std::uint16_t kHigh = 4000;

std::vector<std::vector<std::byte>> fault_reports(const CapturingSender& host) {
  std::vector<std::vector<std::byte>> reports;
  for (const auto& packet : host.packets) {
    // The test for an empty packet has to come first, since packet[0] needs a byte to read. The
    // order of sending is kept, and the tests compare it.
    if (!packet.empty() && packet[0] == std::byte{20}) reports.push_back(packet);
  }
  return reports;
}

// The complete expected packet: whole vectors are compared, so a report with extra bytes would not
// match.
std::vector<std::byte> report(vela::FaultType code) {
  return {std::byte{20}, std::byte{5}, static_cast<std::byte>(code)};
}

// Each test starts with the motor driven, because a bridge that never ran could not show that a
// fault stops it. The fatal check in SetUp keeps the test body from running otherwise.
class VelaMcFaults : public testing::Test {
 protected:
  void SetUp() override {
    device.boot();
    device.on_thread([] { vela::vela_mc.set_dutycycle(dutycycle_t(0.05f)); });
    device.run(5ms);
    ASSERT_TRUE(device.read([] { return vela::vela_mc.is_running(); }));
  }

  AppTestDevice device;
};

struct SupplyCase {
  std::string name;
  std::vector<std::uint16_t> counts;  // bus-voltage count of each control interrupt
  std::size_t raised_at;              // 1-based interrupt that raises the fault
  vela::FaultType raised;
  std::optional<float> supply_max;    // volts; the configured one when none
};

TEST_F(VelaMcFaults, SupplyFaultOnTheEighthConsecutiveInterrupt) {
  const std::vector<std::uint16_t> low8(8, kLow);
  // Seven low samples, a good one, then eight low ones: the good sample clears the count, so the
  // fault comes at interrupt 7 + 1 + 8 = 16 and not at the eighth.
  std::vector<std::uint16_t> reset_between(7, kLow);
  reset_between.push_back(kGood);
  reset_between.insert(reset_between.end(), 8, kLow);
  std::vector<std::uint16_t> alternating;
  // Low at even and high at odd indexes, so the eighth sample, index 7, is high. The sample that
  // completes the count names the fault, hence OverVoltage.
  for (int i = 0; i < 8; ++i) alternating.push_back(i % 2 == 0 ? kLow : kHigh);
  // A full-scale count is expected to raise OverVoltage whatever maximum is configured, even 100
  // V, which the reading of about 61.8 V does not reach.
  const std::vector<SupplyCase> cases{
      {"eight low", low8, 8, fault::UnderVoltage, std::nullopt},
      {"one good sample restarts the count", reset_between, 16, fault::UnderVoltage, std::nullopt},
      {"under and over share the count", alternating, 8, fault::OverVoltage, std::nullopt},
      // Full scale reads about 61.8 V: it cannot show a bus above a maximum beyond it.
      {"full scale under a maximum it cannot exceed", std::vector<std::uint16_t>(8, 4095), 8, fault::OverVoltage, 100.0f},
      {"full scale under a maximum just above its reading", std::vector<std::uint16_t>(8, 4095), 8, fault::OverVoltage, 61.81f},
      {"full scale above the maximum", std::vector<std::uint16_t>(8, 4095), 8, fault::OverVoltage, 52.0f},
  };
  for (const SupplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new device for each case, so that neither samples counted earlier nor older history
    // entries reach the expected history count of 1.
    AppTestDevice fresh;
    fresh.boot();
    fresh.on_thread([] { vela::vela_mc.set_dutycycle(dutycycle_t(0.05f)); });
    fresh.run(5ms);
    std::vector<vela::FaultType> seen;
    bool running_after = true;
    std::uint64_t history = 0;
    fresh.on_thread([&] {
      vela::vela_mc_t& mc = vela::vela_mc;
      if (c.supply_max) mc.conf.supply_voltage_max = units::voltage::volt_t(*c.supply_max);
      // The test writes the bus sample into the ADC buffer and calls the interrupt handler itself,
      // so it decides what each interrupt sees and can read the fault after every one.
      auto& bus = std::get<1>(mc.adcAdapter().groups).buffer[hw::adc::kBusVoltageReading];
      for (const std::uint16_t count : c.counts) {
        bus = count;
        mc.on_adc_interrupt(microsecond_t(33.0f));
        seen.push_back(mc.get_fault());
      }
      running_after = mc.is_running();
      history = mc.get_fault_history().count;
    });
    // Fatal, because the checks below index seen by position.
    ASSERT_EQ(seen.size(), c.counts.size());
    // Written as i + 1 so that the fault-free range ends just before the raising interrupt: for
    // raised_at 8 it covers indexes 0 to 6, and index 7 has to hold the fault.
    for (std::size_t i = 0; i + 1 < c.raised_at; ++i) EXPECT_EQ(seen[i], fault::NoFault) << i;
    EXPECT_EQ(seen[c.raised_at - 1], c.raised);
    EXPECT_FALSE(running_after);
    EXPECT_EQ(history, 1u);
  }
}

TEST_F(VelaMcFaults, LowSupplyStopsTheBridgeAndClearsAfterTheHoldOff) {
  device.model.env.v_supply = units::voltage::volt_t(5.0f);
  device.run(2ms);
  EXPECT_EQ(device.read([] { return vela::vela_mc.get_fault(); }), fault::UnderVoltage);
  EXPECT_FALSE(device.read([] { return vela::vela_mc.is_running(); }));
  EXPECT_EQ(device.read([] { return vela::vela_mc.get_fault_history().newest().fault; }), fault::UnderVoltage);
  // Low samples go on after the fault is raised, but the same fault is reported once.
  EXPECT_EQ(fault_reports(device.host), std::vector<std::vector<std::byte>>{report(fault::UnderVoltage)});

  device.model.env.v_supply = units::voltage::volt_t(48.0f);
  device.run(450ms);  // fault_stop_time is 500 ms after the last low sample
  EXPECT_EQ(device.read([] { return vela::vela_mc.get_fault(); }), fault::UnderVoltage);
  EXPECT_FALSE(device.read([] { return vela::vela_mc.is_input_allowed(); }));
  // 450 + 100 = 550 ms, past the hold-off of 500 ms. The clearing sends a NoFault report of its
  // own but adds no history entry, so the count stays 1.
  device.run(100ms);
  EXPECT_EQ(device.read([] { return vela::vela_mc.get_fault(); }), fault::NoFault);
  EXPECT_EQ(fault_reports(device.host), (std::vector<std::vector<std::byte>>{report(fault::UnderVoltage), report(fault::NoFault)}));
  EXPECT_EQ(device.read([] { return vela::vela_mc.get_fault_history().count; }), 1u);
}

TEST_F(VelaMcFaults, StorageFaultsStayUntilCleared) {
  device.on_thread([] { vela::vela_mc.set_fault_state(fault::EEPROMWrite); });
  // Longer than the 500 ms after which a supply fault clears itself. The hold-off reads zero and
  // the fault still stands, so it takes an explicit clear to end it.
  device.run(600ms);
  EXPECT_EQ(device.read([] { return vela::vela_mc.get_fault(); }), fault::EEPROMWrite);
  EXPECT_EQ(device.read([] { return vela::vela_mc.holdoff.value(); }), 0.0f);
  device.on_thread([] { vela::vela_mc.clear_fault_state(); });
  EXPECT_EQ(device.read([] { return vela::vela_mc.get_fault(); }), fault::NoFault);
}

TEST_F(VelaMcFaults, AChangeWhileTheReportIsSentIsReportedToo) {
  device.host.during_send = [](const std::vector<std::byte>& packet) {
    // The second fault is raised from within the sending of the first report. The hook matches
    // that one packet, so the report it causes does not trigger it again.
    if (packet == report(fault::EEPROMWrite)) vela::vela_mc.set_fault_state(fault::EEPROMRead);
  };
  device.on_thread([] { vela::vela_mc.set_fault_state(fault::EEPROMWrite); });
  device.run(5ms);
  device.host.during_send = nullptr;
  EXPECT_EQ(device.read([] { return vela::vela_mc.get_fault(); }), fault::EEPROMRead);
  EXPECT_EQ(fault_reports(device.host),
            (std::vector<std::vector<std::byte>>{report(fault::EEPROMWrite), report(fault::EEPROMRead)}));
}

TEST_F(VelaMcFaults, HistoryCountRules) {
  struct Snapshot {
    std::uint64_t count;
    vela::FaultType entry0;
    vela::FaultType entry24;
  };
  std::vector<Snapshot> after;  // after each raise
  device.on_thread([&] {
    vela::vela_mc_t& mc = vela::vela_mc;
    // The history holds 25 entries, and raise n goes to entry (n - 1) % 25: the 26th to entry 0,
    // the 50th to entry 24. The count runs up to 49 and falls back to 25 on the 50th raise, so a
    // full history keeps a count from 25 to 49.
    for (int i = 0; i < 50; ++i) {
      // Alternating codes, each a new fault; the last of all is MismatchedCurrents.
      mc.set_fault_state(i == 49 ? fault::MismatchedCurrents : i % 2 == 0 ? fault::OverCurrent : fault::OverVoltage);
      after.push_back({mc.get_fault_history().count, mc.get_fault_history().entries[0].fault,
                       mc.get_fault_history().entries[24].fault});
    }
    // The same fault again: no entry, the hold-off restarts.
    mc.holdoff = millisecond_t(1.0f);
    EXPECT_FALSE(mc.set_fault_state(fault::MismatchedCurrents));
    EXPECT_EQ(mc.holdoff.value(), mc.conf.fault_stop_time.value());
    EXPECT_EQ(mc.get_fault_history().count, 25u);
  });
  ASSERT_EQ(after.size(), 50u);
  // after is indexed from 0, so after[24] is the state following the 25th raise.
  EXPECT_EQ(after[24].count, 25u);
  EXPECT_EQ(after[25].count, 26u);
  EXPECT_EQ(after[25].entry0, fault::OverVoltage);  // the 26th overwrote entry 0
  EXPECT_EQ(after[48].count, 49u);
  EXPECT_EQ(after[49].count, 25u);
  EXPECT_EQ(after[49].entry24, fault::MismatchedCurrents);
}

TEST(VelaMcHeartbeat, ExpiresOnlyWhileRunning) {
  AppTestDevice device;
  device.boot();
  device.on_thread([] { vela::vela_mc.heartbeat.reset(); });
  // Half as long again as the 1000 ms time-out, with no motion command given: an expired heartbeat
  // raises nothing while the motor is not running.
  device.run(1500ms);
  EXPECT_EQ(device.read([] { return vela::vela_mc.get_fault(); }), fault::NoFault);
  EXPECT_EQ(device.read([] { return vela::vela_mc.heartbeat.get_timeout(); }), 1000);
}

TEST(VelaMcHeartbeat, ExpiresOnTheFirstCheckAfterItsTimeOut) {
  AppTestDevice device;
  device.boot();
  device.on_thread([] {
    vela::vela_mc.set_dutycycle(dutycycle_t(0.05f));
    vela::vela_mc.heartbeat.reset();
  });
  device.run(999ms);
  EXPECT_EQ(device.read([] { return vela::vela_mc.get_fault(); }), fault::NoFault);
  // 999 + 3 = 1002 ms since the reset, which leaves the periodic check a few milliseconds to
  // notice the expiry.
  device.run(3ms);
  EXPECT_EQ(device.read([] { return vela::vela_mc.get_fault(); }), fault::Heartbeat);
}

TEST_F(VelaMcFaults, ExpiredHeartbeatBrakesAsConfigured) {
  struct Case {
    float brake_current;
    mode::EnumType mode_after;
    float current_command;
  };
  // The sign of the configured current picks the reaction: negative releases the motor, zero holds
  // current mode at 0 A, and positive brakes with that current.
  for (const Case& c : {Case{-1.0f, mode::None, 0.0f}, Case{0.0f, mode::Current, 0.0f},
                        Case{2.0f, mode::ActiveBrake, 2.0f}}) {
    SCOPED_TRACE(c.brake_current);
    device.on_thread([] {
      // Replaces the backdated pulse of the previous case; without it the heartbeat would count as
      // expired again as soon as the motor runs.
      vela::vela_mc.heartbeat.reset();
      vela::vela_mc.set_dutycycle(dutycycle_t(0.05f));
    });
    device.run(5ms);
    device.on_thread([&] {
      vela::vela_mc_t& mc = vela::vela_mc;
      ASSERT_TRUE(mc.is_running());
      mc.clear_fault_state();
      mc.conf.heartbeat_brake_current = ampere_t(c.brake_current);
      // At 10 ticks per millisecond, 1000 ms are 10,000 ticks. The system time is unsigned, so the
      // subtraction may wrap and the elapsed time still comes out as 10,001.
      mc.heartbeat.last_pulse = chVTGetSystemTime() - 10001;  // one tick past 1000 ms
      mc.check_heartbeat();
      EXPECT_EQ(mc.get_fault(), fault::Heartbeat);
      EXPECT_EQ(mc.get_controller().get_control_mode(), c.mode_after);
      EXPECT_EQ(mc.get_controller().current_cmd_q.value(), c.current_command);
      // A standing fault blocks input, so it has to be cleared for the next case to start the
      // motor.
      mc.clear_fault_state();
    });
  }
}

}  // namespace
}  // namespace vela_mc_test
