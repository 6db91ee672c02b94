// The serial hub's heartbeat and state polling on a manual clock: their cadence, their frames,
// the scopes that suspend them, the polling period and errors of the polled clients.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hub_test_support.h"
#include "test_support/thrown_message.h"
#include "wire_ids.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using namespace testing::wire;
using testing::bytes;
using testing::eventually;
using testing::FakeNode;
using testing::FakeVela;
using testing::HubOnFake;
using testing::RecordingClient;
using testing::sent_count;
using vela_test::thrown_message;
using ::testing::HasSubstr;

class HubHeartbeatAndPolling : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fixture.connect());
    device.port().clear_received();
  }

  // Advances the clock and lets the background reader look at the new time.
  void advance_reader(std::chrono::nanoseconds step) {
    clock.advance(step);
    hub.wait_background_thread(2);
  }

  // Advances the clock and returns once the polling thread has looked at the new time.
  void advance_poller(std::chrono::nanoseconds step, std::thread::id poller) {
    clock.advance(step);
    const std::size_t sleeps = clock.sleeps_by(poller);
    ASSERT_TRUE(eventually([&] { return clock.sleeps_by(poller) >= sleeps + 2; }));
  }

  FakeVela device{FakeNode(4)};
  HubOnFake fixture{device};
  VelaSerialHub& hub = *fixture.hub;
  testing::ManualClock& clock = *fixture.clock;
};

TEST_F(HubHeartbeatAndPolling, TheHeartbeatGoesOutEveryHundredMillisecondsOnceStartedTwice) {
  EXPECT_TRUE(hub.get_auto_heartbeat());
  EXPECT_FALSE(hub.has_heartbeat()) << "the hub never starts it by itself";
  hub.start_heartbeat();
  hub.start_heartbeat();
  EXPECT_TRUE(hub.has_heartbeat());
  for (unsigned long beats = 1; beats <= 3; ++beats) {
    advance_reader(100ms);
    EXPECT_EQ(sent_count(hub, kHeartbeat), beats - 1) << "not before the period passed";
    advance_reader(1ms);
    EXPECT_EQ(sent_count(hub, kHeartbeat), beats) << "one heartbeat per period";
  }
  ASSERT_TRUE(eventually([&] { return device.port().received_count() == 3; }));
  const auto frame = bytes({0x02, 0x01, 0xEE, 0x1C, 0xE0, 0x03});
  EXPECT_EQ(device.port().raw_received(), testing::cat(frame, frame, frame));

  hub.stop_heartbeat();
  EXPECT_FALSE(hub.has_heartbeat());
  // A reader pass that took the heartbeat function before the stop may still call it: that
  // pass ends before the clock moves, so its call finds no heartbeat due.
  hub.wait_background_thread(1);
  advance_reader(1s);
  EXPECT_EQ(sent_count(hub, kHeartbeat), 3U);
  hub.stop_heartbeat();
  EXPECT_FALSE(hub.has_heartbeat());
}

TEST_F(HubHeartbeatAndPolling, PollingRefreshesEveryClientOncePerPeriod) {
  const RecordingClient first(hub, 3);
  const RecordingClient second(hub, 5);
  const units::time::millisecond_t period(20.9F);
  hub.activate_state_polling(&period);
  EXPECT_EQ(hub.get_polling_period(), 20ms);
  EXPECT_TRUE(hub.has_state_polling());
  ASSERT_TRUE(eventually([&] { return first.refreshes() == 1 && second.refreshes() == 1; }));
  const std::thread::id poller = first.refresh_thread();
  EXPECT_NE(poller, std::this_thread::get_id());
  EXPECT_EQ(second.refresh_thread(), poller);
  for (std::size_t cycle = 2; cycle <= 4; ++cycle) {
    advance_poller(19ms, poller);
    EXPECT_EQ(first.refreshes(), cycle - 1) << "not before the period passed";
    clock.advance(1ms);
    ASSERT_TRUE(eventually([&] { return first.refreshes() == cycle && second.refreshes() == cycle; }));
  }
  hub.deactivate_state_polling();
  EXPECT_FALSE(hub.has_state_polling());
}

// Behind a gateway a client with no node yet has no state to poll: its request would go to
// every node.
TEST(HubPollingBehindAGateway, AClientWithoutANodeIsNotPolled) {
  FakeVela device(1, {FakeNode(4)});
  HubOnFake fixture(device);
  VelaSerialHub& hub = *fixture.hub;
  ASSERT_TRUE(fixture.connect(1));
  const RecordingClient unassigned(hub, 255);
  const RecordingClient assigned(hub, 4);
  const units::time::millisecond_t period(20.0F);
  hub.activate_state_polling(&period);
  ASSERT_TRUE(eventually([&] { return assigned.refreshes() == 1; }));
  // The second pass begins once the first, which would have reached 255 last, has ended.
  fixture.clock->advance(20ms);
  ASSERT_TRUE(eventually([&] { return assigned.refreshes() == 2; }));
  hub.deactivate_state_polling();
  EXPECT_EQ(unassigned.refreshes(), 0U);
}

TEST_F(HubHeartbeatAndPolling, AClientsPollingErrorIsWrittenAndTheNextClientIsStillPolled) {
  RecordingClient failing(hub, 3);
  failing.fail_refresh = true;
  const RecordingClient next(hub, 5);
  ::testing::internal::CaptureStdout();
  hub.activate_state_polling(nullptr);
  ASSERT_TRUE(eventually([&] { return next.refreshes() == 1; }));
  hub.deactivate_state_polling();
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("error on polling thread:\na node is silent\n"));
  EXPECT_EQ(failing.refreshes(), 1U);
}

TEST_F(HubHeartbeatAndPolling, ThePollingPeriodIsTruncatedToWholeMillisecondsAndMustBeANumber) {
  hub.set_polling_period(units::time::millisecond_t(20.9F));
  EXPECT_EQ(hub.get_polling_period(), 20ms);
  hub.set_polling_period(units::time::millisecond_t(0.5F));
  EXPECT_EQ(hub.get_polling_period(), 0ms);
  for (const float bad : {-1.0F, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(thrown_message([&] { hub.set_polling_period(units::time::millisecond_t(bad)); }),
                HasSubstr("the polling period must be a finite number of milliseconds from 0 to"));
    EXPECT_EQ(hub.get_polling_period(), 0ms);
  }
}

// Both scopes, for a heartbeat and for polling that were on or off, left normally, by a
// propagating error, or inside the handler of a caught error.
TEST_F(HubHeartbeatAndPolling, TheSuspensionScopesRestoreWhatTheyTurnedOff) {
  struct Activity {
    std::string name;
    std::function<void()> start;
    std::function<bool()> is_on;
    // Runs `inside` while a scope of the activity lives.
    std::function<void(const std::function<void()>& inside)> with_scope;
  };
  const units::time::millisecond_t period(30.0F);
  const Activity activities[] = {
      {"heartbeat", [&] { hub.start_heartbeat(); }, [&] { return hub.has_heartbeat(); },
       [&](const std::function<void()>& inside) {
         const auto scope = hub.make_heartbeat_off_context();
         inside();
       }},
      {"polling", [&] { hub.activate_state_polling(&period); }, [&] { return hub.has_state_polling(); },
       [&](const std::function<void()>& inside) {
         const auto scope = hub.make_polling_off_context();
         inside();
       }},
  };
  hub.set_polling_period(period);
  enum class End { normally, by_propagating_error, inside_error_handler };
  for (const Activity& activity : activities) {
    for (const bool was_on : {false, true}) {
      for (const End end : {End::normally, End::by_propagating_error, End::inside_error_handler}) {
        SCOPED_TRACE(activity.name + (was_on ? " on, end " : " off, end ") + std::to_string(static_cast<int>(end)));
        hub.stop_heartbeat();
        hub.deactivate_state_polling();
        if (was_on) {
          activity.start();
        }
        const auto off_inside = [&] { EXPECT_FALSE(activity.is_on()); };
        switch (end) {
          case End::normally:
            activity.with_scope(off_inside);
            break;
          case End::by_propagating_error:
            try {
              activity.with_scope([&] {
                off_inside();
                throw std::runtime_error("propagating");
              });
            } catch (const std::runtime_error&) {
            }
            break;
          case End::inside_error_handler:
            try {
              throw std::runtime_error("caught");
            } catch (const std::runtime_error&) {
              activity.with_scope(off_inside);
            }
            break;
        }
        EXPECT_EQ(activity.is_on(), was_on && end != End::inside_error_handler);
        EXPECT_EQ(hub.get_polling_period(), 30ms) << "the period stays";
      }
    }
  }
}

TEST_F(HubHeartbeatAndPolling, DisconnectingDropsHeartbeatAndPolling) {
  hub.start_heartbeat();
  hub.activate_state_polling(nullptr);
  hub.disconnect(true);
  EXPECT_FALSE(hub.has_heartbeat());
  EXPECT_FALSE(hub.has_state_polling());
}

}  // namespace
}  // namespace vela
