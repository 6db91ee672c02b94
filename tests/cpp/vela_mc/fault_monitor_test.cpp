// The fault path: what a raise records and reports, the hold-off, self-clearing and the
// clearing calls that report nothing.
#include "vela_mc/fault_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using vela::FaultType;
using vela::FaultType_wrapper_t;
using units::time::microsecond_t;
using units::time::millisecond_t;

// A recording owner stands in for the controller that the monitor calls back. Raising a new fault
// stores it in the history, asks the owner to fill in the snapshot, sets the pending flags, wakes
// the state feed and starts the hold-off. Each holdoff_update call then takes its time step off
// the hold-off, and once that has run out it clears a self-clearing fault. The tests drive these
// steps by hand in 1 ms checks and compare the wakes, flags and history entries left behind.
class RecordingOwner : public vela::fault_monitor_t::owner_t {
 public:
  void fill_fault_context(vela::fault_context_t& entry) override {
    entry.cycles_running = ++snapshots;
    // Keeps the code as it stands at the moment of the call, which shows that the monitor writes
    // it before asking for the snapshot.
    fault_seen_by_snapshot.push_back(entry.fault);
  }
  void wake_state_feed() override { ++wakes; }
  millisecond_t fault_stop_time() const override { return stop_time; }

  std::uint32_t snapshots = 0;
  std::vector<FaultType> fault_seen_by_snapshot;
  int wakes = 0;
  millisecond_t stop_time{500.0f};
};

class FaultMonitor : public testing::Test {
 protected:
  // Runs checks of 1 ms until the fault is gone; returns how many it took (0 when it stays).
  int checks_until_clear(int limit) {
    for (int check = 1; check <= limit; ++check) {
      // The step is given in microseconds and the hold-off is kept in milliseconds: 1000 us takes
      // off 1.
      monitor.holdoff_update(microsecond_t(1000.0f));
      if (monitor.fault == FaultType_wrapper_t::NoFault) return check;
    }
    return 0;
  }

  // Declared before the monitor because members are built in order and the monitor is constructed
  // with a reference to it.
  RecordingOwner owner;
  vela::fault_monitor_t monitor{owner};
};

TEST_F(FaultMonitor, ANewFaultIsRecordedReportedAndSet) {
  EXPECT_TRUE(monitor.set_fault_state(FaultType_wrapper_t::OverCurrent));
  EXPECT_EQ(monitor.get_fault(), FaultType_wrapper_t::OverCurrent);
  EXPECT_EQ(monitor.holdoff.value(), 500.0f);
  EXPECT_TRUE(monitor.fault_changed);
  EXPECT_TRUE(monitor.fault_state_pending);
  EXPECT_EQ(owner.wakes, 1);
  ASSERT_EQ(monitor.fault_history.count, 1u);
  EXPECT_EQ(monitor.fault_history.entries[0].fault, FaultType_wrapper_t::OverCurrent);
  EXPECT_EQ(monitor.fault_history.entries[0].cycles_running, 1u);
  // The snapshot sees the code it is taken for.
  EXPECT_EQ(owner.fault_seen_by_snapshot,
            (std::vector<FaultType>{FaultType_wrapper_t::OverCurrent}));
}

TEST_F(FaultMonitor, RaisingThePresentFaultOnlyRestartsTheHoldOff) {
  monitor.set_fault_state(FaultType_wrapper_t::UnderVoltage);
  // Both flags are lowered by hand so that a repeated raise which set them again would be noticed.
  monitor.fault_changed = false;
  monitor.fault_state_pending = false;
  for (int i = 0; i < 100; ++i) monitor.holdoff_update(microsecond_t(1000.0f));
  EXPECT_EQ(monitor.holdoff.value(), 400.0f);
  // False means nothing new: no entry, no wake and no flag, just the hold-off put back from 400 to
  // the full 500 ms.
  EXPECT_FALSE(monitor.set_fault_state(FaultType_wrapper_t::UnderVoltage));
  EXPECT_EQ(monitor.holdoff.value(), 500.0f);
  EXPECT_EQ(monitor.fault_history.count, 1u);
  EXPECT_EQ(owner.wakes, 1);
  EXPECT_FALSE(monitor.fault_changed);
  EXPECT_FALSE(monitor.fault_state_pending);
}

TEST_F(FaultMonitor, ADifferentFaultReplacesThePresentOneAndBothStayInTheHistory) {
  monitor.set_fault_state(FaultType_wrapper_t::UnderVoltage);
  // The hold-off of the first fault does not block a different one; it is recorded and reported
  // like any new fault.
  EXPECT_TRUE(monitor.set_fault_state(FaultType_wrapper_t::OverCurrent));
  EXPECT_EQ(monitor.get_fault(), FaultType_wrapper_t::OverCurrent);
  ASSERT_EQ(monitor.fault_history.count, 2u);
  EXPECT_EQ(monitor.fault_history.entries[0].fault, FaultType_wrapper_t::UnderVoltage);
  EXPECT_EQ(monitor.fault_history.entries[1].fault, FaultType_wrapper_t::OverCurrent);
  EXPECT_EQ(owner.wakes, 2);
}

TEST_F(FaultMonitor, WithTheFaultFeedOffNothingIsReportedButTheFaultIsRecorded) {
  monitor.fault_feed_enabled = false;
  EXPECT_TRUE(monitor.set_fault_state(FaultType_wrapper_t::Heartbeat));
  EXPECT_FALSE(monitor.fault_state_pending);
  EXPECT_EQ(owner.wakes, 0);
  EXPECT_EQ(monitor.fault_history.count, 1u);
  // This flag does not depend on the feed setting, unlike the pending one.
  EXPECT_TRUE(monitor.fault_changed);
}

TEST_F(FaultMonitor, ASelfClearingFaultClearsOnTheCheckAfterItsHoldOffAndIsReported) {
  // An overcurrent seen for 10 ms: raised again on each of those interrupts' checks.
  monitor.set_fault_state(FaultType_wrapper_t::OverCurrent);
  for (int i = 0; i < 10; ++i) {
    monitor.holdoff_update(microsecond_t(1000.0f));
    // Each raise refills the 1 ms just taken off, so the loop ends with the full 500 ms left.
    monitor.set_fault_state(FaultType_wrapper_t::OverCurrent);
  }
  monitor.fault_state_pending = false;
  // 500 checks bring the hold-off to zero while the fault stays; the next one finds it at zero and
  // clears the fault.
  EXPECT_EQ(checks_until_clear(1000), 501);
  EXPECT_EQ(monitor.holdoff.value(), 0.0f);
  EXPECT_TRUE(monitor.fault_state_pending);
  // One wake for the raise and one for the clearing, which adds no history entry.
  EXPECT_EQ(owner.wakes, 2);
  EXPECT_EQ(monitor.fault_history.count, 1u);
}

struct ClearCase {
  FaultType fault;
  bool clears_itself;
};

class FaultMonitorClearing : public FaultMonitor,
                             public testing::WithParamInterface<ClearCase> {};

TEST_P(FaultMonitorClearing, OnlyTheSelfClearingSetClearsAfterTheHoldOff) {
  monitor.set_fault_state(GetParam().fault);
  // 600 checks are more than the 501 that clearing takes, so a fault still present afterwards
  // stays for good. The return value is not needed.
  checks_until_clear(600);
  EXPECT_EQ(monitor.fault == FaultType_wrapper_t::NoFault, GetParam().clears_itself);
  // Either way the hold-off has ended and motion inputs may pass again.
  EXPECT_EQ(monitor.holdoff.value(), 0.0f);
  // True only when no fault is left, so a latched fault keeps the idle result false even with the
  // hold-off at zero.
  EXPECT_EQ(monitor.holdoff_update(microsecond_t(1000.0f)), GetParam().clears_itself);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultMonitorClearing,
    testing::Values(ClearCase{FaultType_wrapper_t::OverVoltage, true},
                    ClearCase{FaultType_wrapper_t::UnderVoltage, true},
                    ClearCase{FaultType_wrapper_t::OverCurrent, true},
                    ClearCase{FaultType_wrapper_t::BoardOverheat, true},
                    ClearCase{FaultType_wrapper_t::MotorOverheat, true},
                    ClearCase{FaultType_wrapper_t::MismatchedCurrents, true},
                    ClearCase{FaultType_wrapper_t::Heartbeat, true},
                    ClearCase{FaultType_wrapper_t::PowerStage, false},
                    ClearCase{FaultType_wrapper_t::Encoder, false},
                    ClearCase{FaultType_wrapper_t::EEPROMStorage, false},
                    ClearCase{FaultType_wrapper_t::EEPROMRead, false},
                    ClearCase{FaultType_wrapper_t::EEPROMWrite, false}));

TEST_F(FaultMonitor, TheIdlePassComesOnlyWithNoHoldOffAndNoFault) {
  EXPECT_TRUE(monitor.holdoff_update(microsecond_t(1000.0f)));
  monitor.set_fault_state(FaultType_wrapper_t::EEPROMWrite);
  std::vector<bool> idle;
  // 500 checks use up the hold-off and two more run with it at zero; this fault does not clear
  // itself, so none may report idle.
  for (int i = 0; i < 502; ++i) idle.push_back(monitor.holdoff_update(microsecond_t(1000.0f)));
  EXPECT_EQ(std::count(idle.begin(), idle.end(), true), 0);
  monitor.clear_fault_state();
  EXPECT_TRUE(monitor.holdoff_update(microsecond_t(1000.0f)));
}

TEST_F(FaultMonitor, ClearingCallsReportAndRecordNothing) {
  monitor.set_fault_state(FaultType_wrapper_t::EEPROMWrite);
  monitor.fault_state_pending = false;
  // Drops the code and the rest of the hold-off at once. The single wake below comes from the
  // raise, so the host gets no report of this clearing.
  monitor.clear_fault_state();
  EXPECT_EQ(monitor.get_fault(), FaultType_wrapper_t::NoFault);
  EXPECT_EQ(monitor.holdoff.value(), 0.0f);
  EXPECT_FALSE(monitor.fault_state_pending);
  EXPECT_EQ(owner.wakes, 1);
  EXPECT_EQ(monitor.fault_history.count, 1u);
}

TEST_F(FaultMonitor, ResetEncoderFaultClearsOnlyAnEncoderFault) {
  monitor.set_fault_state(FaultType_wrapper_t::PowerStage);
  monitor.reset_encoder_fault();
  EXPECT_EQ(monitor.get_fault(), FaultType_wrapper_t::PowerStage);
  // Replaces the power-stage fault and restarts the hold-off, so the reset now finds the code it
  // looks for.
  monitor.set_fault_state(FaultType_wrapper_t::Encoder);
  monitor.reset_encoder_fault();
  EXPECT_EQ(monitor.get_fault(), FaultType_wrapper_t::NoFault);
  // Only the code: the hold-off keeps running.
  EXPECT_EQ(monitor.holdoff.value(), 500.0f);
  // Both wakes come from the two raises; neither reset reports anything.
  EXPECT_EQ(owner.wakes, 2);
}

}  // namespace
