// A call that collects several replies (a console command answered line by line, the count form)
// waits for its id's turn within its own time-out, as a single-reply request does: behind another
// thread's call whose answer goes on for as long as its lines keep coming, it gives up once its
// time-out passed, with nothing sent and nothing owed, raising or, with a negative time-out,
// quietly. A turn that comes in time leaves its first reply wait what is left of the time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "test_support/thrown_message.h"
#include "transport_test_support.h"
#include "vela_comm/async_packet_handler.h"

namespace vela::testing {
namespace {

using milliseconds = AsyncPacketHandler::milliseconds;

constexpr int kConsole = 5;
// The holder's answer: a line every step of the clock for 200 ms, four times the asker's time-out.
constexpr std::size_t kLines = 40;
constexpr milliseconds kLineStep(5);
// The holder's wait for each next line, which comes well within it.
constexpr milliseconds kLinePause(10);
constexpr milliseconds kAskersTimeOut(50);

// A form of send_bytes_wait_reply that takes several replies: sends the request and takes up to
// `lines` replies, each within the time-out. Returns what it took (an empty entry for a wait that
// gave up).
struct CollectingForm {
  const char* name;
  std::function<std::vector<Bytes>(LoopbackTransport&, const Bytes& request, std::size_t lines, milliseconds timeout)>
      call;
  // What a one-line call gives back when it gives up quietly with nothing sent.
  std::vector<Bytes> given_up_quietly;
};

const CollectingForm kForms[] = {
    {"collector",
     [](LoopbackTransport& link, const Bytes& request, std::size_t lines, milliseconds timeout) {
       std::vector<Bytes> taken;
       link.send_bytes_wait_reply(
           request,
           [&](Bytes reply) {
             taken.push_back(std::move(reply));
             return taken.size() == lines;
           },
           timeout);
       return taken;
     },
     {}},
    {"count",
     [](LoopbackTransport& link, const Bytes& request, std::size_t lines, milliseconds timeout) {
       return link.send_bytes_wait_reply(request, lines, timeout);
     },
     {Bytes{}}},
};

void PrintTo(const CollectingForm& form, std::ostream* out) { *out << form.name << " form"; }

// What the asker's call ended with: the message it raised, or what it returned.
struct Outcome {
  std::string raised;
  std::vector<Bytes> returned;
};

class CollectingTurn : public TransportTest,
                       public ::testing::WithParamInterface<std::tuple<CollectingForm, milliseconds>> {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    // No wait ends by real time here: the clock ends each one.
    link.set_real_time_floor(std::chrono::hours(24));
    connect();
    last_line_at = clock->current();
  }

  // The far end sends the holder's next line once the clock has moved since the last one.
  void next_line() {
    if (lines_sent < kLines && clock->current() != last_line_at) {
      last_line_at = clock->current();
      ++lines_sent;
      link.push_packet({kConsole, static_cast<int>(lines_sent)});
    }
  }

  // The asker's one-line call of the form, on a thread of its own.
  auto ask_one_line(const CollectingForm& form, const Bytes& request, milliseconds timeout) {
    return on_other_thread([this, &form, request, timeout] {
      Outcome outcome;
      try {
        outcome.returned = form.call(link, request, 1, timeout);
      } catch (const app_utils::Exception& error) {
        outcome.raised = vela_test::message_of(error);
      }
      return outcome;
    });
  }

  bool written(const Bytes& request) const {
    for (const Bytes& payload : link.written()) {
      if (payload == request) {
        return true;
      }
    }
    return false;
  }

 private:
  std::size_t lines_sent = 0;
  ManualClock::time_point last_line_at{};
};

TEST_P(CollectingTurn, WaitsForItsTurnBehindAnAnswerThatGoesOnOnlyWithinItsTimeOut) {
  const auto& [form, timeout] = GetParam();
  const Bytes holders_request = bytes({kConsole, 0});
  const Bytes askers_request = bytes({kConsole, 1});
  auto holder = on_other_thread([&] { return form.call(link, holders_request, kLines, kLinePause); });
  ASSERT_TRUE(eventually([&] { return written(holders_request); })) << "the holder's request is sent";
  auto asker = ask_one_line(form, askers_request, timeout);
  ASSERT_TRUE(eventually([&] { return link.waited_stats().contains(kConsole) || has_returned(asker); }))
      << "the asker waits for its turn";

  run_clock_by(kAskersTimeOut + kLineStep, kLineStep, [this] { next_line(); });
  // Its wait ends at the reader's pass past its time-out, with no further step of the clock; a
  // woken waiter returns within microseconds, so the bound only turns a hang into a failure.
  EXPECT_TRUE(eventually([&] { return has_returned(asker); }, std::chrono::seconds(10)))
      << "the asker's call still waits once the clock ran its time-out and a step on";
  // Run on to its end, so that no thread outlives the test.
  const Outcome outcome = run_clock_until_returned(asker, kLineStep, [this] { next_line(); });
  if (timeout > milliseconds::zero()) {
    EXPECT_EQ(outcome.raised,
              "5 timed out after 50ms waiting for the turn of 5, which another thread's request holds: no request of 5 "
              "sent - ask again once that request ended");
  } else {
    EXPECT_EQ(outcome.raised, "");
    EXPECT_EQ(outcome.returned, form.given_up_quietly);
  }
  EXPECT_FALSE(written(askers_request)) << "nothing of the asker is sent";

  const std::vector<Bytes> answer = run_clock_until_returned(holder, kLineStep, [this] { next_line(); });
  ASSERT_EQ(answer.size(), kLines) << "the holder takes its whole answer";
  EXPECT_EQ(answer.front(), bytes({kConsole, 1}));
  EXPECT_EQ(answer.back(), bytes({kConsole, static_cast<int>(kLines)}));
  EXPECT_EQ(link.owed_answers(kConsole), 0U) << "nothing is owed";
}

// The holder's request is answered 40 ms into the asker's 50 ms and hands the asker its turn: the
// asker's first reply wait gets the 10 ms that are left. Answered 5 ms after its turn, it takes
// the answer; unanswered, it has ended once the clock ran its time-out and a step on from its start.
TEST_P(CollectingTurn, TheFirstReplyWaitGetsWhatIsLeftOfTheTimeOutAfterTheTurn) {
  const auto& [form, timeout] = GetParam();
  constexpr milliseconds kTurnAt(40);
  const Bytes askers_answer = bytes({kConsole, 2});
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered" : "unanswered");
    // Requests of their own in each round, so that the round before's writes tell nothing.
    const int round = answered ? 0 : 1;
    const Bytes holders_request = bytes({kConsole, 10 + 2 * round});
    const Bytes askers_request = bytes({kConsole, 11 + 2 * round});
    auto holder = on_other_thread([&] { return form.call(link, holders_request, 1, milliseconds(1000)); });
    ASSERT_TRUE(eventually([&] { return written(holders_request); })) << "the holder's request is sent";
    const unsigned long waits = link.waited_stats()[kConsole];
    auto asker = ask_one_line(form, askers_request, timeout);
    ASSERT_TRUE(eventually([&] { return link.waited_stats()[kConsole] > waits || has_returned(asker); }))
        << "the asker waits for its turn";
    run_clock_by(kTurnAt, kLineStep);
    link.push_packet({kConsole, 1});
    EXPECT_EQ(finished(holder, "the holder's call"), std::vector<Bytes>{bytes({kConsole, 1})});
    ASSERT_TRUE(eventually([&] { return written(askers_request) || has_returned(asker); }))
        << "the asker writes once its turn came";
    if (answered) {
      run_clock_by(kLineStep, kLineStep);
      link.push_packet({kConsole, 2});
      const Outcome outcome = run_clock_until_returned(asker, kLineStep);
      EXPECT_EQ(outcome.raised, "");
      EXPECT_EQ(outcome.returned, std::vector<Bytes>{askers_answer});
      continue;
    }
    run_clock_by(std::chrono::abs(timeout) - kTurnAt + kLineStep, kLineStep);
    // Its wait ends at the reader's pass past its time-out, with no further step of the clock; a
    // woken waiter returns within microseconds, so the bound only turns a hang into a failure.
    EXPECT_TRUE(eventually([&] { return has_returned(asker); }, std::chrono::seconds(10)))
        << "the asker's call still waits once the clock ran its time-out and a step on from its start";
    const Outcome outcome = run_clock_until_returned(asker, kLineStep);
    if (timeout > milliseconds::zero()) {
      EXPECT_NE(outcome.raised.find("timed out waiting for 5 after 50ms"), std::string::npos) << outcome.raised;
    } else {
      EXPECT_EQ(outcome.raised, "");
      EXPECT_EQ(outcome.returned, form.given_up_quietly);
    }
    EXPECT_TRUE(written(askers_request));
    EXPECT_EQ(link.owed_answers(kConsole), 1U) << "the asker's unanswered request owes its answer";
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, CollectingTurn,
                         ::testing::Combine(::testing::ValuesIn(kForms),
                                            ::testing::Values(kAskersTimeOut, -kAskersTimeOut)),
                         [](const ::testing::TestParamInfo<CollectingTurn::ParamType>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) > milliseconds::zero() ? "_raising" : "_quiet");
                         });

}  // namespace
}  // namespace vela::testing
