// A stop of the polling thread while its clock stands still, as a held simulation's does: the
// thread ends at the stop, whether it was calling the polling function or pausing after a call.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "transport_test_support.h"
#include "vela_comm/async_packet_handler.h"

namespace vela::testing {
namespace {

using milliseconds = AsyncPacketHandler::milliseconds;

// A clock that stands still and whose sleeps last until they are woken. A wake-up hands over to
// the sleepers: notify_waiting_threads returns once each of them has tested its wake predicate
// again, under the clock's lock as a simulation's clock tests it. So a sleeper never sees a
// change made after the wake-up that was meant to announce it, as happens on a simulation's
// clock whenever the woken thread gets its core first.
class HandOverClock : public TimeSourceInterface {
 public:
  time_point time_now() const override { return {}; }
  void sleep_for(std::chrono::microseconds /*d*/) const override { sleep(nullptr); }
  bool sleep_for(std::chrono::microseconds /*d*/, const std::function<bool()>& wake) const override {
    return sleep(&wake);
  }
  void sleep_until(time_point /*t*/) const override { sleep(nullptr); }
  bool sleep_until(time_point /*t*/, const std::function<bool()>& wake) const override { return sleep(&wake); }

  void notify_waiting_threads() const override {
    std::unique_lock lock(mutex_);
    ++generation_;
    untested_ = asleep_.size();
    changed_.notify_all();
    changed_.wait(lock, [this] { return untested_ == 0; });
  }

  bool asleep(std::thread::id thread) const {
    const std::lock_guard lock(mutex_);
    return asleep_.contains(thread);
  }

 private:
  // A plain sleep ends at its first wake-up, a sleep with a predicate once the predicate holds.
  bool sleep(const std::function<bool()>* wake) const {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    bool woken = false;
    for (;;) {
      const bool over = wake == nullptr ? woken : (*wake)();
      if (woken) {
        --untested_;
        changed_.notify_all();
      }
      if (over) {
        return true;
      }
      const std::size_t seen = generation_;
      asleep_.insert(self);
      changed_.wait(lock, [&] { return generation_ != seen; });
      asleep_.erase(self);
      woken = true;
    }
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::size_t generation_ = 0;
  mutable std::size_t untested_ = 0;  // sleepers woken that have not tested their predicate yet
  mutable std::set<std::thread::id> asleep_;
};

// How a caller stops polling; each ends the polling thread from outside the transport.
struct Stop {
  const char* name;
  void (*stop)(AsyncPacketHandler& link);
};

// Where the stop finds the polling thread on the standing clock: in its pause after a call, or
// still in the call (which returns once the stop was asked for; it ended at the stop before).
struct Case {
  Stop stop;
  bool in_pause;
};

std::string case_name(const Case& row) { return std::string(row.stop.name) + (row.in_pause ? "_InPause" : "_InCall"); }

void PrintTo(const Case& row, std::ostream* out) { *out << case_name(row); }

constexpr Stop kStops[] = {
    {"stop_polling_thread", [](AsyncPacketHandler& link) { link.stop_polling_thread(); }},
    {"reset_polling", [](AsyncPacketHandler& link) { link.reset_polling(); }},
    {"disconnect", [](AsyncPacketHandler& link) { link.disconnect(true); }},
};

std::vector<Case> cases() {
  std::vector<Case> all;
  for (const Stop& stop : kStops) {
    all.push_back({stop, true});
    all.push_back({stop, false});
  }
  return all;
}

class PollingStopOnAStandingClock : public TransportTest, public ::testing::WithParamInterface<Case> {
 protected:
  std::shared_ptr<HandOverClock> standing = std::make_shared<HandOverClock>();
  std::atomic<int> calls{0};
  std::atomic<std::thread::id> polling{};
};

TEST_P(PollingStopOnAStandingClock, EndsTheThreadAtTheStop) {
  const Case& row = GetParam();
  connect();
  link.set_polling_period(milliseconds(50));
  link.set_polling([&] {
    polling = std::this_thread::get_id();
    if (++calls == 1) {
      link.set_time_source(standing);  // the pause after this call ends with its clock
    } else if (!row.in_pause) {
      ASSERT_TRUE(eventually([&] { return !link.is_polling(); })) << "the stop is asked for";
    }
  });
  if (row.in_pause) {
    ASSERT_TRUE(eventually([&] { return calls.load() == 2 && standing->asleep(polling.load()); }))
        << "the polling thread pauses on the standing clock";
  } else {
    ASSERT_TRUE(eventually([&] { return calls.load() == 2; })) << "the polling thread calls on the standing clock";
  }

  auto stopped = on_other_thread([&] { row.stop.stop(link); });
  const bool ended = stopped.wait_for(kHangLimit) == std::future_status::ready;
  if (!ended) {
    standing->notify_waiting_threads();  // the stop is asked for by now: lets the test end
  }
  EXPECT_TRUE(ended) << row.stop.name << " waited for a pause on a clock that stands still";
  finished(stopped, "the stop of the polling thread");
  EXPECT_FALSE(link.is_polling());
  EXPECT_EQ(calls.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(Stops, PollingStopOnAStandingClock, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return case_name(info.param); });

}  // namespace
}  // namespace vela::testing
