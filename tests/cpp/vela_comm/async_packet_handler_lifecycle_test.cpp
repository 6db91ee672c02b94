// The lifecycle half of the transport: the background reader and its run-in-loop function,
// polling, connecting and disconnecting with their callbacks, errors of the reader, the
// per-thread logging rule and the clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support/thrown_message.h"
#include "transport_test_support.h"
#include "vela_comm/async_packet_handler.h"
#include "vela_comm/time_source.h"

namespace vela::testing {
namespace {

using ::testing::HasSubstr;
using milliseconds = AsyncPacketHandler::milliseconds;
using Level = AsyncPacketHandlerVerbosityLevel_wrapper_t;
using vela_test::thrown_message;

// ---- Construction and connection ----------------------------------------------------------

TEST(TransportConstruction, StartsNoThreadUntilConnected) {
  const auto owned = std::make_unique<LoopbackTransport>();  // see TransportTest
  LoopbackTransport& link = *owned;
  EXPECT_FALSE(link.has_background_thread());
  EXPECT_FALSE(link.is_polling());
  EXPECT_FALSE(link.has_auto_connect_thread());
  EXPECT_FALSE(link.get_auto_connect());
  EXPECT_EQ(link.get_auto_connect_period(), milliseconds(1500));
  EXPECT_EQ(link.get_polling_period(), milliseconds(20));
  EXPECT_FALSE(link.has_run_in_loop_func());
  EXPECT_EQ(link.get_real_time_floor(), milliseconds(10000));
}

class TransportConnection : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    link.setOnConnect([this] { ++connects; });
    link.setOnDisconnect([this] { ++disconnects; });
  }

  // Connects the link when the scope ends with the wait still running, which only a
  // connection then ends: a test that failed does not hang in the wait's destructor.
  class ConnectsIfStillWaiting {
   public:
    ConnectsIfStillWaiting(LoopbackTransport& link, const std::future<bool>& waited) : link(link), waited(waited) {}
    ~ConnectsIfStillWaiting() {
      if (waited.valid() && !has_returned(waited)) {
        link.connect();
      }
    }
    ConnectsIfStillWaiting(const ConnectsIfStillWaiting&) = delete;
    ConnectsIfStillWaiting& operator=(const ConnectsIfStillWaiting&) = delete;

   private:
    LoopbackTransport& link;
    const std::future<bool>& waited;
  };

  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};
};

TEST_F(TransportConnection, RefusedConnectionChangesNothing) {
  link.set_accept_connections(false);
  EXPECT_FALSE(link.connect());
  EXPECT_EQ(link.connect_calls(), 1);
  EXPECT_EQ(connects.load(), 0);
  EXPECT_FALSE(link.has_background_thread());
}

TEST_F(TransportConnection, ConnectStartsTheReaderAndCallsOnConnect) {
  EXPECT_TRUE(link.connect());
  EXPECT_TRUE(link.is_connected());
  EXPECT_TRUE(link.has_background_thread());
  EXPECT_EQ(connects.load(), 1);
  link.push_packet({3});
  EXPECT_TRUE(eventually([&] { return link.received_queue_size(3) == 1; }));
}

TEST_F(TransportConnection, LinkWithNothingToReadLeavesNoReader) {
  link.set_readable(false);
  EXPECT_EQ(thrown_message([&] { link.connect(); }), "background thread not started");
  EXPECT_TRUE(link.is_connected());
  EXPECT_EQ(connects.load(), 1);
}

// Another thread's disconnect (after a failed write there, say) takes no lock, and may come
// while a connect runs: once the link opened, and done before the connect would start the reader
// (which it then finds the link needs no more), or still closing the link when the connect is
// done. Either way the connection is gone: the connect says so, with its step, and no on_connect
// announces it.
struct DisconnectDuringAConnect {
  const char* name;
  bool still_closing;
};

class TransportConnectionLost : public TransportConnection,
                                public ::testing::WithParamInterface<DisconnectDuringAConnect> {};

TEST_P(TransportConnectionLost, ConnectSaysItWasDisconnectedOnAnotherThread) {
  std::promise<void> closing;
  std::promise<void> connect_ended;
  std::shared_future<void> connect_end = connect_ended.get_future().share();
  std::future<void> disconnected;
  link.set_disconnect_hook([&, first = true]() mutable {
    if (std::exchange(first, false) && GetParam().still_closing) {
      closing.set_value();
      require_ended(connect_end.wait_for(kHangLimit) == std::future_status::ready, "the connect's end");
    }
  });
  link.set_opened_hook([&] {
    disconnected = std::async(std::launch::async, [&] { link.disconnect(false); });
    if (GetParam().still_closing) {
      require_ended(closing.get_future().wait_for(kHangLimit) == std::future_status::ready,
                    "the other thread's disconnect to close the link");
    } else {
      finished(disconnected, "the other thread's disconnect");
    }
  });
  const std::string error = thrown_message([&] { link.connect(); });
  connect_ended.set_value();
  if (disconnected.valid()) {
    finished(disconnected, "the other thread's disconnect");
  }
  EXPECT_EQ(error, "the link was disconnected on another thread while connecting - connect again");
  EXPECT_FALSE(link.is_connected());
  EXPECT_EQ(connects.load(), 0);
  EXPECT_EQ(disconnects.load(), 1);
  // The next connect is not disturbed.
  link.set_opened_hook({});
  link.set_disconnect_hook({});
  connect();
  EXPECT_EQ(connects.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Disconnects, TransportConnectionLost,
                         ::testing::Values(DisconnectDuringAConnect{"DoneBeforeTheReaderStarts", false},
                                           DisconnectDuringAConnect{"StillClosingTheLink", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The connection's own reader fails as the connection waits for the device's answer (its version
// check): the connect tells the reader's error, which it reports once, and its step, not the wait
// that the failure ended.
TEST_F(TransportConnection, ConnectTellsTheErrorOnWhichItsReaderStopped) {
  link.set_responder([](const Bytes& request, LoopbackTransport& far) {
    if (request == bytes({9})) {
      far.fail_next_read("device unplugged", true);
    }
  });
  link.set_opened_hook([&] {
    link.start_background_thread_if_needed(true);
    link.send_bytes_wait_reply(bytes({9}), milliseconds(200));
  });
  EXPECT_EQ(thrown_message([&] { link.connect(); }),
            "the link's reader stopped on its error while connecting: device unplugged - connect again");
  EXPECT_FALSE(link.is_connected());
  EXPECT_EQ(connects.load(), 0);
  EXPECT_NO_THROW(link.process_background_thread_exception()) << "the reader's error was told once";
  // The step the error names.
  link.set_opened_hook({});
  link.set_responder({});
  connect();
  EXPECT_EQ(connects.load(), 1);
}

TEST_F(TransportConnection, DisconnectStopsEverythingAndCallsOnDisconnect) {
  connect();
  link.set_polling([] {});
  EXPECT_TRUE(link.is_polling());
  link.disconnect(true);
  EXPECT_FALSE(link.is_connected());
  EXPECT_FALSE(link.is_polling());
  EXPECT_FALSE(link.has_background_thread());
  EXPECT_EQ(link.disconnect_calls(), 1);
  EXPECT_EQ(disconnects.load(), 1);
}

TEST_F(TransportConnection, CallbacksRunWithoutTheConnectLock) {
  std::atomic<bool> lock_was_free{false};
  link.setOnConnect([&] {
    // Another thread (as Python's would be) can take the lock while the callback runs.
    lock_was_free = finished(std::async(std::launch::async, [&] { return link.get_connect_lock(true).owns_lock(); }),
                             "another thread's take of the connect lock");
  });
  connect();
  EXPECT_TRUE(lock_was_free.load());
}

TEST_F(TransportConnection, ErrorOfOnConnectReachesTheCallerAndReleasesTheLock) {
  link.setOnConnect([] { throw std::runtime_error("callback failed"); });
  EXPECT_THROW(link.connect(), std::runtime_error);
  EXPECT_TRUE(finished(std::async(std::launch::async, [&] { return link.get_connect_lock(true).owns_lock(); }),
                       "another thread's take of the connect lock"));
  // Replacing and removing callbacks.
  link.setOnConnect({});
  link.disconnect(true);
  EXPECT_TRUE(link.connect());
}

TEST_F(TransportConnection, DisconnectFromTheReadersOwnCallbackEndsTheReader) {
  link.setOnReceive([this](std::span<const std::byte>) {
    link.disconnect(true);
    return true;
  });
  connect();
  link.push_packet({5});
  ASSERT_TRUE(eventually([&] { return disconnects.load() == 1; }));
  EXPECT_FALSE(link.is_connected());
  // The reader stopped itself; the next connection replaces it.
  link.setOnReceive({});
  connect();
  link.push_packet({5});
  EXPECT_TRUE(eventually([&] { return link.received_queue_size(5) == 1; }));
}

// A derived transport adds connect(port) beside the base's connect(), as the serial one does.
class NamedPortTransport : public LoopbackTransport {
 public:
  using LoopbackTransport::connect;
  ~NamedPortTransport() override { disconnect(true); }
  bool connect(std::string_view port) {
    port_name = port;
    return connect();
  }
  std::string port_name;
};

TEST(TransportConnectionOverloads, DerivedConnectKeepsTheBaseOne) {
  const auto owned = std::make_unique<NamedPortTransport>();  // see TransportTest
  NamedPortTransport& link = *owned;
  EXPECT_TRUE(link.connect("ttyACM0"));
  EXPECT_EQ(link.port_name, "ttyACM0");
  link.disconnect(true);
  EXPECT_TRUE(link.connect());
}

TEST_F(TransportConnection, WaitUntilConnected) {
  auto waited = std::async(std::launch::async, [&] { return link.wait_until_connected(milliseconds(1)); });
  connect();
  EXPECT_TRUE(finished(waited, "the connection to end the wait"));
}

// Durations as long as a duration can hold must not overflow the clock's time points: the
// longest time-out waits for the connection, the longest step sleeps until the time-out.
TEST_F(TransportConnection, WaitUntilConnectedWithTheLongestDurations) {
  const milliseconds longest = milliseconds::max();
  const milliseconds hour = std::chrono::hours(1);
  // Runs the wait on another thread; returns once it has slept (so has taken its start
  // time) twice, or has returned.
  const auto start_waiting = [&](milliseconds step, const milliseconds* timeout) {
    std::atomic<bool> started{false};
    std::atomic<std::thread::id> waiter{};
    std::atomic<std::size_t> sleeps_before{0};
    auto waited = std::async(std::launch::async, [&, step, timeout] {
      sleeps_before = clock->sleeps_by(std::this_thread::get_id());
      waiter = std::this_thread::get_id();
      started = true;
      return link.wait_until_connected(step, timeout);
    });
    EXPECT_TRUE(eventually([&] {
      return (started && clock->sleeps_by(waiter.load()) >= sleeps_before + 2) || has_returned(waited);
    }));
    return waited;
  };
  auto connected = start_waiting(milliseconds(1), &longest);
  connect();
  EXPECT_TRUE(finished(connected, "the connection to end the wait with the longest time-out"));

  link.disconnect(true);
  auto gave_up = start_waiting(longest, &hour);
  clock->advance(2h);
  EXPECT_FALSE(finished(gave_up, "the wait with the longest step to reach its time-out"));
}

// The time-out runs on on a new clock (connecting to a simulated port installs one) with what
// was left of it at the install: a new clock ahead of the old one does not end the wait at once,
// one behind it does not hold it off.
TEST_F(TransportConnection, WaitUntilConnectedRunsTheRestOfItsTimeOutOnANewClock) {
  for (const auto new_start : {ManualClock::time_point{}, clock->current() + 24h}) {
    SCOPED_TRACE(new_start < clock->current() ? "behind" : "ahead");
    link.set_time_source(clock);
    const milliseconds timeout(1000);
    // Counted from the waiter's own start: a thread id may be that of an earlier waiter.
    std::atomic<std::thread::id> waiter{};
    std::atomic<std::size_t> reads_before{0};
    auto waited = std::async(std::launch::async, [&] {
      reads_before = clock->reads_by(std::this_thread::get_id());
      waiter = std::this_thread::get_id();
      return link.wait_until_connected(milliseconds(10), &timeout);
    });
    const ConnectsIfStillWaiting ends_with_the_test(link, waited);
    ASSERT_TRUE(eventually(
        [&] { return waiter.load() != std::thread::id{} && clock->reads_by(waiter.load()) > reads_before.load(); }));
    clock->advance(400ms);
    const auto other = std::make_shared<ManualClock>(new_start);
    link.set_time_source(other);
    other->advance(600ms);
    // It has read the new clock twice since: it went on after a look at 1000 ms.
    const std::size_t reads = other->reads_by(waiter.load());
    ASSERT_TRUE(eventually([&] { return other->reads_by(waiter.load()) >= reads + 2 || has_returned(waited); }));
    EXPECT_FALSE(has_returned(waited));
    other->advance(1ms);
    EXPECT_FALSE(finished(waited, "the wait to reach its time-out on the new clock"));
  }
}

// Clocks installed again and again (auto-connect to a simulated port installs the wall clock and
// then the simulation's at every attempt) do not hold the wait off its time-out: the time on
// each clock while it was installed counts. Installs every 20 ms of a 100 ms time-out, of the
// same clock again and of two clocks taking turns, one far ahead of the other.
TEST_F(TransportConnection, WaitUntilConnectedEndsAtItsTimeOutWhileClocksAreInstalledAgainAndAgain) {
  for (const auto& [name, clocks] : clock_turns(clock)) {
    SCOPED_TRACE(name);
    link.set_time_source(clocks.front());
    const milliseconds timeout(100);
    // Counted from the waiter's own start: a thread id may be that of an earlier waiter.
    std::atomic<std::thread::id> waiter{};
    std::atomic<std::size_t> reads_before{0};
    auto waited = std::async(std::launch::async, [&] {
      reads_before = clocks.front()->reads_by(std::this_thread::get_id());
      waiter = std::this_thread::get_id();
      return link.wait_until_connected(milliseconds(5), &timeout);
    });
    const ConnectsIfStillWaiting ends_with_the_test(link, waited);
    ASSERT_TRUE(eventually([&] {
      return waiter.load() != std::thread::id{} && clocks.front()->reads_by(waiter.load()) > reads_before.load();
    }));
    for (std::size_t install = 1; install <= 5; ++install) {
      clocks[(install - 1) % clocks.size()]->advance(20ms);
      const auto& next = clocks[install % clocks.size()];
      link.set_time_source(next);
      // It has looked twice on the new clock: it went on.
      const std::size_t reads = next->reads_by(waiter.load());
      ASSERT_TRUE(eventually([&] { return next->reads_by(waiter.load()) >= reads + 2 || has_returned(waited); }));
      EXPECT_FALSE(has_returned(waited)) << "after " << install * 20 << " ms";
    }
    clocks[5 % clocks.size()]->advance(1ms);
    EXPECT_FALSE(finished(waited, "the wait to reach its time-out across the installs"));
  }
}

// A step of the wait on a clock that stands still (a paused simulation's) ends when the clock
// is replaced, and the wait goes on on the new one.
TEST_F(TransportConnection, WaitUntilConnectedStepOnAStandingClockEndsWhenItIsReplaced) {
  const auto standing = standing_clock();
  link.set_time_source(standing);
  std::atomic<std::thread::id> waiter{};
  auto waited = std::async(std::launch::async, [&] {
    waiter = std::this_thread::get_id();
    return link.wait_until_connected(milliseconds(10));
  });
  const ConnectsIfStillWaiting ends_with_the_test(link, waited);
  ASSERT_TRUE(eventually([&] { return waiter.load() != std::thread::id{} && standing->sleeps_by(waiter.load()) > 0; }));
  link.set_time_source(clock);
  ASSERT_TRUE(eventually([&] { return clock->sleeps_by(waiter.load()) > 0; }));
  connect();
  clock->advance(10ms);
  EXPECT_TRUE(finished(waited, "the connection to end the wait on the new clock"));
}

// On a clock that stands still (a paused simulation's) the time-out never passes: the wait
// gives up at its real-time floor, as a reply wait does.
TEST_F(TransportConnection, WaitUntilConnectedOnAClockThatStandsStillEndsAtItsRealTimeFloor) {
  link.set_real_time_floor(milliseconds(50));
  const milliseconds timeout(100);
  auto waited = std::async(std::launch::async, [&] { return link.wait_until_connected(milliseconds(10), &timeout); });
  const ConnectsIfStillWaiting ends_with_the_test(link, waited);
  EXPECT_FALSE(finished(waited, "the wait to end at its real-time floor"));
  EXPECT_EQ(clock->current(), ManualClock::time_point(std::chrono::hours(1))) << "the clock stood still";
}

TEST(TransportConnectionOnTheWallClock, WaitUntilConnectedGivesUpAfterItsTimeOut) {
  const auto owned = std::make_unique<LoopbackTransport>();  // see TransportTest
  LoopbackTransport& link = *owned;
  const milliseconds no_time(0);
  EXPECT_FALSE(link.wait_until_connected(milliseconds(1), &no_time));
}

// ---- Background reader ------------------------------------------------------------------

class TransportReader : public TransportTest {};

TEST_F(TransportReader, SecondStartIsRefused) {
  connect();
  EXPECT_EQ(thrown_message([&] { link.start_background_thread(false); }),
            "requested background thread start while it's already running");
}

TEST_F(TransportReader, StopFromTheReaderItselfIsRefusedAndEndsTheLoop) {
  connect();
  std::promise<std::string> refused;
  link.setRunInLoop(
      [&] {
        link.setRunInLoop({}, milliseconds(0));
        refused.set_value(thrown_message([&] { link.stop_background_thread(); }));
      },
      milliseconds(0));
  clock->advance(1ms);
  auto message = refused.get_future();
  EXPECT_EQ(finished(message, "the reader's own stop to be refused"),
            "this should not be called from the thread it's trying to stop");
  // The loop ended by itself; its thread object stays until it is reaped by a new start.
  EXPECT_TRUE(link.has_background_thread());
  link.start_background_thread_if_needed(true);
  link.push_packet({5});
  EXPECT_TRUE(eventually([&] { return link.received_queue_size(5) == 1; }));
}

TEST_F(TransportReader, OverlappingLoopWaitsAreRefused) {
  connect();
  std::atomic<bool> released{false};
  std::atomic<bool> stalled{false};
  link.setRunInLoop(
      [&] {
        stalled = true;
        eventually([&] { return released.load(); });
      },
      milliseconds(0));
  clock->advance(1ms);
  ASSERT_TRUE(eventually([&] { return stalled.load(); }));
  std::atomic<std::thread::id> waiter{};
  auto first = std::async(std::launch::async, [&] {
    waiter = std::this_thread::get_id();
    link.wait_background_thread(3);
  });
  ASSERT_TRUE(eventually([&] {
    const auto id = waiter.load();
    return id != std::thread::id{} && clock->sleeps_by(id) > 0;
  }));
  EXPECT_EQ(thrown_message([&] { link.wait_background_thread(1); }), "background check downcounter in use: 3");
  released = true;
  finished(first, "the first wait for the reader's passes");
}

TEST_F(TransportReader, RunInLoopRunsOncePerPeriodWhileTheLinkIsRead) {
  connect();
  std::atomic<int> runs{0};
  link.setRunInLoop([&] { ++runs; }, milliseconds(100));
  EXPECT_TRUE(link.has_run_in_loop_func());
  clock->advance(100ms);  // not more than the period yet
  link.wait_background_thread(3);
  EXPECT_EQ(runs.load(), 0);
  clock->advance(1ms);
  ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
  link.wait_background_thread(3);
  EXPECT_EQ(runs.load(), 1);
  clock->advance(101ms);
  ASSERT_TRUE(eventually([&] { return runs.load() == 2; }));
  // Not while the link is not read.
  link.set_readable(false);
  link.wait_background_thread(2);
  clock->advance(500ms);
  link.wait_background_thread(3);
  EXPECT_EQ(runs.load(), 2);
}

// A period begun on a replaced clock runs on on the new one with what was left of it at the
// install: the time of the last run is carried over by the offset between the two clocks,
// whether the new one stands behind the old one (the function would not run for an hour) or
// ahead of it (it would run at once).
TEST_F(TransportReader, RunInLoopPeriodRunsOnOnANewClock) {
  connect();
  std::atomic<int> runs{0};
  link.setRunInLoop([&] { ++runs; }, milliseconds(100));
  std::shared_ptr<ManualClock> current = clock;
  for (const auto new_start : {ManualClock::time_point{}, clock->current() + 24h}) {
    SCOPED_TRACE(new_start < clock->current() ? "behind" : "ahead");
    const int before = runs.load();
    current->advance(40ms);
    link.wait_background_thread(3);
    const auto other = std::make_shared<ManualClock>(new_start);
    link.set_time_source(other);
    link.wait_background_thread(3);
    EXPECT_EQ(runs.load(), before);
    other->advance(60ms);
    link.wait_background_thread(3);
    EXPECT_EQ(runs.load(), before);
    other->advance(1ms);
    ASSERT_TRUE(eventually([&] { return runs.load() == before + 1; }));
    current = other;
  }
}

// The reader's idle step on a clock that stands still (a paused simulation's) ends when the
// clock is replaced: the next pass, on the new clock, reads what came meanwhile.
TEST_F(TransportReader, IdleStepOnAStandingClockEndsWhenItIsReplaced) {
  std::atomic<std::thread::id> reader{};
  link.set_read_hook([&] { reader = std::this_thread::get_id(); });
  connect();
  ASSERT_TRUE(eventually([&] { return reader.load() != std::thread::id{}; }));
  const auto standing = standing_clock();
  link.set_time_source(standing);
  ASSERT_TRUE(eventually([&] { return standing->sleeps_by(reader.load()) > 0; }));
  link.push_packet({7, 1});
  link.set_time_source(clock);
  EXPECT_TRUE(eventually([&] { return link.received_queue_size(7) == 1; }));
}

// Centuries meet the clock in nanoseconds, where they would overflow and run the function on
// every pass.
TEST_F(TransportReader, RunInLoopPeriodBeyondTheClocksRangeNeverComes) {
  connect();
  std::atomic<int> runs{0};
  link.setRunInLoop([&] { ++runs; }, std::chrono::duration_cast<milliseconds>(24h * 365 * 300));
  for (int step = 0; step < 3; ++step) {
    clock->advance(24h * 365);
    link.wait_background_thread(3);
  }
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(TransportReader, RunInLoopKeepsAReaderWhileTheLinkIsDown) {
  std::atomic<int> runs{0};
  link.setRunInLoop([&] { ++runs; }, milliseconds(10));
  EXPECT_TRUE(link.has_background_thread());
  // An empty function removes the periodic one and leaves the thread.
  link.setRunInLoop({}, milliseconds(10));
  EXPECT_FALSE(link.has_run_in_loop_func());
  EXPECT_TRUE(link.has_background_thread());
  link.stop_background_thread_if_not_needed();
  EXPECT_FALSE(link.has_background_thread());
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(TransportReader, ErrorWithRunInLoopKeepsTheLoopAndClosesTheLink) {
  connect();
  link.set_accept_connections(false);  // auto-connect tries, and fails, to reconnect
  link.set_auto_connect(true, milliseconds(100000));
  link.setRunInLoop([] {}, milliseconds(100));
  link.fail_next_read("read failed");
  ASSERT_TRUE(eventually([&] { return link.disconnect_calls() == 1; }));
  link.wait_background_thread(2);
  EXPECT_TRUE(link.get_auto_connect());
  EXPECT_TRUE(link.has_background_thread());
  EXPECT_EQ(thrown_message([&] { link.send_bytes(bytes({1})); }), "read failed");
}

TEST_F(TransportReader, ErrorWithoutNeedEndsTheLoopAndSwitchesAutoConnectOff) {
  connect();
  link.set_accept_connections(false);
  link.set_auto_connect(true, milliseconds(100000));
  link.set_verbosity_level({Level::BACKGROUND_THREAD});
  ::testing::internal::CaptureStdout();
  link.fail_next_read("device unplugged", true);
  ASSERT_TRUE(eventually([&] { return !link.get_auto_connect(); }));
  link.wait_background_thread(2);  // the loop's last iteration counts one: returns once it ended
  const std::string log = ::testing::internal::GetCapturedStdout();
  link.set_verbose(false);
  EXPECT_THAT(log, HasSubstr("vela::AsyncPacketHandler::background_loop exception caught - disconnecting"));
  // The auto-connect thread may log its own attempt in between, so only the order is fixed.
  const auto error_line = log.find(" device unplugged\n");
  const auto stopping_line = log.find("vela::AsyncPacketHandler::background_loop stopping\n");
  ASSERT_NE(error_line, std::string::npos) << log;
  ASSERT_NE(stopping_line, std::string::npos) << log;
  EXPECT_LT(error_line, stopping_line) << log;
  EXPECT_THAT(log, HasSubstr("vela::AsyncPacketHandler::background_loop exit\n"));
  EXPECT_EQ(thrown_message([&] { link.send_bytes(bytes({1})); }), "device unplugged");
  // The next connection joins the ended loop and starts a new one.
  link.set_accept_connections(true);
  connect();
  link.push_packet({5});
  EXPECT_TRUE(eventually([&] { return link.received_queue_size(5) == 1; }));
}

TEST_F(TransportReader, ErrorLeavesTheLinkAloneWhileTheConnectLockIsHeld) {
  connect();
  link.setRunInLoop([] {}, milliseconds(100));
  {
    const auto lock = link.get_connect_lock();
    link.fail_next_read("read failed");
    link.wait_background_thread(3);
    EXPECT_TRUE(link.is_connected());
    EXPECT_EQ(link.disconnect_calls(), 0);
  }
  EXPECT_EQ(thrown_message([&] { link.send_bytes(bytes({1})); }), "read failed");
}

TEST_F(TransportReader, RoutingErrorDoesNotLoseThePacketsAfterIt) {
  link.setOnReceive([](std::span<const std::byte> packet) -> bool {
    if (packet[0] == std::byte{1}) {
      throw std::runtime_error("bad packet");
    }
    return false;
  });
  link.setRunInLoop([] {}, milliseconds(100));  // keeps the loop and the link through the error
  connect();
  // One read brings all three packets.
  Bytes stream = frame(bytes({2}));
  for (const int id : {1, 3}) {
    const Bytes framed = frame(bytes({id}));
    stream.insert(stream.end(), framed.begin(), framed.end());
  }
  link.push_bytes(stream);
  ASSERT_TRUE(eventually([&] { return link.disconnect_calls() == 1; }));
  link.wait_background_thread(2);  // the error is stored once its iteration ends
  EXPECT_EQ(link.received_queue_size(3), 1u);
  EXPECT_EQ(link.received_queue_size(2), 1u);
  // The callback's own error reaches the sender as it was thrown.
  EXPECT_THAT([&] { link.send_bytes(bytes({1})); }, ::testing::ThrowsMessage<std::runtime_error>("bad packet"));
}

// A link that goes down in the middle of a long packet leaves its start in the decoder. The
// next link's packets must not be taken for the rest of it: a reply shorter than the missing
// part would wait behind it until enough other bytes came.
TEST(TransportReconnection, PacketCutOffByTheOldLinkDoesNotHoldBackTheNewOne) {
  struct Case {
    const char* name;
    bool reader_kept;  // a run-in-loop function keeps the reader while the link is down
    std::function<void(LoopbackTransport&)> take_link_down;
  };
  const Case cases[] = {
      {"disconnected by the caller", false, [](LoopbackTransport& link) { link.disconnect(true); }},
      {"read failure that closes the port", true,
       [](LoopbackTransport& link) {
         link.fail_next_read("device unplugged", true);
         ASSERT_TRUE(eventually([&] { return link.disconnect_calls() == 1; }));
       }},
      {"port gone under the reader", true, [](LoopbackTransport& link) { link.close_link(); }},
  };
  const Bytes long_packet = frame(Bytes(200, std::byte{7}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto owned = std::make_unique<LoopbackTransport>();  // see TransportTest
    LoopbackTransport& link = *owned;
    link.set_time_source(std::make_shared<ManualClock>());
    const auto settle = [&] {
      ASSERT_TRUE(eventually([&] { return link.all_read(); }));
      link.wait_background_thread(2);
    };
    if (c.reader_kept) {
      link.setRunInLoop([] {}, milliseconds(100000));
    }
    ASSERT_TRUE(link.connect());
    link.push_bytes(std::span(long_packet).first(20));
    settle();
    c.take_link_down(link);
    settle();
    ASSERT_FALSE(link.is_connected());

    ASSERT_TRUE(link.connect());
    link.push_packet({5, 1});
    settle();
    EXPECT_EQ(link.received_queue_size(5), 1u);
  }
}

// ---- Polling ----------------------------------------------------------------------------

class TransportPolling : public TransportTest {
 protected:
  std::atomic<int> calls{0};
  std::function<void()> count_calls = [this] { ++calls; };
};

TEST_F(TransportPolling, FunctionWaitsForAConnection) {
  link.set_polling(count_calls);
  EXPECT_TRUE(link.has_polling());
  EXPECT_FALSE(link.is_polling());
  connect();
  EXPECT_TRUE(link.is_polling());
  EXPECT_TRUE(eventually([&] { return calls.load() == 1; }));
}

TEST_F(TransportPolling, CyclesFollowThePeriodOnTheClock) {
  connect();
  link.set_polling_period(milliseconds(30));
  link.set_polling(count_calls);
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
  clock->advance(30ms);
  ASSERT_TRUE(eventually([&] { return calls.load() == 2; }));
  clock->advance(30ms);
  ASSERT_TRUE(eventually([&] { return calls.load() == 3; }));
}

// The clock is replaced during a call: the pause after it, begun on the old clock, ends, and
// the next pause runs on the new one. Its end on the old clock says nothing about the new one,
// which here stands an hour behind.
TEST_F(TransportPolling, PauseBegunOnAReplacedClockEnds) {
  const auto other = std::make_shared<ManualClock>(ManualClock::time_point{});
  connect();
  link.set_polling_period(milliseconds(30));
  link.set_polling([&] {
    if (++calls == 1) {
      link.set_time_source(other);
    }
  });
  ASSERT_TRUE(eventually([&] { return calls.load() == 2; }));
  other->advance(30ms);
  ASSERT_TRUE(eventually([&] { return calls.load() == 3; }));
}

// A pause on a clock that stands still (a paused simulation's) ends when the clock is
// replaced, however long the clock stands.
TEST_F(TransportPolling, PauseOnAStandingClockEndsWhenItIsReplaced) {
  const auto standing = standing_clock();
  std::atomic<std::thread::id> polling{};
  connect();
  link.set_polling_period(milliseconds(30));
  link.set_polling([&] {
    polling = std::this_thread::get_id();
    if (++calls == 1) {
      link.set_time_source(standing);
    }
  });
  // The pause after the first call ended with its clock; the second pauses on the standing one.
  ASSERT_TRUE(eventually([&] { return calls.load() == 2 && standing->sleeps_by(polling.load()) > 0; }));
  link.set_time_source(clock);
  EXPECT_TRUE(eventually([&] { return calls.load() == 3; }));
}

TEST_F(TransportPolling, LongestPeriodPausesInsteadOfCallingAtOnce) {
  std::atomic<std::thread::id> polling{};
  connect();
  link.set_polling_period(milliseconds::max());
  link.set_polling([&] {
    polling = std::this_thread::get_id();
    ++calls;
  });
  ASSERT_TRUE(eventually([&] { return clock->sleeps_by(polling.load()) > 0; }));
  clock->advance(24h * 365 * 10);
  const std::size_t sleeps = clock->sleeps_by(polling.load());
  ASSERT_TRUE(eventually([&] { return clock->sleeps_by(polling.load()) >= sleeps + 2; }));
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(TransportPolling, DisconnectKeepsTheFunctionForTheNextConnection) {
  connect();
  link.set_polling(count_calls);
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
  link.disconnect(true);
  EXPECT_TRUE(link.has_polling());
  EXPECT_FALSE(link.is_polling());
  connect();
  ASSERT_TRUE(eventually([&] { return calls.load() == 2; }));
  link.reset_polling();
  EXPECT_FALSE(link.has_polling());
  EXPECT_FALSE(link.is_polling());
  link.disconnect(true);
  connect();
  EXPECT_FALSE(link.is_polling());
}

// Polling runs with its function and, while connected, a live thread: a function whose thread
// ended polls nothing. The polling thread itself counts the function.
TEST_F(TransportPolling, RunsOnlyWithALiveThreadWhileConnected) {
  std::atomic<int> judged_on_own_thread{-1};
  link.set_polling([&] {
    judged_on_own_thread.store(link.polling_runs() ? 1 : 0);
    ++calls;
  });
  EXPECT_TRUE(link.polling_runs()) << "kept for the connection";
  connect();
  ASSERT_TRUE(eventually([&] { return calls.load() >= 1; }));
  EXPECT_TRUE(link.polling_runs());
  EXPECT_EQ(judged_on_own_thread.load(), 1);
  link.stop_polling_thread();
  EXPECT_TRUE(link.has_polling());
  EXPECT_FALSE(link.polling_runs()) << "the function is kept, but no thread calls it";
  link.start_polling_thread();
  EXPECT_TRUE(link.polling_runs());
  link.reset_polling();
  EXPECT_FALSE(link.polling_runs());
}

// A link whose switch off of polling holds after removing the function, before it ends the
// polling thread, until released.
class SwitchOffHeldLink final : public LoopbackTransport {
 public:
  // Stops the reader before this class goes: it must never call into a half-destroyed link.
  ~SwitchOffHeldLink() override { disconnect(true); }

  std::promise<void> removed;
  std::promise<void> release;

 protected:
  void polling_function_removed() override {
    removed.set_value();
    release.get_future().wait();
  }
};

class TransportPollingSwitches : public ::testing::Test {
 protected:
  void SetUp() override {
    link.set_time_source(clock);
    ASSERT_TRUE(link.connect());
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  SwitchOffHeldLink link;  // on the heap with the fixture: see TransportTest
  std::atomic<int> calls{0};
};

// A switch on that finds running the thread that a switch off of another thread is about to
// end: once both returned, a live thread calls the function.
TEST_F(TransportPollingSwitches, ASwitchOnBesideASwitchOffGetsALiveThread) {
  link.set_polling([this] { ++calls; });
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
  auto off = std::async(std::launch::async, [this] { link.reset_polling(); });
  finished(link.removed.get_future(), "the switch off to remove the function");
  link.set_polling([this] { ++calls; });
  link.release.set_value();
  finished(off, "the switch off");
  EXPECT_TRUE(link.has_polling());
  EXPECT_TRUE(link.is_polling()) << "the function is set, but no thread calls it";
  EXPECT_TRUE(eventually([&] { return calls.load() >= 2; })) << "no thread calls the function";
}

TEST_F(TransportPolling, AcquisitionTimeIsTheMeanOfTheLastTenCalls) {
  EXPECT_EQ(link.get_polling_acquisition_time(), std::chrono::microseconds(0));
  connect();
  // Calls 1 to 12 take 25 ms plus their number in microseconds on the clock, longer than the
  // 20 ms period, so the next cycle follows at once; call 13 takes no time and the clock then
  // stands still.
  link.set_polling([this] {
    const int call = ++calls;
    if (call <= 12) {
      clock->advance(std::chrono::microseconds(25000 + call));
    }
  });
  ASSERT_TRUE(eventually([&] { return calls.load() == 13; }));
  link.reset_polling();
  EXPECT_EQ(calls.load(), 13);
  // Calls 4 to 13: (9 × 25000 + (4 + ... + 12) + 0) / 10.
  EXPECT_EQ(link.get_polling_acquisition_time(), std::chrono::microseconds((9 * 25000 + 72) / 10));
}

TEST_F(TransportPolling, ErrorOfTheFunctionIsWrittenAndPollingGoesOn) {
  connect();
  ::testing::internal::CaptureStdout();
  link.set_polling([this] {
    if (++calls == 1) {
      throw std::runtime_error("sensor gone");
    }
  });
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
  clock->advance(20ms);
  ASSERT_TRUE(eventually([&] { return calls.load() == 2; }));
  link.reset_polling();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "polling function failed: sensor gone\n");
}

TEST_F(TransportPolling, FunctionMayStopItsOwnThread) {
  connect();
  link.set_polling([this] {
    ++calls;
    link.stop_polling_thread();
  });
  ASSERT_TRUE(eventually([&] { return calls.load() == 1 && !link.is_polling(); }));
  EXPECT_TRUE(link.has_polling());
  // Started again from another thread, the ended thread is replaced.
  link.start_polling_thread();
  // Counted before the call stops its thread: a start while that thread still runs does nothing.
  ASSERT_TRUE(eventually([&] { return calls.load() == 2 && !link.is_polling(); }));
  link.set_polling([this] {
    ++calls;
    link.reset_polling();
  });
  link.start_polling_thread();
  ASSERT_TRUE(eventually([&] { return !link.has_polling(); }));
}

// ---- Verbosity --------------------------------------------------------------------------

TEST(TransportVerbosity, EachThreadLogsByItsOwnBit) {
  const auto owned = std::make_unique<LoopbackTransport>();  // see TransportTest
  LoopbackTransport& link = *owned;
  const auto verbose_elsewhere = [&] {
    return finished(std::async(std::launch::async, [&] { return link.get_verbose(); }), "another thread's verbosity");
  };
  const struct {
    AsyncPacketHandler::verbosity_t level;
    bool here;
    bool elsewhere;
  } cases[] = {
      {{}, false, false},
      {{Level::BASIC}, true, false},
      {{Level::POLLING_THREAD}, true, false},
      {{Level::BACKGROUND_THREAD}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level.word());
    link.set_verbosity_level(c.level);
    EXPECT_EQ(link.get_verbosity_level(), c.level);
    EXPECT_EQ(link.get_verbose(), c.here);
    EXPECT_EQ(verbose_elsewhere(), c.elsewhere);
  }
  link.set_verbose(true);
  EXPECT_EQ(link.get_verbosity_level().word(), 15u);
  link.set_verbose(false);
  EXPECT_TRUE(link.get_verbosity_level().none());
  EXPECT_TRUE(link.is_on_main_thread());
  EXPECT_FALSE(finished(std::async(std::launch::async, [&] { return link.is_on_main_thread(); }),
                        "another thread's look at the main thread"));
}

// ---- Clock ------------------------------------------------------------------------------

TEST(TransportClock, StartsOnTheWallClock) {
  const auto before = std::chrono::system_clock::now();
  const auto owned = std::make_unique<LoopbackTransport>();  // see TransportTest
  LoopbackTransport& link = *owned;
  const auto now = link.time_now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, std::chrono::system_clock::now());
  EXPECT_GE(link.time_since_start(), std::chrono::microseconds(0));
  EXPECT_NE(dynamic_cast<const TimeSource*>(link.get_time_source().get()), nullptr);
}

TEST_F(TransportTest, ClockCanBeReplacedAndItsStartReset) {
  EXPECT_EQ(link.get_time_source(), clock);
  EXPECT_EQ(link.time_now(), clock->current());
  clock->advance(1999ns);
  EXPECT_EQ(link.time_since_start(), std::chrono::microseconds(1));
  link.reset_time_start();
  EXPECT_EQ(link.time_since_start(), std::chrono::microseconds(0));
  const auto other = std::make_shared<ManualClock>(ManualClock::time_point(std::chrono::seconds(5)));
  link.set_time_source(other);
  EXPECT_EQ(link.time_now(), other->current());
  EXPECT_EQ(link.time_since_start(), std::chrono::microseconds(0));
  EXPECT_EQ(thrown_message([&] { link.set_time_source(nullptr); }), "the time source must not be empty");
  EXPECT_EQ(thrown_message([&] { link.set_real_time_floor(milliseconds(0)); }),
            "the real-time floor must be positive, not 0ns");
}

}  // namespace
}  // namespace vela::testing
