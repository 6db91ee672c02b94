// Two threads switching the hub's state polling, or its heartbeat, on and off at the same
// moment: whatever the order, the activity ends running exactly when the hub reads it as on,
// judged on the activity itself (a live polling thread, calls that come).
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "hub_test_support.h"
#include "vela_comm/time_source.h"
#include "wire_ids.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using namespace testing::wire;
using testing::eventually;
using testing::FakeNode;
using testing::FakeVela;
using testing::RecordingClient;

// One activity of the hub that its user switches.
struct Activity {
  const char* name;
  void (*switch_on)(VelaSerialHub&);
  void (*switch_off)(VelaSerialHub&);
  bool (*reads_on)(const VelaSerialHub&);
  // Whether a live thread runs it: the polling thread, or the reader for the heartbeat.
  bool (*runs)(const VelaSerialHub&);
};

void PrintTo(const Activity& activity, std::ostream* os) { *os << activity.name; }

// The hub runs on the wall clock: nothing of it wakes but for the activity itself, so that a
// run starved of its core spends what it gets on the switches. It connects on a clock that
// stands still, so that its version query waits for the device's answer however late that
// comes.
class TwoThreadsSwitching : public ::testing::TestWithParam<Activity> {
 protected:
  void SetUp() override {
    hub.set_time_source(std::make_shared<testing::ManualClock>());
    ASSERT_TRUE(hub.connect());
    hub.set_time_source(std::make_shared<TimeSource>());
    hub.set_polling_period(units::time::millisecond_t(20.0F));
  }
  void TearDown() override { hub.disconnect(true); }

  // What the activity has done so far: the polled client's refreshes, or the heartbeats sent.
  unsigned long acts() const {
    return std::string_view(GetParam().name) == "polling" ? client.refreshes() : testing::sent_count(hub, kHeartbeat);
  }

  FakeVela device{FakeNode(4)};
  const std::shared_ptr<VelaSerialHub> shared_hub = std::make_shared<VelaSerialHub>(device.port_name());
  VelaSerialHub& hub = *shared_hub;
  const RecordingClient client{hub, 4};
};

TEST_P(TwoThreadsSwitching, TheActivityRunsExactlyWhenItReadsAsOn) {
  const Activity& activity = GetParam();
  constexpr std::size_t kRounds = 4000;
  // Every this many rounds that end with the activity on, the test also waits for it to act.
  constexpr std::size_t kActsEvery = 40;
  std::mt19937 random(97);
  // Per round, one thread switches on twice and the other, after spinning a random while,
  // off once: the second switch on may then find running the thread that the switch off is
  // about to end (the first one started it, and the switch off waited for that start).
  std::vector<bool> switches[2];
  int spins[2] = {0, 0};
  std::atomic<bool> done{false};
  std::barrier<> sync(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (sync.arrive_and_wait(); !done.load(); sync.arrive_and_wait()) {
        std::atomic<int> spin{0};
        while (spin.fetch_add(1, std::memory_order_relaxed) < spins[t]) {
        }
        for (const bool on : switches[t]) {
          (on ? activity.switch_on : activity.switch_off)(hub);
        }
        sync.arrive_and_wait();
      }
    });
  }
  std::size_t rounds_on = 0;
  for (std::size_t round = 0; round < kRounds && !HasFailure(); ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    const int on_thread = std::uniform_int_distribution(0, 1)(random);
    switches[on_thread] = {true, true};
    switches[1 - on_thread] = {false};
    spins[on_thread] = 0;
    spins[1 - on_thread] = std::uniform_int_distribution(0, 1000)(random);
    sync.arrive_and_wait();  // the threads switch
    sync.arrive_and_wait();  // and are done
    const bool on = activity.reads_on(hub);
    EXPECT_EQ(activity.runs(hub), on) << activity.name << " reads as " << (on ? "on" : "off");
    if (on && ++rounds_on % kActsEvery == 1) {
      const unsigned long before = acts();
      EXPECT_TRUE(eventually([&] { return acts() > before; })) << activity.name << " reads as on, but nothing runs it";
    }
  }
  done.store(true);
  sync.arrive_and_wait();
  for (std::thread& thread : threads) {
    thread.join();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Activities, TwoThreadsSwitching,
    ::testing::Values(Activity{"polling", [](VelaSerialHub& hub) { hub.activate_state_polling(nullptr); },
                               [](VelaSerialHub& hub) { hub.deactivate_state_polling(); },
                               [](const VelaSerialHub& hub) { return hub.has_state_polling(); },
                               [](const VelaSerialHub& hub) { return hub.is_polling(); }},
                      Activity{"heartbeat", [](VelaSerialHub& hub) { hub.start_heartbeat(); },
                               [](VelaSerialHub& hub) { hub.stop_heartbeat(); },
                               [](const VelaSerialHub& hub) { return hub.has_heartbeat(); },
                               [](const VelaSerialHub& hub) { return hub.has_heartbeat() && hub.has_background_thread(); }}),
    [](const ::testing::TestParamInfo<Activity>& info) { return std::string(info.param.name); });

// A hub whose switch off of polling holds after removing the polling function, before it ends
// the polling thread, while the gate is closed: the moment another thread's switch on finds
// that thread still running.
class SwitchOffHeldHub final : public VelaSerialHub {
 public:
  using VelaSerialHub::VelaSerialHub;
  RecordingClient::Gate gate;

 protected:
  void polling_function_removed() override { gate.pass(); }
};

// What the other thread does while the switch off holds, and how polling reads after both.
struct BesideAHeldSwitchOff {
  const char* name;
  void (*call)(VelaSerialHub&);
  bool polls;
};

void PrintTo(const BesideAHeldSwitchOff& row, std::ostream* os) { *os << row.name; }

class SwitchOffHeld : public ::testing::TestWithParam<BesideAHeldSwitchOff> {
 protected:
  void SetUp() override {
    hub.set_time_source(std::make_shared<testing::ManualClock>());
    ASSERT_TRUE(hub.connect());
    hub.set_time_source(std::make_shared<TimeSource>());
    hub.set_polling_period(units::time::millisecond_t(20.0F));
  }
  void TearDown() override { hub.disconnect(true); }

  FakeVela device{FakeNode(4)};
  const std::shared_ptr<SwitchOffHeldHub> shared_hub = std::make_shared<SwitchOffHeldHub>(device.port_name());
  SwitchOffHeldHub& hub = *shared_hub;
  const RecordingClient client{hub, 4};
};

TEST_P(SwitchOffHeld, PollingRunsExactlyWhenItReadsAsOnOnceBothReturned) {
  const BesideAHeldSwitchOff& row = GetParam();
  hub.activate_state_polling(nullptr);
  ASSERT_TRUE(hub.is_polling());
  hub.gate.close();
  auto off = std::async(std::launch::async, [this] { hub.deactivate_state_polling(); });
  ASSERT_TRUE(eventually([&] { return hub.gate.waiting.load(); })) << "the switch off did not reach the seam";
  row.call(hub);
  hub.gate.release();
  testing::finished(off, "the held switch off");
  EXPECT_EQ(hub.has_state_polling(), row.polls);
  EXPECT_EQ(hub.is_polling(), row.polls) << "polling reads as " << (hub.has_state_polling() ? "on" : "off");
  if (row.polls) {
    const unsigned long before = client.refreshes();
    EXPECT_TRUE(eventually([&] { return client.refreshes() > before; })) << "polling reads as on, but nothing polls";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Beside, SwitchOffHeld,
    ::testing::Values(
        BesideAHeldSwitchOff{"switch_on", [](VelaSerialHub& hub) { hub.activate_state_polling(nullptr); }, true},
        BesideAHeldSwitchOff{"polling_off_scope",
                             [](VelaSerialHub& hub) { const VelaSerialHub::PollingOffContext polling_off(hub); }, false},
        BesideAHeldSwitchOff{"switch_on_in_a_scope",
                             [](VelaSerialHub& hub) {
                               const VelaSerialHub::PollingOffContext polling_off(hub);
                               hub.activate_state_polling(nullptr);
                             },
                             true}),
    [](const ::testing::TestParamInfo<BesideAHeldSwitchOff>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vela
