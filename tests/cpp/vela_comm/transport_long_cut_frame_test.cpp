// A long frame cut on the link, then a device that sends nothing of its own and answers every
// request promptly: its answers alone, each a few bytes into the cut frame's announced length,
// must not keep the decoder from deciding, or no request of the device is answered for as long
// as the length takes to fill. So too when the device already owed an answer before the cut:
// the probes that ask past it are answers of their own behind the head.
#include <gtest/gtest.h>

#include <vector>

#include "cut_frame_link_test.h"
#include "test_support/thrown_message.h"
#include "vela_comm/async_packet_handler.h"
#include "vela_comm/timeout_exception.h"

namespace vela::testing {
namespace {

using vela_test::thrown_message;

class LongCutFrame : public CutFrameLinkTest {
 protected:
  // Cuts a long frame after its head, and runs requests, 10 ms apart, while the clock passes four
  // receive gaps; then the last request's reply, which must be its own answer.
  void expect_answered_after_a_cut() {
    cut_a_long_frame();
    const auto cut_at = clock->current();
    int failed = 0;
    while (clock->current() - cut_at < 4 * AsyncPacketHandler::receive_gap) {
      failed += request().empty() ? 1 : 0;
      // A prompt answer takes no time of the clock: the device is asked again a little later.
      clock->advance(10ms);
    }
    const Bytes reply = request();
    ASSERT_EQ(reply.size(), 2U) << failed << " requests failed since the cut; the decoder found "
                                << link.get_rx_tx_stats().invalid_count << " invalid frames";
    EXPECT_EQ(reply[1], std::byte(answered)) << "the request's own answer";
  }
};

TEST_F(LongCutFrame, ARequestIsAnsweredOnceTheLinkCouldFallSilentForTheGap) { expect_answered_after_a_cut(); }

TEST_F(LongCutFrame, ARequestOfAnIdThatOwedBeforeTheCutIsAnsweredOnceTheLinkCouldFallSilent) {
  owe_an_answer();
  expect_answered_after_a_cut();
}

// A request of an id that owes an answer asked after the cut frame's head would ask past it with
// a probe, whose answer lies behind the head too: the request waits for the decoder to drop the
// frame, and its time-out passing first refuses it. Asked again once the link has been silent for
// the gap, it is answered.
TEST_F(LongCutFrame, ARequestOwedBehindTheCutIsRefusedUntilTheLinkHasBeenSilentForTheGap) {
  cut_a_long_frame();
  owe_an_answer();

  auto refused = on_other_thread([this] {
    return thrown_message([this] { link.send_bytes_wait_reply(bytes({kRequestId}), kTimeout); });
  });
  EXPECT_EQ(run_clock_until_returned(refused),
            "66 timed out after 100ms waiting for the decoder to drop the frame it holds, whose rest has not come: the "
            "answers to requests asked after that frame's head lie behind it, and so would the probe's past the 1 "
            "answer it still owes; the frame goes once the link has been silent for 1s: no request of 66 sent - ask "
            "again once the link has been silent for that long");
  EXPECT_EQ(link.written(), std::vector<Bytes>{bytes({kRequestId})}) << "sent since the first request";

  run_clock_by(AsyncPacketHandler::receive_gap, 10ms);
  const Bytes reply = request();
  ASSERT_EQ(reply.size(), 2U) << "the request asked again once the link had been silent for the gap";
  EXPECT_EQ(reply[1], std::byte(answered)) << "the request's own answer";
}

}  // namespace
}  // namespace vela::testing
