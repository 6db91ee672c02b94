// A frame left incomplete when the link falls silent: the reader drops it once the silence has
// lasted the receive gap on the transport's clock, counts it as one invalid frame, and decodes
// the next reply from its start.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "partial_frames.h"
#include "transport_test_support.h"
#include "vela_comm/async_packet_handler.h"
#include "vela_comm/timeout_exception.h"

namespace vela::testing {
namespace {

constexpr auto kGap = AsyncPacketHandler::receive_gap;
constexpr int kRequestId = 0x42;

class ReceiveGap : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    link.set_responder([](const Bytes& request, LoopbackTransport& far_end) {
      far_end.push_packet({std::to_integer<int>(request[0]), 7});
    });
    connect();
  }

  std::size_t invalid_count() const { return link.get_rx_tx_stats().invalid_count; }

  // The far end's bytes are all routed, and the reader has passed twice more.
  void reader_caught_up() {
    ASSERT_TRUE(eventually([this] { return link.all_read(); }));
    link.wait_background_thread(2);
  }

  // The reply to one request, or nothing when it timed out.
  std::optional<Bytes> request() {
    auto reply = on_other_thread([this]() -> std::optional<Bytes> {
      try {
        return link.send_bytes_wait_reply(bytes({kRequestId}), AsyncPacketHandler::default_reply_timeout);
      } catch (const TimeoutException&) {
        return std::nullopt;
      }
    });
    return run_clock_until_returned(reply);
  }
};

TEST_F(ReceiveGap, APartialFrameIsDroppedOnceTheLinkWasSilentForTheGap) {
  for (const PartialFrameInput& input : partial_frame_inputs()) {
    SCOPED_TRACE(input.what);
    const DecodedAlone alone = decode_alone(input.bytes);
    ASSERT_GT(alone.pending, 0U) << "the input leaves a partial frame";
    link.reset_rx_tx_stats();
    link.push_bytes(input.bytes);
    reader_caught_up();
    EXPECT_EQ(invalid_count(), alone.invalid);

    clock->advance(kGap);
    link.wait_background_thread(3);
    EXPECT_EQ(invalid_count(), alone.invalid) << "kept while the silence is not longer than the gap";

    clock->advance(1ms);
    EXPECT_TRUE(eventually([&] { return invalid_count() == alone.invalid + 1; })) << "dropped as one invalid frame";
    EXPECT_EQ(request(), bytes({kRequestId, 7})) << "the next reply is decoded";
    EXPECT_EQ(invalid_count(), alone.invalid + 1);
  }
}

// The silence runs on on a new clock: the time of the last input is carried over by the offset
// between the two clocks at the install, so a partial frame is neither kept for good (a new clock
// behind the old one) nor dropped at once (one ahead of it), nor kept for the silence before the
// install over again.
TEST_F(ReceiveGap, SilenceRunsOnOnANewClock) {
  const PartialFrameInput input = partial_frame_inputs().front();
  const DecodedAlone alone = decode_alone(input.bytes);
  std::shared_ptr<ManualClock> current = clock;
  for (const auto new_start : {ManualClock::time_point{}, clock->current() + 24h}) {
    SCOPED_TRACE(new_start < clock->current() ? "behind" : "ahead");
    link.reset_rx_tx_stats();
    link.push_bytes(input.bytes);
    reader_caught_up();
    current->advance(400ms);
    link.wait_background_thread(3);
    const auto other = std::make_shared<ManualClock>(new_start);
    link.set_time_source(other);
    link.wait_background_thread(3);
    EXPECT_EQ(invalid_count(), alone.invalid) << "kept while the new clock stands";
    other->advance(kGap - 400ms);
    link.wait_background_thread(3);
    EXPECT_EQ(invalid_count(), alone.invalid) << "kept while the silence on both clocks is not longer than the gap";
    other->advance(1ms);
    EXPECT_TRUE(eventually([&] { return invalid_count() == alone.invalid + 1; })) << "dropped as one invalid frame";
    current = other;
  }
}

TEST_F(ReceiveGap, AFrameWhosePartsComeWithinTheGapIsDelivered) {
  const Bytes wire = frame(bytes({kRequestId, 1, 2, 3}));
  for (const std::size_t cut : {std::size_t{1}, std::size_t{2}, wire.size() - 1}) {
    SCOPED_TRACE(cut);
    link.push_bytes(std::span(wire).first(cut));
    reader_caught_up();
    clock->advance(kGap);
    link.wait_background_thread(3);
    link.push_bytes(std::span(wire).subspan(cut));
    EXPECT_TRUE(eventually([&] { return link.received_queue_size(kRequestId) == 1; }));
    Bytes delivered;
    EXPECT_TRUE(link.pop_received_queue(kRequestId, delivered));
    EXPECT_EQ(delivered, bytes({kRequestId, 1, 2, 3}));
    EXPECT_EQ(invalid_count(), 0U);
  }
}

}  // namespace
}  // namespace vela::testing
