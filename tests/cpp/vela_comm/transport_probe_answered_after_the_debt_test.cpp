// A device that answers in turn, late: a request of an id that owes a late answer asks the device
// past it with a probe; the late answer comes first and ends the debt, the probe's own answer
// comes later. The call waited for that answer on the device, not on its own thread: the wait
// counts against its time-out, and the call ends within it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "probe_on_another_id_test.h"
#include "test_support/thrown_message.h"
#include "vela_comm/async_packet_handler.h"

namespace vela::testing {
namespace {

using namespace std::chrono_literals;
using milliseconds = AsyncPacketHandler::milliseconds;
using vela_test::thrown_message;

class ProbeAnsweredAfterTheDebt : public ProbeOnAnotherIdTest {
 protected:
  std::future<std::string> request_of_7(const Bytes& request) {
    return on_other_thread([this, request] {
      return thrown_message([this, request] { link.send_bytes_wait_reply(request, milliseconds(100)); });
    });
  }

  // Runs the clock on, in 10 ms steps, until `at` after `start`.
  void run_clock_to(ManualClock::time_point start, milliseconds at) {
    run_clock_by(start + at - clock->current(), 10ms);
  }
};

TEST_F(ProbeAnsweredAfterTheDebt, TheWaitForTheProbesAnswerCountsAgainstTheTimeOut) {
  auto owing = request_of_7(bytes({kOwing, 1}));
  ASSERT_NE(run_clock_until_returned(owing).find("timed out"), std::string::npos);
  ASSERT_EQ(link.owed_answers(kOwing), 1U);

  const ManualClock::time_point start = clock->current();
  auto request = request_of_7(bytes({kOwing, 2}));
  ASSERT_TRUE(eventually([&] { return written(bytes({kProbeId, kNoValue})); })) << "the call asks past the debt";
  run_clock_to(start, 10ms);
  link.push_packet({kOwing, 1});  // the late answer, first, as the device answers in turn
  ASSERT_TRUE(eventually([&] { return link.owed_answers(kOwing) == 0U; })) << "the late answer ended the debt";
  run_clock_to(start, 80ms);
  link.push_packet({kProbeId});  // the probe's answer, 70 ms later
  ASSERT_TRUE(eventually([&] { return written(bytes({kOwing, 2})); })) << "the request goes once the probe is answered";
  // Never answered: by 150 ms from its start (its 100 ms and a margin of reader passes) it ended.
  run_clock_to(start, 150ms);
  // Once the reader passed there and every call has returned or waits on the clock again,
  // whether the request returned is told.
  link.wait_background_thread(2);
  ASSERT_TRUE(eventually([&] { return calls_blocked(); }));
  if (has_returned(request)) {
    EXPECT_NE(request.get().find("timed out waiting for 7 after 100ms"), std::string::npos);
    return;
  }
  // Run on to its end, so that no thread outlives the test.
  const std::string outcome = run_clock_until_returned(request);
  ADD_FAILURE() << "the request of 7 (100 ms) still ran 150 ms after its start; it ended "
                << std::chrono::duration_cast<milliseconds>(clock->current() - start).count()
                << " ms after it: " << outcome.substr(outcome.rfind('\n') + 1);
}

}  // namespace
}  // namespace vela::testing
