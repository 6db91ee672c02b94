// A request's time-out bounds the whole call, whatever another thread does: one deadline, taken
// when the call starts, bounds its wait for its own id's turn (while another thread's request of
// the id awaits its answer), the wait for its probe's turn, each probe and its own reply wait. A
// request whose time ran out before it was sent sends nothing and owes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>

#include "test_support/thrown_message.h"
#include "probe_on_another_id_test.h"
#include "vela_comm/async_packet_handler.h"

namespace vela::testing {
namespace {

using milliseconds = AsyncPacketHandler::milliseconds;
using vela_test::thrown_message;

class CallDeadline : public ProbeOnAnotherIdTest {
 protected:
  // Another thread's request, which the far end leaves unanswered for now, holds its id.
  std::future<std::string> hold(const Bytes& request, milliseconds timeout) {
    auto holder = on_other_thread([this, request, timeout] {
      return thrown_message([this, request, timeout] { link.send_bytes_wait_reply(request, timeout); });
    });
    EXPECT_TRUE(eventually([&] { return written(request); }));
    return holder;
  }

  // Moves the clock by `span` in 10 ms steps, each once the reader has routed everything and
  // passed the step before.
  void run_clock_for(milliseconds span) {
    for (milliseconds moved{}; moved < span; moved += milliseconds(10)) {
      ASSERT_TRUE(eventually([this] { return link.all_read(); }));
      link.wait_background_thread(2);
      clock->advance(milliseconds(10));
    }
    link.wait_background_thread(2);
  }

  // The request of 7 (100 ms) has returned once the clock ran 150 ms from its start: its
  // deadline, not the sum of its steps, ends it. Returns what it raised.
  std::string ended_within_its_time_out(std::future<std::string>& request) {
    run_clock_for(milliseconds(40));
    return ended_by(request, milliseconds(150 - 40));
  }

  std::string ended_by(std::future<std::string>& request, milliseconds rest) {
    run_clock_for(rest);
    EXPECT_TRUE(eventually([&] { return has_returned(request); }))
        << "the request of 7 (100 ms) still runs 150 ms after it started";
    // Run on to its end, so that no thread outlives the test.
    return has_returned(request) ? request.get() : "still running: " + run_clock_until_returned(request);
  }

  std::future<std::string> request_of_7() {
    return on_other_thread(
        [this] { return thrown_message([this] { link.send_bytes_wait_reply(bytes({kOwing, 2}), milliseconds(100)); }); });
  }

  // A request of 7 timed out: the id owes its late answer.
  void owe_on_7() {
    auto timed_out = on_other_thread([this] {
      return thrown_message([this] { link.send_bytes_wait_reply(bytes({kOwing, 1}), milliseconds(100)); });
    });
    ASSERT_NE(run_clock_until_returned(timed_out).find("timed out"), std::string::npos);
    ASSERT_EQ(link.owed_answers(kOwing), 1U);
  }
};

// Another thread's 1000 ms request of 7 holds the id: the request of 7 waits for its turn within
// its own time-out, and sends nothing.
TEST_F(CallDeadline, TheWaitForTheIdsOwnTurnCountsAgainstTheTimeOut) {
  auto holder = hold(bytes({kOwing, 1}), milliseconds(1000));
  auto request = request_of_7();
  ASSERT_TRUE(eventually([&] { return link.waited_stats().contains(kOwing) || has_returned(request); }))
      << "the request waits for its turn";
  EXPECT_EQ(ended_within_its_time_out(request),
            "7 timed out after 100ms waiting for the turn of 7, which another thread's request holds: no request of 7 "
            "sent - ask again once that request ended");
  EXPECT_FALSE(written(bytes({kOwing, 2}))) << "nothing of the request is sent";
  EXPECT_NE(run_clock_until_returned(holder).find("timed out"), std::string::npos);
  EXPECT_EQ(link.owed_answers(kOwing), 1U) << "only the holder's answer is owed";
}

// The probe's turn comes 70 ms into the request's 100 ms: the probe gets what is left, 30 ms.
TEST_F(CallDeadline, TheProbeGetsWhatIsLeftAfterTheWaitForItsTurn) {
  owe_on_7();
  auto holder = hold(bytes({kProbeId, 5}), milliseconds(60));
  auto request = request_of_7();
  const std::string timed_out = ended_within_its_time_out(request);
  EXPECT_TRUE(written(bytes({kProbeId, kNoValue}))) << "the probe was asked once the turn came";
  EXPECT_NE(timed_out.find("timed out waiting for 6 after 100ms"), std::string::npos) << timed_out;
  EXPECT_FALSE(written(bytes({kOwing, 2}))) << "nothing of the request is sent";
  EXPECT_NE(run_clock_until_returned(holder).find("timed out"), std::string::npos);
}

// The probe is answered 60 ms into the request's 100 ms: the request's own wait gets what is left.
TEST_F(CallDeadline, TheRequestsOwnWaitGetsWhatIsLeftAfterTheProbe) {
  owe_on_7();
  auto request = request_of_7();
  ASSERT_TRUE(eventually([&] { return written(bytes({kProbeId, kNoValue})); }));
  run_clock_for(milliseconds(60));
  link.push_packet({kProbeId});
  ASSERT_TRUE(eventually([&] { return written(bytes({kOwing, 2})); })) << "the request goes once the probe is answered";
  const std::string timed_out = ended_by(request, milliseconds(150 - 60));
  EXPECT_NE(timed_out.find("timed out waiting for 7 after 100ms"), std::string::npos) << timed_out;
}

}  // namespace
}  // namespace vela::testing
