// A request's time-out bounds the whole call, whatever another thread does: one deadline, taken
// when the call starts, bounds its wait for its own id's turn (while another thread's request of
// the id awaits its answer), the wait for its probe's turn, each probe, its wait for another
// thread's write and its own reply wait. A request whose time ran out before it was sent sends
// nothing and owes nothing. The same holds for a call that takes any answer of its id (a version
// check).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "call_outcome.h"
#include "held_markers.h"
#include "held_write.h"
#include "probe_on_another_id_test.h"
#include "test_support/finished.h"
#include "test_support/thrown_message.h"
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

  // The request of 7 has returned once the clock ran `rest` on, each step passed by the reader.
  // Returns what it raised.
  std::string ended_by(std::future<std::string>& request, milliseconds rest) {
    run_clock_for(rest);
    EXPECT_TRUE(eventually([&] { return has_returned(request); }))
        << "the request of 7 (100 ms) still runs once the clock ran " << rest.count() << " ms more";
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
  // The clock moves only once the request took its start and waits for the probe's turn.
  ASSERT_TRUE(eventually([&] { return link.waited_stats().contains(kProbeId) || has_returned(request); }))
      << "the request waits for the probe's turn";
  // The clock stands once the turn came until the probe is asked: a request whose thread ran
  // only after its time was over would rightly send nothing.
  run_clock_for(milliseconds(70));
  EXPECT_TRUE(eventually([&] { return written(bytes({kProbeId, kNoValue})); }))
      << "the probe was asked once the turn came";
  const std::string timed_out = ended_by(request, milliseconds(150 - 70));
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

const std::string kTurnOf7TimedOut =
    "7 timed out after 100ms waiting for the turn of 7, which another thread's request holds: no request of 7 sent - "
    "ask again once that request ended";

// A call of 7 that takes any answer of its id; a debt of 7 asked by the mark is asked past first.
class AnyAnswerDeadline : public CallDeadline {
 protected:
  std::future<std::string> any_answer_of_7(milliseconds timeout, std::uint64_t mark = 0) {
    return on_other_thread([this, timeout, mark] {
      return outcome_of([&] { return link.send_bytes_wait_any_answer(bytes({kOwing, 2}), timeout, mark); });
    });
  }

  // Another thread's request of 7 holds the id for 60 ms, gets no answer and leaves its answer
  // owed: the call of 7 that waited for the turn gets it 70 ms into its 100 ms, and must ask the
  // device past that debt, which was asked before its mark.
  std::future<std::string> turn_at_70ms_with_an_earlier_debt() {
    holder = hold(bytes({kOwing, 1}), milliseconds(60));
    auto request = any_answer_of_7(milliseconds(100), link.announcement_count());
    EXPECT_TRUE(eventually([&] { return link.waited_stats().contains(kOwing) || has_returned(request); }))
        << "the call waits for its turn";
    return request;
  }

  std::future<std::string> holder;
};

struct TurnCase {
  const char* name;
  milliseconds timeout;
  std::string outcome;
};

class AnyAnswerTurn : public AnyAnswerDeadline, public ::testing::WithParamInterface<TurnCase> {};

// Another thread's 1000 ms request of 7 holds the id: the call waits for its turn within its own
// time-out, sends nothing, and raises, or gives up quietly with a negative time-out.
TEST_P(AnyAnswerTurn, CountsAgainstTheTimeOut) {
  auto other = hold(bytes({kOwing, 1}), milliseconds(1000));
  auto request = any_answer_of_7(GetParam().timeout);
  ASSERT_TRUE(eventually([&] { return link.waited_stats().contains(kOwing) || has_returned(request); }))
      << "the call waits for its turn";
  EXPECT_EQ(ended_within_its_time_out(request), GetParam().outcome);
  EXPECT_FALSE(written(bytes({kOwing, 2}))) << "nothing of the call is sent";
  EXPECT_NE(run_clock_until_returned(other).find("timed out"), std::string::npos);
  EXPECT_EQ(link.owed_answers(kOwing), 1U) << "only the holder's answer is owed";
}

INSTANTIATE_TEST_SUITE_P(AnyAnswerDeadline, AnyAnswerTurn,
                         ::testing::Values(TurnCase{"Raising", milliseconds(100), kTurnOf7TimedOut},
                                           TurnCase{"Quiet", milliseconds(-100), "returned 0 bytes"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The probe asked past the earlier debt goes unanswered: it gets the 30 ms that are left.
TEST_F(AnyAnswerDeadline, AProbeAfterTheTurnGetsWhatIsLeft) {
  auto request = turn_at_70ms_with_an_earlier_debt();
  run_clock_for(milliseconds(70));
  EXPECT_TRUE(eventually([&] { return written(bytes({kProbeId, kNoValue})); }))
      << "the call asks past the debt once its turn came";
  const std::string timed_out = ended_by(request, milliseconds(150 - 70));
  EXPECT_NE(timed_out.find("timed out waiting for 6 after 100ms"), std::string::npos) << timed_out;
  EXPECT_FALSE(written(bytes({kOwing, 2}))) << "nothing of the call is sent";
  EXPECT_NE(holder.get().find("timed out"), std::string::npos);
}

// The probe is answered at once: the call's own wait gets what is left.
TEST_F(AnyAnswerDeadline, ItsOwnWaitAfterTheProbeGetsWhatIsLeft) {
  auto request = turn_at_70ms_with_an_earlier_debt();
  run_clock_for(milliseconds(70));
  ASSERT_TRUE(eventually([&] { return written(bytes({kProbeId, kNoValue})); }))
      << "the call asks past the debt once its turn came";
  link.push_packet({kProbeId});
  ASSERT_TRUE(eventually([&] { return written(bytes({kOwing, 2})); })) << "the call goes once the probe is answered";
  const std::string timed_out = ended_by(request, milliseconds(150 - 70));
  EXPECT_NE(timed_out.find("timed out waiting for 7 after 100ms"), std::string::npos) << timed_out;
  EXPECT_NE(holder.get().find("timed out"), std::string::npos);
}

struct CallOf7 {
  const char* name;
  std::function<std::vector<std::byte>(ProbeOnAnotherIdLink&)> call;
};

class TurnAtTheDeadline : public CallDeadline, public ::testing::WithParamInterface<CallOf7> {};

// Another thread's request of 7 is answered just as the call's 100 ms are over: the turn leaves
// the call no time to wait for an answer, so it sends nothing and owes nothing.
TEST_P(TurnAtTheDeadline, SendsNothing) {
  auto other = on_other_thread([this] { return link.send_bytes_wait_reply(bytes({kOwing, 1}), milliseconds(1000)); });
  ASSERT_TRUE(eventually([&] { return written(bytes({kOwing, 1})); }));
  auto request = on_other_thread([this] { return outcome_of([this] { return GetParam().call(link); }); });
  ASSERT_TRUE(eventually([&] { return link.waited_stats().contains(kOwing) || has_returned(request); }))
      << "the call waits for its turn";
  run_clock_for(milliseconds(100));
  link.push_packet({kOwing, 1});
  ASSERT_TRUE(eventually([&] { return has_returned(other); })) << "the holder takes its answer";
  EXPECT_EQ(other.get(), bytes({kOwing, 1}));
  EXPECT_EQ(ended_by(request, milliseconds(50)), kTurnOf7TimedOut);
  EXPECT_FALSE(written(bytes({kOwing, 2}))) << "nothing of the call is sent";
  EXPECT_EQ(link.owed_answers(kOwing), 0U);
}

// The calls of 7 (100 ms): one that takes its own answer, and one that takes any answer of its id.
const CallOf7 kCallsOf7[] = {
    {"OwnAnswer",
     [](ProbeOnAnotherIdLink& link) { return link.send_bytes_wait_reply(bytes({kOwing, 2}), milliseconds(100)); }},
    {"AnyAnswer",
     [](ProbeOnAnotherIdLink& link) { return link.send_bytes_wait_any_answer(bytes({kOwing, 2}), milliseconds(100)); }},
};

std::string call_name(const ::testing::TestParamInfo<CallOf7>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(CallDeadline, TurnAtTheDeadline, ::testing::ValuesIn(kCallsOf7), call_name);

class SendLockHeld : public CallDeadline, public ::testing::WithParamInterface<CallOf7> {};

// Another thread's write holds the send lock 80 ms into the call's 100 ms, its turn free at once
// and nothing owed: the wait for the lock counts against the time-out, and the reply wait gets the
// 20 ms that are left.
TEST_P(SendLockHeld, CountsAgainstTheTimeOut) {
  HeldWrite held(link);
  auto other = held.send(bytes({5, 1}));
  const unsigned long waits = link.send_lock_waits();
  auto request = on_other_thread([this] { return outcome_of([this] { return GetParam().call(link); }); });
  EXPECT_TRUE(eventually([&] { return link.send_lock_waits() > waits; })) << "the call waits for the send lock";
  run_clock_for(milliseconds(80));
  held.let_go();
  EXPECT_EQ(finished(other, "the held write"), "");
  EXPECT_TRUE(eventually([&] { return written(bytes({kOwing, 2})); })) << "the call writes once the lock is free";
  const std::string timed_out = ended_by(request, milliseconds(150 - 80));
  EXPECT_NE(timed_out.find("timed out waiting for 7 after 100ms"), std::string::npos) << timed_out;
  EXPECT_EQ(link.owed_answers(kOwing), 1U) << "its answer is owed";
}

INSTANTIATE_TEST_SUITE_P(CallDeadline, SendLockHeld, ::testing::ValuesIn(kCallsOf7), call_name);

const std::string kWriteOf7TimedOut =
    "7 timed out after 100ms waiting for another thread's write to end: no request of 7 sent - ask again";

// A call of 7 whose write, or whose probe's when 7 owes an earlier answer first, meets another
// thread's write.
struct WriteAfterTheDeadline {
  const char* name;
  bool owes;
  std::function<std::vector<std::byte>(ProbeOnAnotherIdLink&)> call;
  std::string outcome;
};

void PrintTo(const WriteAfterTheDeadline& row, std::ostream* out) { *out << row.name; }

const WriteAfterTheDeadline kWritesAfterTheDeadline[] = {
    {"OwnAnswer", false, kCallsOf7[0].call, kWriteOf7TimedOut},
    {"OwnAnswerQuiet", false,
     [](ProbeOnAnotherIdLink& link) { return link.send_bytes_wait_reply(bytes({kOwing, 2}), milliseconds(-100)); },
     "returned 0 bytes"},
    {"AnyAnswer", false, kCallsOf7[1].call, kWriteOf7TimedOut},
    {"AnyAnswerQuiet", false,
     [](ProbeOnAnotherIdLink& link) {
       return link.send_bytes_wait_any_answer(bytes({kOwing, 2}), milliseconds(-100));
     },
     "returned 0 bytes"},
    {"Probe", true, kCallsOf7[0].call, kWriteOf7TimedOut},
    {"ProbeQuiet", true,
     [](ProbeOnAnotherIdLink& link) { return link.send_bytes_wait_reply(bytes({kOwing, 2}), milliseconds(-100)); },
     "returned 0 bytes"},
};

class SendLockHeldPastTheDeadline : public CallDeadline, public ::testing::WithParamInterface<WriteAfterTheDeadline> {};

// Another thread's write holds the send lock until 120 ms into the call's 100 ms: the call, once
// it gets the lock, sends nothing (its answer would be owed with nobody waiting for it) and times
// out naming the wait, or gives up quietly with a negative time-out.
TEST_P(SendLockHeldPastTheDeadline, SendsNothing) {
  if (GetParam().owes) {
    owe_on_7();
  }
  HeldWrite held(link);
  auto other = held.send(bytes({5, 1}));
  const unsigned long waits = link.send_lock_waits();
  auto request = on_other_thread([this] { return outcome_of([this] { return GetParam().call(link); }); });
  ASSERT_TRUE(eventually([&] { return link.send_lock_waits() > waits; })) << "the call waits for the send lock";
  run_clock_for(milliseconds(120));
  held.let_go();
  EXPECT_EQ(finished(other, "the held write"), "");
  EXPECT_EQ(ended_by(request, milliseconds(30)), GetParam().outcome);
  EXPECT_FALSE(written(bytes({kOwing, 2}))) << "nothing of the call is sent";
  EXPECT_FALSE(written(bytes({kProbeId, kNoValue}))) << "no probe is sent";
  EXPECT_EQ(link.owed_answers(kOwing), GetParam().owes ? 1U : 0U) << "the call owes nothing";
  EXPECT_EQ(link.owed_answers(kProbeId), 0U) << "no probe owes anything";
}

INSTANTIATE_TEST_SUITE_P(CallDeadline, SendLockHeldPastTheDeadline, ::testing::ValuesIn(kWritesAfterTheDeadline),
                         [](const auto& info) { return std::string(info.param.name); });

class ProbeRoundsThenWrite : public CallDeadline {
 protected:
  std::size_t probes_written() const {
    const std::vector<Bytes> all = link.written();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), bytes({kProbeId, kNoValue})));
  }

  // With `count` probes written in all (the call's first round the last), another thread's write takes the send lock; the
  // probe is answered, and the call's next write waits for the lock until 20 ms past its 100 ms.
  // Returns what the call gave.
  std::string answered_then_write_held_past_the_deadline(std::future<std::string>& call, std::size_t count) {
    EXPECT_TRUE(eventually([&] { return probes_written() == count; })) << "the call asks past the debt";
    HeldWrite held(link);
    auto other = held.send(bytes({5, 1}));
    const unsigned long waits = link.send_lock_waits();
    link.push_packet({kProbeId});
    EXPECT_TRUE(eventually([&] { return link.send_lock_waits() > waits; })) << "the call waits for the send lock";
    run_clock_for(milliseconds(120));
    held.let_go();
    EXPECT_EQ(finished(other, "the held write"), "");
    return ended_by(call, milliseconds(30));
  }
};

// The probe went out and was answered, the request did not: the call tells them apart.
TEST_F(ProbeRoundsThenWrite, TellsThatOnlyTheProbeWasWritten) {
  owe_on_7();
  AsyncPacketHandler::call_writes_t writes;
  auto call = on_other_thread([this, &writes] {
    return outcome_of([&] { return link.send_bytes_wait_reply(bytes({kOwing, 2}), nullptr, milliseconds(100), writes); });
  });
  EXPECT_EQ(answered_then_write_held_past_the_deadline(call, 1), kWriteOf7TimedOut);
  EXPECT_FALSE(written(bytes({kOwing, 2}))) << "nothing of the request is sent";
  EXPECT_TRUE(writes.probe);
  EXPECT_FALSE(writes.request);
}

// 7 owes an answer asked before an unanswered probe and one asked after it: the first round's
// answer is that probe's, which ends only the first debt, so a second round follows. That round's
// write lapses at the send lock: the call says once that nothing of it was sent.
TEST_F(ProbeRoundsThenWrite, ASecondRoundLapsedAtTheSendLockSaysSoOnce) {
  owe_on_7();
  auto probe_unanswered = request_of_7();
  EXPECT_TRUE(eventually([&] { return probes_written() == 1; }));
  EXPECT_NE(run_clock_until_returned(probe_unanswered).find("- asked because"), std::string::npos);
  // A collecting request asks no probe first: its answer is owed after the probe's.
  auto collected = on_other_thread([this] {
    return thrown_message([this] {
      link.send_bytes_wait_reply(bytes({kOwing, 3}), nullptr, [](std::vector<std::byte>) { return true; },
                                 milliseconds(100));
    });
  });
  EXPECT_NE(run_clock_until_returned(collected).find("timed out"), std::string::npos);
  ASSERT_EQ(link.owed_answers(kOwing), 2U);
  auto call = on_other_thread(
      [this] { return outcome_of([this] { return link.send_bytes_wait_reply(bytes({kOwing, 4}), milliseconds(100)); }); });
  EXPECT_EQ(answered_then_write_held_past_the_deadline(call, 2), kWriteOf7TimedOut);
  EXPECT_EQ(probes_written(), 2U) << "the second round's probe is not sent";
  EXPECT_FALSE(written(bytes({kOwing, 4}))) << "nothing of the request is sent";
}

class TurnHandedOverInTime : public CallDeadline, public ::testing::WithParamInterface<CallOf7> {};

// Another thread's request of 7 is answered 40 ms into the call's 100 ms and hands the call its
// turn; the call's thread then loses its core on its way to the write while the clock runs
// 200 ms on, as a starved host's thread beside a simulation that runs free. That stretch is the
// call's own thread's, not a wait for anyone: the far end answers at once, and the call takes it.
TEST_P(TurnHandedOverInTime, ItsThreadsWayToTheWriteDoesNotCountAgainstTheTimeOut) {
  HeldWrite held(link);
  auto other = on_other_thread([this] { return link.send_bytes_wait_reply(bytes({kOwing, 1}), milliseconds(1000)); });
  ASSERT_TRUE(eventually([&] { return written(bytes({kOwing, 1})); }));
  held.hold_next_write();
  auto request = on_other_thread([this]() -> std::pair<Bytes, std::string> {
    try {
      return {GetParam().call(link), ""};
    } catch (const app_utils::Exception& error) {
      return {{}, vela_test::message_of(error)};
    }
  });
  ASSERT_TRUE(eventually([&] { return link.waited_stats().contains(kOwing) || has_returned(request); }))
      << "the call waits for its turn";
  run_clock_for(milliseconds(40));
  link.push_packet({kOwing, 1});
  EXPECT_EQ(finished(other, "the holder's request"), bytes({kOwing, 1}));
  ASSERT_TRUE(eventually([&] { return held.write_held() || has_returned(request); }))
      << "the call goes to its write once its turn came";
  run_clock_for(milliseconds(200));
  held.let_go();
  if (eventually([&] { return written(bytes({kOwing, 2})) || has_returned(request); }) &&
      written(bytes({kOwing, 2}))) {
    link.push_packet({kOwing, 2});
  }
  const auto [answer, error] = has_returned(request) ? request.get() : run_clock_until_returned(request);
  EXPECT_EQ(error, "");
  EXPECT_EQ(answer, bytes({kOwing, 2}));
}

INSTANTIATE_TEST_SUITE_P(CallDeadline, TurnHandedOverInTime, ::testing::ValuesIn(kCallsOf7), call_name);

// The calls of 7 (100 ms) that a late answer of 7 makes ask the device past it first: one that
// takes its own answer, and one that takes any answer of its id asked after that debt.
const CallOf7 kCallsOf7PastADebt[] = {
    kCallsOf7[0],
    {"AnyAnswerAfterTheDebt",
     [](ProbeOnAnotherIdLink& link) {
       return link.send_bytes_wait_any_answer(bytes({kOwing, 2}), milliseconds(100), link.announcement_count());
     }},
};

class ProbeAnsweredInTime : public CallDeadline, public ::testing::WithParamInterface<CallOf7> {};

// 7 owes a late answer: the call asks the probe, which is answered at once and ends the debt. The
// call's thread then loses its core on its way to its request's write while the clock runs 200 ms
// on, as a starved host's thread beside a simulation that runs free. That stretch is the call's
// own thread's, not the device's: the far end answers once the call waits, and the call takes it.
TEST_P(ProbeAnsweredInTime, ItsThreadsWayToTheWriteDoesNotCountAgainstTheTimeOut) {
  owe_on_7();
  HeldWrite held(link, HeldWrite::where_t::on_its_way);
  auto request = on_other_thread([this]() -> std::pair<Bytes, std::string> {
    try {
      return {GetParam().call(link), ""};
    } catch (const app_utils::Exception& error) {
      return {{}, vela_test::message_of(error)};
    }
  });
  ASSERT_TRUE(eventually([&] { return written(bytes({kProbeId, kNoValue})) || has_returned(request); }))
      << "the call asks past the debt";
  held.hold_next_write();
  link.push_packet({kProbeId});
  ASSERT_TRUE(eventually([&] { return held.write_held() || has_returned(request); }))
      << "the call goes to its write once the probe is answered";
  EXPECT_EQ(link.owed_answers(kOwing), 0U) << "the probe's answer ended the debt";
  run_clock_for(milliseconds(200));
  held.let_go();
  // Answered only once the call waits for it (or has returned): an answer routed before the wait
  // began would be taken whatever the wait's deadline.
  if (eventually([&] { return written(bytes({kOwing, 2})) || has_returned(request); }) &&
      written(bytes({kOwing, 2}))) {
    EXPECT_TRUE(eventually([&] { return calls_blocked(); })) << "the call waits for its answer or has returned";
    link.push_packet({kOwing, 2});
  }
  const auto [answer, error] = has_returned(request) ? request.get() : run_clock_until_returned(request);
  EXPECT_EQ(error, "");
  EXPECT_EQ(answer, bytes({kOwing, 2}));
}

INSTANTIATE_TEST_SUITE_P(CallDeadline, ProbeAnsweredInTime, ::testing::ValuesIn(kCallsOf7PastADebt), call_name);

// When the holder of 7 hands the call its turn, into the call's 100 ms, while the reader's last
// stored pass is still the one of the call's start; whether the call then writes, how it ends,
// and by when (from its start) it has returned, once the reader passed that time.
struct HandoverAfterTheLastPass {
  const char* name;
  milliseconds at;
  bool writes;
  std::string outcome;
  milliseconds ended_by;
};

const HandoverAfterTheLastPass kHandoversAfterTheLastPass[] = {
    // Too late: nothing is sent, and the call ends at the handover.
    {"PastTheDeadline", milliseconds(150), false, kTurnOf7TimedOut, milliseconds(150)},
    // In time: only the stretch from the handover to the write is the call's own; its answer is
    // waited for until its 100 ms are over, seen at the reader's first pass after them.
    {"InTime", milliseconds(90), true, "timed out waiting for 7 after 100ms", milliseconds(110)},
};

class TurnHandedOverAfterTheLastPass
    : public CallDeadline,
      public ::testing::WithParamInterface<std::tuple<CallOf7, HandoverAfterTheLastPass>> {};

// The reader's next pass reads the holder's answer and a marker at once; its callback holds the
// reader at the marker, so that pass is not stored while the holder hands the call its turn. The
// turn's time is the handover's, not the older time of the reader's last stored pass.
TEST_P(TurnHandedOverAfterTheLastPass, CountsFromTheHandover) {
  const auto& [call, handover] = GetParam();
  auto holder = on_other_thread([this] { return link.send_bytes_wait_reply(bytes({kOwing, 1}), milliseconds(1000)); });
  ASSERT_TRUE(eventually([&] { return written(bytes({kOwing, 1})); }));
  auto request = on_other_thread([this, call] { return outcome_of([&] { return call.call(link); }); });
  ASSERT_TRUE(eventually([&] { return link.waited_stats().contains(kOwing) || has_returned(request); }))
      << "the call waits for its turn";
  // Held at a first marker, the reader stores no pass after the call's start until it goes on;
  // its next pass then takes its time on the moved clock and reads the answer and a second marker.
  // Let go before the calls are waited for, should the test end early.
  HeldMarkers markers(link);
  link.push_packet(kMarker);
  markers.wait_held(1);
  link.push_packet({kOwing, 1});
  link.push_packet(kMarker);
  clock->advance(handover.at);
  markers.let_go(1);
  EXPECT_EQ(finished(holder, "the holder's request"), bytes({kOwing, 1}));
  ASSERT_TRUE(eventually([&] { return has_returned(request) || written(bytes({kOwing, 2})); }))
      << "the call goes on once its turn came";
  EXPECT_EQ(written(bytes({kOwing, 2})), handover.writes);
  markers.let_go(2);
  const std::string outcome = ended_by(request, handover.ended_by - handover.at);
  EXPECT_NE(outcome.find(handover.outcome), std::string::npos) << outcome;
  EXPECT_EQ(link.owed_answers(kOwing), handover.writes ? 1U : 0U);
}

INSTANTIATE_TEST_SUITE_P(CallDeadline, TurnHandedOverAfterTheLastPass,
                         ::testing::Combine(::testing::ValuesIn(kCallsOf7),
                                            ::testing::ValuesIn(kHandoversAfterTheLastPass)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace vela::testing
