// Automatic reconnection: attempts at the period of the clock, waiting while connected,
// reconnection after a loss, switching off, and races of disconnection and destruction with
// an attempt in progress.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "test_support/thrown_message.h"
#include "transport_test_support.h"
#include "vela_comm/async_packet_handler.h"

namespace vela::testing {
namespace {

using ::testing::HasSubstr;
using milliseconds = AsyncPacketHandler::milliseconds;
using vela_test::thrown_message;

class TransportAutoConnect : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    link.setOnConnect([this] {
      connecting_thread = std::this_thread::get_id();
      ++connects;
    });
  }
  // Waits until the condition holds, moving the clock only while the auto-connect thread
  // sleeps on it, and then by a whole period of 200 ms: a link lost just as an attempt
  // succeeded leaves that thread pausing before its next attempt, and only the clock ends the
  // pause.
  bool eventually_past_pauses(const std::function<bool()>& condition) {
    std::size_t sleeps_seen = clock->sleeps_by(connecting_thread.load());
    return eventually([&] {
      if (condition()) {
        return true;
      }
      if (clock->sleeps_by(connecting_thread.load()) > sleeps_seen) {
        clock->advance(200ms);
        sleeps_seen = clock->sleeps_by(connecting_thread.load());
      }
      return false;
    });
  }
  std::atomic<int> connects{0};
  // The thread of the last connection: the auto-connect thread in these tests.
  std::atomic<std::thread::id> connecting_thread{};
};

TEST_F(TransportAutoConnect, RetriesAtItsPeriodOnTheClock) {
  link.set_accept_connections(false);
  // The attempting thread and its sleeps so far, so that the test advances the clock only
  // once the thread has begun its pause.
  std::atomic<std::thread::id> attempting{};
  std::atomic<std::size_t> sleeps_at_attempt{0};
  link.set_connect_hook([&] {
    sleeps_at_attempt = clock->sleeps_by(std::this_thread::get_id());
    attempting = std::this_thread::get_id();
  });
  const auto pausing_after_attempt = [&](int attempt) {
    return eventually([&] {
      return link.connect_calls() == attempt && clock->sleeps_by(attempting.load()) > sleeps_at_attempt.load();
    });
  };
  const auto start = clock->current();
  link.set_auto_connect(true, milliseconds(200));
  EXPECT_TRUE(link.has_auto_connect_thread());
  EXPECT_EQ(link.get_auto_connect_period(), milliseconds(200));
  ASSERT_TRUE(pausing_after_attempt(1));
  for (int attempt = 2; attempt <= 4; ++attempt) {
    clock->advance(199ms);
    // Two more sleeps: the thread has seen the new time and kept pausing.
    const std::size_t sleeps = clock->sleeps_by(attempting.load());
    ASSERT_TRUE(eventually([&] { return clock->sleeps_by(attempting.load()) >= sleeps + 2; }));
    EXPECT_EQ(link.connect_calls(), attempt - 1);
    clock->advance(1ms);
    ASSERT_TRUE(pausing_after_attempt(attempt));
  }
  // One attempt per period, each at the clock time it became due.
  EXPECT_EQ(link.connect_times(), (std::vector<ManualClock::time_point>{start, start + 200ms, start + 400ms, start + 600ms}));
  // Switching off does not wait for the clock.
  auto stopped = std::async(std::launch::async, [&] { link.set_auto_connect(false, milliseconds(200)); });
  finished(stopped, "auto-connect to be switched off");
  EXPECT_FALSE(link.has_auto_connect_thread());
  EXPECT_FALSE(link.get_auto_connect());
  EXPECT_EQ(link.get_auto_connect_period(), milliseconds(200));
}

// A period as long as a duration can hold (Python's timedelta reaches millions of years)
// must not overflow the clock's nanosecond time points into a pause that is over at once.
TEST_F(TransportAutoConnect, LongestPeriodPausesInsteadOfRetryingAtOnce) {
  link.set_accept_connections(false);
  std::atomic<std::thread::id> attempting{};
  link.set_connect_hook([&] { attempting = std::this_thread::get_id(); });
  link.set_auto_connect(true, milliseconds::max());
  ASSERT_TRUE(eventually([&] { return clock->sleeps_by(attempting.load()) > 0; }));
  clock->advance(24h * 365 * 10);
  const std::size_t sleeps = clock->sleeps_by(attempting.load());
  ASSERT_TRUE(eventually([&] { return clock->sleeps_by(attempting.load()) >= sleeps + 2; }));
  EXPECT_EQ(link.connect_calls(), 1);
}

// The pause after an attempt on a clock that stands still (a paused simulation's, which a
// failed attempt on its port may leave installed) ends when the clock is replaced.
TEST_F(TransportAutoConnect, PauseOnAStandingClockEndsWhenItIsReplaced) {
  link.set_accept_connections(false);
  const auto standing = standing_clock();
  std::atomic<std::thread::id> attempting{};
  link.set_connect_hook([&] {
    attempting = std::this_thread::get_id();
    if (link.connect_calls() == 0) {
      link.set_time_source(standing);
    }
  });
  link.set_auto_connect(true, milliseconds(200));
  ASSERT_TRUE(eventually([&] { return standing->sleeps_by(attempting.load()) > 0; }));
  EXPECT_EQ(link.connect_calls(), 1);
  link.set_time_source(clock);
  EXPECT_TRUE(eventually([&] { return link.connect_calls() == 2; }));
}

TEST_F(TransportAutoConnect, ConnectsAndRestsWhileConnected) {
  link.set_auto_connect(true, milliseconds(200));
  ASSERT_TRUE(eventually([&] { return connects.load() == 1; }));
  clock->advance(1s);
  link.wait_background_thread(3);
  EXPECT_EQ(link.connect_calls(), 1);
}

TEST_F(TransportAutoConnect, ReconnectsWhenTheLinkGoesDown) {
  link.set_auto_connect(true, milliseconds(200));
  ASSERT_TRUE(eventually([&] { return connects.load() == 1; }));
  link.close_link();
  ASSERT_TRUE(eventually_past_pauses([&] { return connects.load() == 2; }));
  EXPECT_EQ(link.connect_calls(), 2);
  link.push_packet({5});
  EXPECT_TRUE(eventually([&] { return link.received_queue_size(5) == 1; }));
}

// A caller's failed write fails its call with the write's error and closes the link. On the
// constructing thread it ends auto-connect too (the link is read, so it disconnects as
// disconnect(true) does); on another caller's thread (an asynchronous call's task, say)
// auto-connect stays as its user set it and brings the link back, as after a loss that the
// reader finds.
TEST_F(TransportAutoConnect, AFailedWriteOnTheConstructingThreadEndsIt) {
  link.set_auto_connect(true, milliseconds(200));
  ASSERT_TRUE(eventually([&] { return connects.load() == 1; }));
  link.set_write_error("write failed");
  EXPECT_EQ(thrown_message([&] { link.send_bytes(bytes({7, 1})); }), "write failed");
  EXPECT_FALSE(link.is_connected());
  EXPECT_FALSE(link.get_auto_connect());
  EXPECT_FALSE(link.has_auto_connect_thread());
}

TEST_F(TransportAutoConnect, AFailedWriteOnAnotherCallersThreadKeepsIt) {
  link.set_auto_connect(true, milliseconds(200));
  ASSERT_TRUE(eventually([&] { return connects.load() == 1; }));
  link.set_write_error("write failed");
  auto sent = on_other_thread([&] { return thrown_message([&] { link.send_bytes(bytes({7, 1})); }); });
  EXPECT_EQ(finished(sent, "the send with the failing write"), "write failed");
  EXPECT_EQ(link.disconnect_calls(), 1) << "the failed write closes the link";
  ASSERT_TRUE(link.get_auto_connect());
  link.set_write_error("");
  ASSERT_TRUE(eventually_past_pauses([&] { return connects.load() == 2 && link.is_connected(); }))
      << "auto-connect did not bring the link back";
  EXPECT_NO_THROW(link.send_bytes(bytes({7, 2})));
}

TEST_F(TransportAutoConnect, DisconnectKeepsItOnlyWhenAskedTo) {
  link.set_auto_connect(true, milliseconds(200));
  ASSERT_TRUE(eventually([&] { return connects.load() == 1; }));
  link.disconnect(false);
  EXPECT_TRUE(link.get_auto_connect());
  EXPECT_TRUE(link.has_auto_connect_thread());
  EXPECT_EQ(link.get_auto_connect_period(), milliseconds(200));
  // Kept on, it brings the link back.
  ASSERT_TRUE(eventually_past_pauses([&] { return connects.load() == 2; }));
  link.disconnect(true);
  EXPECT_FALSE(link.get_auto_connect());
  EXPECT_FALSE(link.has_auto_connect_thread());
  EXPECT_EQ(link.get_auto_connect_period(), milliseconds(1500));
  EXPECT_FALSE(link.is_connected());
}

TEST_F(TransportAutoConnect, DisconnectWhileOffRestoresThePeriod) {
  link.set_auto_connect(false, milliseconds(200));
  link.disconnect(false);
  EXPECT_EQ(link.get_auto_connect_period(), milliseconds(1500));
}

TEST_F(TransportAutoConnect, SwitchedOffByItsOwnCallback) {
  link.setOnConnect([this] {
    ++connects;
    link.disconnect(true);
  });
  link.set_auto_connect(true, milliseconds(200));
  ASSERT_TRUE(eventually([&] { return link.disconnect_calls() == 1; }));
  EXPECT_FALSE(link.get_auto_connect());
  EXPECT_FALSE(link.is_connected());
  // Switched on again, the ended thread is replaced.
  link.setOnConnect([this] { ++connects; });
  link.set_auto_connect(true, milliseconds(200));
  EXPECT_TRUE(eventually([&] { return connects.load() == 2; }));
}

TEST_F(TransportAutoConnect, ThreadEndedByTheReaderIsReplacedWhenSwitchedOnAgain) {
  link.set_auto_connect(true, milliseconds(200));
  ASSERT_TRUE(eventually([&] { return connects.load() == 1; }));
  link.set_accept_connections(false);
  link.fail_next_read("device unplugged", true);
  ASSERT_TRUE(eventually([&] { return !link.get_auto_connect(); }));
  link.set_accept_connections(true);
  link.set_auto_connect(true, milliseconds(200));
  EXPECT_TRUE(eventually([&] { return connects.load() == 2; }));
}

TEST_F(TransportAutoConnect, FailedAttemptIsLoggedByItsLastLine) {
  std::atomic<int> attempts{0};
  link.set_connect_hook([&] {
    ++attempts;
    THROW_APP_EXCEPTION("port busy");
  });
  link.set_verbosity_level({AsyncPacketHandlerVerbosityLevel_wrapper_t::BACKGROUND_THREAD});
  ::testing::internal::CaptureStdout();
  link.set_auto_connect(true, milliseconds(200));
  ASSERT_TRUE(eventually([&] { return attempts.load() == 1; }));
  link.set_auto_connect(false);
  const std::string log = ::testing::internal::GetCapturedStdout();
  link.set_verbose(false);
  EXPECT_THAT(log, HasSubstr("vela::AsyncPacketHandler::set_auto_connect true 200ms\n"));
  // The last line of the error's text keeps the blank that follows the throw-site line.
  EXPECT_THAT(log, HasSubstr("\n  autoconnect:  port busy\n"));
}

// An attempt in progress: the auto-connect thread is inside connect_impl, under the connect
// lock, until the test releases it.
class TransportAutoConnectRace : public TransportAutoConnect {
 protected:
  void hold_attempts() {
    link.set_connect_hook([this] {
      in_attempt = true;
      eventually([this] { return released.load(); });
    });
  }
  void TearDown() override { released = true; }

  std::atomic<bool> in_attempt{false};
  std::atomic<bool> released{false};
};

TEST_F(TransportAutoConnectRace, DisconnectDuringAnAttemptLeavesNoThread) {
  hold_attempts();
  link.set_auto_connect(true, milliseconds(200));
  ASSERT_TRUE(eventually([&] { return in_attempt.load(); }));
  auto disconnected = std::async(std::launch::async, [&] { link.disconnect(true); });
  // The disconnection switches auto-connect off, then joins the thread in the attempt.
  ASSERT_TRUE(eventually([&] { return !link.get_auto_connect(); }));
  released = true;
  finished(disconnected, "the disconnection");
  EXPECT_FALSE(link.is_connected());
  EXPECT_FALSE(link.has_background_thread());
  EXPECT_FALSE(link.has_auto_connect_thread());
  EXPECT_FALSE(link.is_polling());
}

TEST_F(TransportAutoConnectRace, DisconnectKeepingAutoConnectDuringAnAttempt) {
  hold_attempts();
  link.set_polling([] {});
  link.set_auto_connect(true, milliseconds(200));
  ASSERT_TRUE(eventually([&] { return in_attempt.load(); }));
  auto disconnected = std::async(std::launch::async, [&] { link.disconnect(false); });
  // The disconnection closes the link while the attempt is still in progress.
  ASSERT_TRUE(eventually([&] { return link.disconnect_calls() == 1; }));
  released = true;
  finished(disconnected, "the disconnection");
  // Auto-connect stays on, and the attempt brings the link up with its reader and polling.
  ASSERT_TRUE(eventually_past_pauses([&] { return connects.load() == 1 && link.is_connected() && link.is_polling(); }));
  EXPECT_EQ(link.connect_calls(), 1);
  link.push_packet({5});
  EXPECT_TRUE(eventually([&] { return link.received_queue_size(5) == 1; }));
}

TEST(TransportAutoConnectDestruction, DestroyedDuringAnAttempt) {
  std::atomic<bool> in_attempt{false};
  std::atomic<bool> released{false};
  auto link = std::make_unique<LoopbackTransport>();
  link->set_time_source(std::make_shared<ManualClock>());
  link->set_connect_hook([&] {
    in_attempt = true;
    eventually([&] { return released.load(); });
  });
  link->set_polling([] {});
  link->setRunInLoop([] {}, milliseconds(1));
  link->set_auto_connect(true, milliseconds(200));
  ASSERT_TRUE(eventually([&] { return in_attempt.load(); }));
  const LoopbackTransport& transport = *link;
  auto destroyed = std::async(std::launch::async, [&] { link.reset(); });
  // The destruction switches auto-connect off, then joins the thread in the attempt: the
  // transport lives on until the test releases that attempt.
  ASSERT_TRUE(eventually([&] { return !transport.get_auto_connect(); }));
  released = true;
  finished(destroyed, "the transport's destruction");
}

}  // namespace
}  // namespace vela::testing
