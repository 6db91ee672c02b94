// A request of an id that owes a late answer waits for the turn of its probe's id, which another
// thread's request holds. The late answer comes meanwhile and pays the debt: the request then owes
// nothing and goes at once, asking no probe, while the other thread still waits for its reply.
// When nothing comes, the request waits for that turn within its own time-out, not for as long as
// the other thread's request waits, and then times out, or gives up quietly when it gives up so.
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

class ProbeTurn : public ProbeOnAnotherIdTest {
 protected:
  // A request of id 7 timed out: the id owes its late answer.
  void owe_on_7() {
    auto timed_out = on_other_thread([this] {
      return thrown_message([this] { link.send_bytes_wait_reply(bytes({kOwing, 1}), milliseconds(100)); });
    });
    ASSERT_NE(run_clock_until_returned(timed_out).find("timed out"), std::string::npos);
    ASSERT_EQ(link.owed_answers(kOwing), 1U);
  }

  // Another thread's request of id 6, which the far end leaves unanswered, holds the probe's id.
  std::future<std::string> hold_probe_id(milliseconds timeout) {
    auto holder = on_other_thread([this, timeout] {
      return thrown_message([this, timeout] { link.send_bytes_wait_reply(bytes({kProbeId, 5}), timeout); });
    });
    EXPECT_TRUE(eventually([&] { return written(bytes({kProbeId, 5})); }));
    return holder;
  }

  // Id 7 owes an answer and another thread's 1000 ms request holds the probe's id: the request of
  // 7 (`request`, 100 ms) waits for the probe's turn, and ends, with nothing of it sent, while the
  // clock stands well before that other request's end, however late its thread runs. Returns what
  // the request returned.
  template <class Request>
  auto while_the_probes_turn_is_held(Request request) {
    owe_on_7();
    auto holder = hold_probe_id(milliseconds(1000));
    auto waiting = on_other_thread(request);
    EXPECT_TRUE(eventually([&] { return waited_for_probe_id() == 1U || has_returned(waiting); }))
        << "the request waits for the probe's turn";
    // Steps the reader has passed, as run_clock_until_returned takes them.
    for (int step = 0; step < 15; ++step) {
      EXPECT_TRUE(eventually([this] { return link.all_read(); }));
      link.wait_background_thread(2);
      clock->advance(milliseconds(10));
    }
    link.wait_background_thread(2);
    EXPECT_TRUE(eventually([&] { return has_returned(waiting); }))
        << "the request of 7 waits for as long as the request of 6 (1000 ms) does";
    EXPECT_NE(run_clock_until_returned(holder).find("timed out"), std::string::npos);
    auto outcome = run_clock_until_returned(waiting);
    EXPECT_FALSE(written(bytes({kProbeId, kNoValue})) || written(bytes({kOwing, 2}))) << "nothing of the request is sent";
    return outcome;
  }

  unsigned long waited_for_probe_id() const {
    const auto counts = link.waited_stats();
    return counts.contains(kProbeId) ? counts.at(kProbeId) : 0UL;
  }
};

TEST_F(ProbeTurn, ALateAnswerThatPaysTheDebtLetsTheWaitingRequestGo) {
  owe_on_7();
  // The clock stands still from here on: the other thread's request holds id 6 until it is moved.
  auto holder = hold_probe_id(milliseconds(100));
  auto request = on_other_thread([this] { return link.send_bytes_wait_reply(bytes({kOwing, 2}), milliseconds(100)); });
  ASSERT_TRUE(eventually([&] { return waited_for_probe_id() == 1U || has_returned(request); }))
      << "the request waits for the probe's turn";

  link.push_packet({kOwing, 1, 1});  // the late answer
  ASSERT_TRUE(eventually([&] { return link.owed_answers(kOwing) == 0U; })) << "the late answer pays the debt";
  EXPECT_TRUE(eventually([&] { return written(bytes({kOwing, 2})); }))
      << "the request, which owes nothing now, goes while id 6 is held";
  EXPECT_FALSE(written(bytes({kProbeId, kNoValue}))) << "no probe asked";

  link.push_packet({kOwing, 2, 2});
  EXPECT_EQ(run_clock_until_returned(request), bytes({kOwing, 2, 2}));
  EXPECT_NE(run_clock_until_returned(holder).find("timed out"), std::string::npos);
}

TEST_F(ProbeTurn, TheWaitForTheProbesTurnEndsWithinTheRequestsTimeOut) {
  const std::string timed_out = while_the_probes_turn_is_held(
      [this] { return thrown_message([this] { link.send_bytes_wait_reply(bytes({kOwing, 2}), milliseconds(100)); }); });
  EXPECT_EQ(timed_out,
            "7 timed out after 100ms waiting for the turn of 6, which another thread's request holds, to ask the device "
            "past the 1 answer it still owes: no request of 7 sent - ask again once that request ended");
}

// A request that gives up quietly gives up so there too.
TEST_F(ProbeTurn, AQuietRequestGivesUpItsWaitForTheProbesTurnWithAnEmptyReply) {
  EXPECT_EQ(while_the_probes_turn_is_held(
                [this] { return link.send_bytes_wait_reply(bytes({kOwing, 2}), milliseconds(-100)); }),
            Bytes{});
}

}  // namespace
}  // namespace vela::testing
