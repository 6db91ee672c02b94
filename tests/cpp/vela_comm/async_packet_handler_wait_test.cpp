// Reply waits on the transport's clock: time-outs of either sign measured on a manual clock,
// the real-time floor, the link's loss, and the recovery of waits when the reader fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support/thrown_message.h"
#include "transport_test_support.h"
#include "vela_comm/async_packet_handler.h"
#include "vela_comm/timeout_exception.h"

namespace vela::testing {
namespace {

using ::testing::HasSubstr;
using milliseconds = AsyncPacketHandler::milliseconds;
using steady = std::chrono::steady_clock;
using vela_test::message_of;
using vela_test::thrown_message;

struct Outcome {
  Bytes reply;
  bool returned = false;
  bool timed_out = false;  // a vela::TimeoutException
  std::string error;
};

class TransportWait : public TransportTest {
 protected:
  // Runs wait() on another thread and returns once that thread has read the clock (`watched`,
  // the transport's) for its start time, so that the test's clock steps count from the wait's
  // start.
  std::future<Outcome> start_waiting(std::function<Bytes()> wait, const ManualClock& watched) {
    std::promise<std::pair<std::thread::id, std::size_t>> started;
    auto waiter = started.get_future();
    auto outcome = std::async(std::launch::async, [this, &watched, wait = std::move(wait),
                                                   started = std::move(started)]() mutable {
      const auto self = std::this_thread::get_id();
      started.set_value({self, watched.reads_by(self)});
      Outcome result;
      try {
        result.reply = wait();
        result.returned = true;
      } catch (const TimeoutException& error) {
        result.timed_out = true;
        result.error = message_of(error);
      } catch (const app_utils::Exception& error) {
        result.error = message_of(error);
      }
      return result;
    });
    const auto [thread, reads_before] = waiter.get();
    EXPECT_TRUE(eventually(
        [&, thread = thread, reads_before = reads_before] { return watched.reads_by(thread) > reads_before; }));
    return outcome;
  }

  std::future<Outcome> start_waiting(std::function<Bytes()> wait) { return start_waiting(std::move(wait), *clock); }

  std::future<Outcome> start_waiting(int reply_id, milliseconds timeout, const ManualClock& watched) {
    return start_waiting([this, reply_id, timeout] { return link.wait_for_reply(reply_id, timeout); }, watched);
  }

  std::future<Outcome> start_waiting(int reply_id, milliseconds timeout) {
    return start_waiting(reply_id, timeout, *clock);
  }

  // As start_waiting, and the clock moves on by `step` right after the wait read its start
  // time, so that no real time passes between the wait's start and the step.
  std::future<Outcome> start_waiting_then_step(int reply_id, milliseconds timeout, std::chrono::nanoseconds step) {
    return start_waiting([this, reply_id, timeout, step] {
      clock->advance_after_next_read(step);
      return link.wait_for_reply(reply_id, timeout);
    });
  }

  // The run-in-loop function blocks the reader until released, so that it stores no new
  // loop time however the clock moves.
  void stall_reader() {
    link.setRunInLoop(
        [this] {
          stalled = true;
          eventually([this] { return released.load(); });
        },
        milliseconds(0));
    clock->advance(1ms);
    ASSERT_TRUE(eventually([this] { return stalled.load(); }));
  }

  // The reader's next `count` reads wait in turn, each until release_read(): the pass of each
  // took its time before its read. `reads_held` counts the reads that began to wait.
  void hold_next_reads(int count) {
    link.set_read_hook([this] {
      if (reads_to_hold.load() > 0) {
        --reads_to_hold;
        const int held = ++reads_held;
        eventually([this, held] { return reads_released.load() >= held; });
      }
    });
    reads_to_hold = count;
  }
  void hold_next_read() { hold_next_reads(1); }
  void release_read() { ++reads_released; }

  // Counts the link checks of one thread: a reply wait checks the link before it judges its
  // time-out, and again once it found that the time-out has not passed.
  void count_link_checks_of(std::thread::id thread) {
    link.set_read_check_hook([this, thread] {
      if (std::this_thread::get_id() == thread) {
        ++link_checks;
      }
    });
  }

  void TearDown() override {
    released = true;
    reads_released = std::numeric_limits<int>::max();
  }

  std::atomic<bool> stalled{false};
  std::atomic<bool> released{false};
  std::atomic<int> reads_to_hold{0};
  std::atomic<int> reads_held{0};
  std::atomic<int> reads_released{0};
  std::atomic<int> link_checks{0};
};

TEST_F(TransportWait, PositiveTimeOutRaisesTheTimeOutErrorOnTheClock) {
  connect();
  auto outcome = start_waiting(7, milliseconds(500));
  clock->advance(499ms);
  link.wait_background_thread(2);
  EXPECT_FALSE(has_returned(outcome));
  clock->advance(2ms);
  const Outcome result = finished(outcome, "the wait to end");
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.error, "timed out waiting for 7 after 500ms at 501ms");
}

TEST_F(TransportWait, NegativeTimeOutGivesUpQuietlyAndEndsItsAnnouncement) {
  const OfferedCount offered(link);
  connect();
  // A request that waited for nothing before its write waits from its write: the clock steps
  // once the request's thread has read the time after the write, for its wait's start.
  std::atomic<std::size_t> reads_at_write{0};
  std::atomic<std::thread::id> writer{};
  link.set_write_hook([&] {
    reads_at_write = clock->reads_by(std::this_thread::get_id());
    writer = std::this_thread::get_id();
  });
  auto outcome = start_waiting([this] { return link.send_bytes_wait_reply(bytes({7}), milliseconds(-500)); });
  ASSERT_TRUE(eventually([&] {
    return writer.load() != std::thread::id{} && clock->reads_by(writer.load()) > reads_at_write.load();
  })) << "the request never took the start of its wait";
  clock->advance(499ms);
  link.wait_background_thread(2);
  EXPECT_FALSE(has_returned(outcome));
  clock->advance(2ms);
  const Outcome result = finished(outcome, "the wait to end");
  EXPECT_TRUE(result.returned);
  EXPECT_TRUE(result.reply.empty());
  // The announcement ended with the wait: a late reply belongs to the callback.
  link.push_packet({7, 0});
  EXPECT_TRUE(eventually([&] { return offered.load() == 1; }));
  EXPECT_EQ(link.received_queue_size(7), 0u);
}

TEST_F(TransportWait, CountOfRepliesThatCannotBeHeldSendsAndAnnouncesNothing) {
  const OfferedCount offered(link);
  link.keep_written(true);
  connect();
  EXPECT_THROW(link.send_bytes_wait_reply(bytes({7}), std::numeric_limits<std::size_t>::max(), milliseconds(10)),
               std::length_error);
  EXPECT_TRUE(link.written().empty());
  // Nothing waits for 7: a reply belongs to the callback.
  link.push_packet({7, 0});
  EXPECT_TRUE(eventually([&] { return offered.load() == 1; }));
  EXPECT_EQ(link.received_queue_size(7), 0u);
}

TEST_F(TransportWait, ZeroTimeOutEndsAtTheReadersNextPass) {
  connect();
  auto outcome = start_waiting(7, milliseconds(0));
  clock->advance(1us);
  const Outcome result = finished(outcome, "the wait to end");
  EXPECT_TRUE(result.returned);
  EXPECT_TRUE(result.reply.empty());
}

TEST_F(TransportWait, QueuedReplyIsReturnedAtOnce) {
  connect();
  link.push_packet({7, 1, 2});
  ASSERT_TRUE(eventually([&] { return link.received_queue_size(7) == 1; }));
  // The clock stands still: only a reply already there can end these waits.
  EXPECT_EQ(link.wait_for_reply(7, milliseconds(0)), bytes({7, 1, 2}));
  EXPECT_EQ(link.received_queue_size(7), 0u);
}

TEST_F(TransportWait, ReplyThatArrivedBeforeTheWaitIsReturned) {
  connect();
  link.push_packet({7, 1, 2});
  link.push_packet({7, 3});
  ASSERT_TRUE(eventually([&] { return link.received_queue_size(7) == 2; }));
  EXPECT_EQ(link.wait_for_reply(7, milliseconds(500)), bytes({7, 1, 2}));
  EXPECT_EQ(link.wait_for_reply(7, milliseconds(0)), bytes({7, 3}));
}

TEST_F(TransportWait, ClockThatStandsStillEndsAtTheRealTimeFloor) {
  link.set_real_time_floor(milliseconds(50));
  connect();
  ::testing::internal::CaptureStdout();
  const auto start = steady::now();
  bool timeout_type = false;
  std::string message;
  try {
    link.wait_for_reply(7, milliseconds(20));
  } catch (const TimeoutException&) {
    timeout_type = true;
  } catch (const app_utils::Exception& error) {
    message = message_of(error);
  }
  const auto elapsed = steady::now() - start;
  // Written whatever the verbosity.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "<<< failed real-time timeout waiting for 7 at 0ns\n");
  EXPECT_FALSE(timeout_type);
  EXPECT_EQ(message, "failed real-time timeout waiting for 7 at 0ns");
  EXPECT_GE(elapsed, 55ms);  // the floor and its tenth
}

TEST_F(TransportWait, RealTimeFloorIsNeverShorterThanTheTimeOut) {
  link.set_real_time_floor(milliseconds(20));
  connect();
  for (const milliseconds timeout : {milliseconds(200), milliseconds(-200)}) {
    SCOPED_TRACE(timeout.count());
    const auto start = steady::now();
    EXPECT_EQ(thrown_message([&] { link.wait_for_reply(7, timeout); }), "failed real-time timeout waiting for 7 at 0ns");
    EXPECT_GE(steady::now() - start, 200ms);
  }
}

// The longest floor a duration can hold must not overflow into a floor that has passed.
TEST_F(TransportWait, LongestRealTimeFloorLetsTheClockDecide) {
  link.set_real_time_floor(milliseconds::max());
  connect();
  auto outcome = start_waiting(7, milliseconds(-100));
  clock->advance(101ms);
  const Outcome result = finished(outcome, "the wait to end");
  EXPECT_EQ(result.error, "");
  EXPECT_TRUE(result.returned);
  EXPECT_TRUE(result.reply.empty());
}

// The reader lags (here: it is stalled) while the clock passes the time-out: at the floor the
// clock's own outcome is reported, not the real-time failure. Each wait steps the clock past
// its time-out as it starts, so the clock has moved before any floor can pass.
TEST_F(TransportWait, ClockPastTheTimeOutWinsOverTheFloor) {
  link.set_real_time_floor(milliseconds(1000));
  connect();
  stall_reader();
  auto negative = start_waiting_then_step(8, milliseconds(-100), 200ms);
  auto positive = start_waiting_then_step(7, milliseconds(100), 200ms);
  const Outcome timed_out = finished(positive, "the wait with a positive time-out to end");
  const Outcome gave_up = finished(negative, "the wait with a negative time-out to end");
  EXPECT_TRUE(timed_out.timed_out);
  EXPECT_EQ(timed_out.error, "timed out waiting for 7 after 100ms at 401ms");
  EXPECT_TRUE(gave_up.returned);
  EXPECT_TRUE(gave_up.reply.empty());
}

// A reply that reached the link before the time-out is taken, however late the reader reads
// it: here the reader lost its core (it is stalled) after a read that found nothing, the reply
// came, and the clock ran past the time-out, as a free-running simulation's does. A pass is
// judged by the time at which its read began, so the pass that ends the stall must not end the
// wait: the next read takes the reply in time.
TEST_F(TransportWait, AReplyOnTheLinkBeforeTheTimeOutIsTakenAfterTheReaderLagged) {
  connect();
  auto outcome = start_waiting(7, milliseconds(100));
  stall_reader();
  clock->advance(9ms);
  link.push_packet({7, 42});
  const auto reply_time = clock->current();
  clock->advance(190ms);
  hold_next_read();
  released = true;
  ASSERT_TRUE(eventually([&] { return reads_held.load() == 1; }));
  // The reply still lies on the link: no pass may stand for a time after it came.
  EXPECT_LT(link.last_pass_time(), reply_time);
  release_read();
  const Outcome result = finished(outcome, "the wait to end");
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(result.reply, bytes({7, 42}));
}

// And a reply that did not come by then still times out on the clock, at the first pass whose
// read began after the time-out.
TEST_F(TransportWait, NoReplyByTheTimeOutStillTimesOutAfterTheReaderLagged) {
  connect();
  auto outcome = start_waiting(7, milliseconds(100));
  stall_reader();
  clock->advance(199ms);
  released = true;
  const Outcome result = finished(outcome, "the wait to end");
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.error, "timed out waiting for 7 after 100ms at 200ms");
}

// A new clock (a scan opens a simulated port, whose simulation brings its own clock; a caller
// installs one): times of two clocks do not compare, however they stand.

// The reader took its pass's time on the old clock, then waited in its read (as it waits for a
// port that a scan is opening) while the clock was replaced: that pass must not judge a wait on
// the new clock, which ends only once the new clock has passed its time-out. The next pass, on
// the new clock, is held in its read too, so that nothing but that stale pass can have judged
// the wait when the test looks at it.
TEST_F(TransportWait, APassBegunOnAReplacedClockDoesNotJudgeAWaitOnTheNewOne) {
  connect();
  hold_next_reads(2);
  ASSERT_TRUE(eventually([&] { return reads_held.load() == 1; }));
  const auto other = std::make_shared<ManualClock>(ManualClock::time_point{});
  link.set_time_source(other);
  release_read();
  ASSERT_TRUE(eventually([&] { return reads_held.load() == 2; }));
  auto outcome = start_waiting(
      [&] {
        count_link_checks_of(std::this_thread::get_id());
        return link.wait_for_reply(7, milliseconds(100));
      },
      *other);
  // It has judged its time-out by the stale pass alone and gone on waiting, or it has ended.
  ASSERT_TRUE(eventually([&] { return link_checks.load() >= 2 || has_returned(outcome); }));
  EXPECT_FALSE(has_returned(outcome)) << "judged by a pass whose time was taken on the old clock";
  release_read();
  link.wait_background_thread(2);
  EXPECT_FALSE(has_returned(outcome));
  other->advance(100ms);
  link.wait_background_thread(2);
  EXPECT_FALSE(has_returned(outcome));
  other->advance(1ms);
  const Outcome result = finished(outcome, "the wait to end");
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.error, "timed out waiting for 7 after 100ms at 101ms");
}

// A wait begun on the old clock goes on on the new one with what was left of its time-out:
// whether the new clock stands behind the old one (a simulation after the wall clock) or ahead of
// it (the wall clock after a simulation), the wait's start is carried over by the offset between
// the two at the install. The console's pause after a reply line is such a wait, with a negative
// time-out.
TEST_F(TransportWait, AWaitAcrossANewClockRunsTheRestOfItsTimeOutOnTheNewOne) {
  connect();
  for (const auto new_start : {ManualClock::time_point{}, clock->current() + 24h}) {
    for (const milliseconds timeout : {milliseconds(100), milliseconds(-100)}) {
      SCOPED_TRACE(::testing::Message() << (new_start < clock->current() ? "behind" : "ahead") << " "
                                        << timeout.count() << "ms");
      link.set_time_source(clock);
      auto outcome = start_waiting(7, timeout);
      clock->advance(40ms);
      link.wait_background_thread(2);
      const auto other = std::make_shared<ManualClock>(new_start);
      link.set_time_source(other);
      link.wait_background_thread(2);
      EXPECT_FALSE(has_returned(outcome));
      other->advance(60ms);
      link.wait_background_thread(2);
      EXPECT_FALSE(has_returned(outcome));
      other->advance(1ms);
      const Outcome result = finished(outcome, "the wait to end");
      if (timeout > milliseconds::zero()) {
        EXPECT_TRUE(result.timed_out);
        EXPECT_EQ(result.error, "timed out waiting for 7 after 100ms at 61ms");
      } else {
        EXPECT_EQ(result.error, "");
        EXPECT_TRUE(result.returned);
        EXPECT_TRUE(result.reply.empty());
      }
    }
  }
}

// Clocks installed again and again (each attempt to open a simulated port installs the wall
// clock and then the simulation's) do not hold a wait off its time-out: the time on each clock
// while it was installed counts. Installs every 20 ms of a 100 ms time-out, of the same clock
// again and of two clocks taking turns, one far ahead of the other.
TEST_F(TransportWait, AWaitEndsAtItsTimeOutWhileClocksAreInstalledAgainAndAgain) {
  connect();
  for (const auto& [name, clocks] : clock_turns(clock)) {
    SCOPED_TRACE(name);
    link.set_time_source(clocks.front());
    auto outcome = start_waiting(7, milliseconds(100), *clocks.front());
    for (std::size_t install = 1; install <= 5; ++install) {
      clocks[(install - 1) % clocks.size()]->advance(20ms);
      link.wait_background_thread(2);
      link.set_time_source(clocks[install % clocks.size()]);
      link.wait_background_thread(2);
      EXPECT_FALSE(has_returned(outcome)) << "after " << install * 20 << " ms";
    }
    clocks[5 % clocks.size()]->advance(1ms);
    const Outcome result = finished(outcome, "the wait to end");
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.error, "timed out waiting for 7 after 100ms at 1ms");
  }
}

TEST_F(TransportWait, EmptyQueueOnAClosedLinkRaisesConnectionLost) {
  connect();
  link.push_packet({7, 1});
  ASSERT_TRUE(eventually([&] { return link.received_queue_size(7) == 1; }));
  link.close_link();
  // What was queued before the loss is still handed out; then the loss shows.
  EXPECT_EQ(link.wait_for_reply(7, milliseconds(500)), bytes({7, 1}));
  EXPECT_EQ(thrown_message([&] { link.wait_for_reply(7, milliseconds(500)); }),
            "connection was lost while waiting for 7");
}

TEST_F(TransportWait, DisconnectEndsAWaitAtOnce) {
  // Far beyond the hang limit: only the disconnection can end the wait in time.
  link.set_real_time_floor(std::chrono::minutes(2));
  connect();
  auto outcome = start_waiting(7, milliseconds(500));
  link.disconnect(true);
  EXPECT_EQ(finished(outcome, "the disconnection to end the wait").error, "connection was lost while waiting for 7");
}

// A request whose wait the lost link ended awaits its reply no more: a packet of its reply id
// that comes once the link is up again (its late answer, say) goes to the callback.
TEST_F(TransportWait, ARequestWhoseLinkWasLostAwaitsItsReplyNoMore) {
  link.set_real_time_floor(std::chrono::minutes(2));
  const OfferedCount offered(link);
  connect();
  auto outcome = start_waiting([this] { return link.send_bytes_wait_reply(bytes({7}), milliseconds(500)); });
  ASSERT_TRUE(eventually([&] { return link.written().size() == 1; }));
  link.disconnect(true);
  EXPECT_EQ(finished(outcome, "the disconnection to end the wait").error, "connection was lost while waiting for 7");
  connect();
  link.push_packet({7, 0});
  EXPECT_TRUE(eventually([&] { return offered.load() == 1; })) << "queued for nobody";
  EXPECT_EQ(link.received_queue_size(7), 0u);
}

TEST_F(TransportWait, ReaderErrorDuringAPollingWaitRecoversPromptly) {
  link.set_real_time_floor(std::chrono::minutes(2));
  connect();
  std::atomic<std::thread::id> polling_thread{};
  std::atomic<std::size_t> reads_before{0};
  std::mutex result_mutex;
  std::string polling_error;
  std::atomic<bool> polled{false};
  link.set_polling([&] {
    if (polled.exchange(true)) {
      return;
    }
    reads_before = clock->reads_by(std::this_thread::get_id());
    polling_thread = std::this_thread::get_id();
    const std::string error = thrown_message([&] { link.send_bytes_wait_reply(bytes({7}), milliseconds(500)); });
    const std::lock_guard lock(result_mutex);
    polling_error = error;
  });
  ASSERT_TRUE(eventually([&] {
    const auto thread = polling_thread.load();
    return thread != std::thread::id{} && clock->reads_by(thread) > reads_before.load();
  }));
  link.fail_next_read("port gone");
  ASSERT_TRUE(eventually([&] {
    const std::lock_guard lock(result_mutex);
    return !polling_error.empty();
  }));
  {
    const std::lock_guard lock(result_mutex);
    EXPECT_EQ(polling_error, "connection was lost while waiting for 7");
  }
  // The error path stopped polling (keeping its function), closed the link and stored the
  // error for the next sender.
  ASSERT_TRUE(eventually([&] { return link.disconnect_calls() == 1; }));
  link.wait_background_thread(2);
  EXPECT_FALSE(link.is_polling());
  EXPECT_TRUE(link.has_polling());
  EXPECT_EQ(thrown_message([&] { link.send_bytes(bytes({1})); }), "port gone");
}

// A reply wait begun while the reader gives the link up after an error ends at once, before the
// link has closed: no reply comes while the reader handles the error.
TEST_F(TransportWait, AWaitBegunWhileTheReaderGivesTheLinkUpEndsAtOnce) {
  // Far beyond the hang limit: only the failure can end the wait in time.
  link.set_real_time_floor(std::chrono::minutes(2));
  connect();
  std::string error;
  link.set_disconnect_hook([&] {
    link.set_disconnect_hook({});
    // On the reader, the link still open.
    error = finished(on_other_thread([&] { return thrown_message([&] { link.wait_for_reply(7, milliseconds(500)); }); }),
                     "the failure to end the wait");
  });
  link.fail_next_read("read failed");
  ASSERT_TRUE(eventually([&] { return link.disconnect_calls() == 1; }));
  EXPECT_EQ(error, "connection was lost while waiting for 7");
}

// The reader gives the link up after an error and hands the connect lock back; another thread
// takes it at once to connect again and waits for a reply over the new link (as a client's
// connect asks for the device's version). The error just handled must not end that wait.
TEST_F(TransportWait, AConnectionMadeAsTheReaderGivesTheLinkUpWaitsForItsReplies) {
  connect();
  std::promise<void> lock_given_back;
  auto given_back = lock_given_back.get_future();
  std::atomic<int> looks{0};
  bool answered = false;  // under the receive lock
  auto waited = on_other_thread([&] {
    given_back.wait();
    EXPECT_TRUE(link.connect());
    return link.wait_for_reply(
        [&] {
          ++looks;
          return answered;
        },
        milliseconds(500));
  });
  link.set_error_handled_hook([&] {
    link.set_error_handled_hook({});
    // On the reader, which stays here until the new link's wait has judged whether that link
    // is lost: it does so under the receive lock, in the hold in which it first looks.
    lock_given_back.set_value();
    require_ended(eventually([&] { return looks.load() > 0; }), "the new link's wait to look");
    const auto lock = link.get_rx_queue_lock();
    answered = true;
  });
  link.fail_next_read("read failed");
  EXPECT_TRUE(finished(waited, "the new link's wait to end")) << "the handled error ended it";
  EXPECT_EQ(link.disconnect_calls(), 1);
}

TEST_F(TransportWait, PredicateWaitEndsWhenItHoldsOrAtTheFloor) {
  link.set_real_time_floor(milliseconds(20));
  connect();
  EXPECT_TRUE(link.wait_for_reply([] { return true; }, milliseconds(500)));
  const auto start = steady::now();
  EXPECT_FALSE(link.wait_for_reply([] { return false; }, milliseconds(0)));
  EXPECT_GE(steady::now() - start, 22ms);
}

// No reply can come once the link is gone: the wait ends then, not at the real-time floor.
TEST_F(TransportWait, LosingTheLinkEndsAPredicateWaitAtOnce) {
  // Far beyond the hang limit: only the loss can end the wait in time.
  link.set_real_time_floor(std::chrono::minutes(2));
  const std::pair<const char*, std::function<void()>> losses[] = {
      {"disconnect", [this] { link.disconnect(true); }},
      {"port gone", [this] { link.close_link(); }},
  };
  for (const auto& [name, lose] : losses) {
    SCOPED_TRACE(name);
    connect();
    std::atomic<int> tests{0};
    auto outcome = on_other_thread([&] {
      return link.wait_for_reply(
          [&] {
            ++tests;
            return false;
          },
          milliseconds(500));
    });
    ASSERT_TRUE(eventually([&] { return tests.load() > 0; })) << "waiting";
    lose();
    EXPECT_FALSE(finished(outcome, "the lost reader to end the polling wait"));
    link.disconnect(true);
  }
  EXPECT_FALSE(link.wait_for_reply([] { return false; }, milliseconds(500))) << "nor does a wait begin on it";
}

TEST_F(TransportWait, WaitLogLines) {
  link.set_verbose(true);
  connect();
  link.push_packet({7, 1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(eventually([&] { return link.received_queue_size(7) == 1; }));
  ::testing::internal::CaptureStdout();
  link.wait_for_reply(7, milliseconds(500));
  const std::string log = ::testing::internal::GetCapturedStdout();
  link.set_verbose(false);
  EXPECT_EQ(log,
            ">>> waiting for reply id 7 up to 500ms at 0ns\n"
            "<<<     done waiting for 7    in 0ns at 0ns - received 7 bytes: 1234\n");
}

}  // namespace
}  // namespace vela::testing
