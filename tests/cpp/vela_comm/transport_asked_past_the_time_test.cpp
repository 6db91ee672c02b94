// A request of an id that owes an answer behind a cut frame, met by a clock that jumps past both
// its time-out and the decoder's receive gap: the reader's pass that drops the frame took the
// call's time, so the call sends nothing, whichever of the two threads runs first once the frame
// is gone. Asked again while the device answers promptly, it gets its own answer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>

#include "cut_frame_link_test.h"
#include "test_support/thrown_message.h"
#include "vela_comm/async_packet_handler.h"

namespace vela::testing {
namespace {

using vela_test::thrown_message;
using milliseconds = AsyncPacketHandler::milliseconds;

class AskedPastTheTime : public CutFrameLinkTest {
 protected:
  void TearDown() override {
    // The hook looks at this fixture's members: the reader is done with it before they go.
    link.setRunInLoop({}, milliseconds(0));
    link.wait_background_thread(2);
  }

  // What a request (kTimeout) raises once the clock jumped, in one step taken while it waits for
  // the decoder, past both its time-out and the receive gap.
  std::string refusal_after_the_jump() {
    auto refused = on_other_thread([this] {
      const std::string text =
          thrown_message([this] { link.send_bytes_wait_reply(bytes({kRequestId}), kTimeout); });
      call_returned = true;
      return text;
    });
    const auto jump = AsyncPacketHandler::receive_gap + kTimeout;
    run_clock_by(jump, jump);
    return run_clock_until_returned(refused);
  }

  // Asked again while the device answers promptly, a request gets its own answer.
  void expect_answered_when_asked_again() {
    const Bytes reply = request();
    ASSERT_EQ(reply.size(), 2U) << "the request asked again";
    EXPECT_EQ(reply[1], std::byte(answered)) << "the request's own answer";
  }

  std::atomic<bool> call_returned{false};
  std::atomic<bool> pass_held{false};
};

// The pass drops the frame and no answer lies whole behind its head: the debt stands, and the
// time is over before a probe could ask past it.
TEST_F(AskedPastTheTime, AProbeIsNotSentOnceThePassThatDroppedTheFrameEndedTheTimeOut) {
  cut_a_long_frame();
  owe_an_answer();
  const std::size_t written_before = link.written().size();

  EXPECT_EQ(refusal_after_the_jump(),
            "66 timed out after 100ms asking the device past the answers it owed, as 66 still owes 1 answer to an "
            "earlier request that got none in time: no request of 66 sent - ask again");
  EXPECT_EQ(link.written().size(), written_before) << "neither the probe nor the request was sent";

  expect_answered_when_asked_again();
}

// The late answer, sent whole after the cut, lies behind the head: the pass that drops the frame
// delivers it and so ends the debt, once the time-out was over. The reader is held in that pass
// until the call decided, so that the call sees the debt ended before the pass published its
// time; it must still judge its time by that pass.
TEST_F(AskedPastTheTime, ARequestIsNotSentOnceThePassThatEndedItsDebtsEndedTheTimeOut) {
  cut_a_long_frame();
  owe_an_answer();
  link.push_packet({kRequestId, 0x77});
  ASSERT_TRUE(eventually([this] { return link.all_read(); }));
  link.wait_background_thread(2);
  ASSERT_EQ(link.owed_answers(kRequestId), 1U) << "the late answer is held behind the head";
  const std::size_t written_before = link.written().size();
  link.setRunInLoop(
      [this, written_before] {
        if (pass_held || link.owed_answers(kRequestId) != 0) return;
        pass_held = true;
        if (!eventually([&] { return call_returned.load() || link.written().size() > written_before; })) {
          ADD_FAILURE() << "the request neither returned nor wrote while the pass that ended its debt was held";
        }
      },
      milliseconds(0));

  EXPECT_EQ(refusal_after_the_jump(),
            "66 timed out after 100ms asking the device past the answers it owed: no request of 66 sent - ask again");
  EXPECT_TRUE(pass_held) << "the debt ended in a pass of the reader";
  EXPECT_EQ(link.written().size(), written_before) << "nothing of the request was sent";

  expect_answered_when_asked_again();
}

}  // namespace
}  // namespace vela::testing
