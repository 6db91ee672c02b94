// A device that answers in turn, late: a request of an id that owes a late answer asks the device
// past it with a probe; the late answer comes first and ends the debt, the probe's own answer
// comes later. The call waited for that answer on the device, not on its own thread: the wait
// counts against its time-out, and the call ends within it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include "call_outcome.h"
#include "probe_on_another_id_test.h"
#include "test_support/thrown_message.h"
#include "vela_comm/async_packet_handler.h"

namespace vela::testing {
namespace {

using namespace std::chrono_literals;
using milliseconds = AsyncPacketHandler::milliseconds;
using vela_test::thrown_message;

// Id 7's debts asked past by the probe [6, 129], or, as a gateway asks past its own answers, by
// [7, 129] of 7 itself; either answered by its id alone.
class ProbeOnEitherIdLink : public ProbeOnAnotherIdLink {
 public:
  ~ProbeOnEitherIdLink() override { disconnect(true); }  // the reader calls through this class's table

  int probe_id = kProbeId;  // set before any call

 protected:
  owed_answers_probe_t owed_answers_probe(int reply_id) const override {
    owed_answers_probe_t probe = ProbeOnAnotherIdLink::owed_answers_probe(reply_id);
    if (!probe.request.empty()) {
      probe.request.front() = static_cast<std::byte>(probe_id);
    }
    return probe;
  }
};

// A call of 7 (100 ms) past a debt, whose probe is of `probe_id`, and how it ends unanswered.
struct CallPastTheDebt {
  const char* name;
  int probe_id;
  std::function<std::vector<std::byte>(ProbeOnEitherIdLink&)> call;
  std::string outcome;
};

void PrintTo(const CallPastTheDebt& row, std::ostream* out) { *out << row.name; }

std::vector<std::byte> own_answer(ProbeOnEitherIdLink& link, milliseconds timeout) {
  return link.send_bytes_wait_reply(bytes({kOwing, 2}), timeout);
}

const std::string kTimedOut = "timed out waiting for 7 after 100ms";
const std::string kGaveUp = "returned 0 bytes";

const CallPastTheDebt kCallsPastTheDebt[] = {
    {"OwnAnswer", kProbeId, [](ProbeOnEitherIdLink& link) { return own_answer(link, 100ms); }, kTimedOut},
    {"OwnAnswerQuiet", kProbeId, [](ProbeOnEitherIdLink& link) { return own_answer(link, -100ms); }, kGaveUp},
    {"AnyAnswerAfterTheDebt", kProbeId,
     [](ProbeOnEitherIdLink& link) {
       return link.send_bytes_wait_any_answer(bytes({kOwing, 2}), 100ms, link.announcement_count());
     },
     kTimedOut},
    {"ProbedOnItsOwnId", kOwing, [](ProbeOnEitherIdLink& link) { return own_answer(link, 100ms); }, kTimedOut},
    {"ProbedOnItsOwnIdQuiet", kOwing, [](ProbeOnEitherIdLink& link) { return own_answer(link, -100ms); }, kGaveUp},
};

class ProbeAnsweredAfterTheDebt : public ProbeOnAnotherIdTestOn<ProbeOnEitherIdLink>,
                                  public ::testing::WithParamInterface<CallPastTheDebt> {
 protected:
  void SetUp() override {
    link.probe_id = GetParam().probe_id;
    ProbeOnAnotherIdTestOn::SetUp();
  }

  // Runs the clock on, in 10 ms steps, until `at` after `start`.
  void run_clock_to(ManualClock::time_point start, milliseconds at) {
    run_clock_by(start + at - clock->current(), 10ms);
  }
};

TEST_P(ProbeAnsweredAfterTheDebt, TheWaitForTheProbesAnswerCountsAgainstTheTimeOut) {
  const int probe_id = GetParam().probe_id;
  auto owing = on_other_thread([this] {
    return thrown_message([this] { link.send_bytes_wait_reply(bytes({kOwing, 1}), milliseconds(100)); });
  });
  ASSERT_NE(run_clock_until_returned(owing).find("timed out"), std::string::npos);
  ASSERT_EQ(link.owed_answers(kOwing), 1U);

  const ManualClock::time_point start = clock->current();
  auto request = on_other_thread([this] { return outcome_of([this] { return GetParam().call(link); }); });
  ASSERT_TRUE(eventually([&] { return written(bytes({probe_id, kNoValue})); })) << "the call asks past the debt";
  run_clock_to(start, 10ms);
  link.push_packet({kOwing, 1});  // the late answer, first, as the device answers in turn
  ASSERT_TRUE(eventually([&] { return link.owed_answers(kOwing) == 0U; })) << "the late answer ended the debt";
  run_clock_to(start, 80ms);
  link.push_packet({probe_id});  // the probe's answer, 70 ms later
  ASSERT_TRUE(eventually([&] { return written(bytes({kOwing, 2})); })) << "the request goes once the probe is answered";
  // Never answered: by 150 ms from its start (its 100 ms and a margin of reader passes) it ended.
  run_clock_to(start, 150ms);
  // Once the reader passed there and every call has returned or waits on the clock again,
  // whether the request returned is told.
  link.wait_background_thread(2);
  ASSERT_TRUE(eventually([&] { return calls_blocked(); }));
  if (has_returned(request)) {
    const std::string outcome = request.get();
    EXPECT_NE(outcome.find(GetParam().outcome), std::string::npos) << outcome;
    return;
  }
  // Run on to its end, so that no thread outlives the test.
  const std::string outcome = run_clock_until_returned(request);
  ADD_FAILURE() << "the request of 7 (100 ms) still ran 150 ms after its start; it ended "
                << std::chrono::duration_cast<milliseconds>(clock->current() - start).count()
                << " ms after it: " << outcome.substr(outcome.rfind('\n') + 1);
}

INSTANTIATE_TEST_SUITE_P(CallPastTheDebt, ProbeAnsweredAfterTheDebt, ::testing::ValuesIn(kCallsPastTheDebt),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vela::testing
