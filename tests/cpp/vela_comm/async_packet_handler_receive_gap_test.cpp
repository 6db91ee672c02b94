// A frame left incomplete when the link falls silent: the reader drops it once the silence has
// lasted the receive gap on the transport's clock, counts it as one invalid frame, and decodes
// the next reply from its start.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <ostream>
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
  // The second payload holds a whole frame of the id, cut right after it: it stays payload.
  const Bytes inner = frame(bytes({kRequestId, 9}));
  const Bytes holding = [&] {
    Bytes payload = bytes({kRequestId});
    payload.insert(payload.end(), inner.begin(), inner.end());
    payload.push_back(std::byte{4});
    return payload;
  }();
  for (const Bytes& payload : {bytes({kRequestId, 1, 2, 3}), holding}) {
    const Bytes wire = frame(payload);
    for (const std::size_t cut : {std::size_t{1}, std::size_t{2}, 3 + inner.size(), wire.size() - 1}) {
      if (cut >= wire.size()) {
        continue;  // the inner frame's end lies past a short frame
      }
      SCOPED_TRACE(::testing::Message() << payload.size() << " bytes, cut after " << cut);
      link.push_bytes(std::span(wire).first(cut));
      reader_caught_up();
      clock->advance(kGap);
      link.wait_background_thread(3);
      link.push_bytes(std::span(wire).subspan(cut));
      EXPECT_TRUE(eventually([&] { return link.received_queue_size(kRequestId) == 1; }));
      Bytes delivered;
      EXPECT_TRUE(link.pop_received_queue(kRequestId, delivered));
      EXPECT_EQ(delivered, payload);
      link.wait_background_thread(2);
      EXPECT_EQ(link.received_queue_size(kRequestId), 0U) << "nothing else delivered";
      EXPECT_EQ(invalid_count(), 0U);
    }
  }
}

// A frame cut short, then whole frames sent after it: they wait behind its head until the gap,
// and are then delivered, the cut frame dropped as one invalid frame.
TEST_F(ReceiveGap, TheFramesThatCameWholeAfterACutFrameAreDeliveredAtTheGap) {
  const Bytes cut_frame = frame(Bytes(40, std::byte{kRequestId}));
  const std::vector<Bytes> after{bytes({kRequestId, 7}), bytes({kRequestId, 8, 8})};
  for (const std::size_t whole : {std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE(whole);
    link.reset_rx_tx_stats();
    Bytes wire(cut_frame.begin(), cut_frame.begin() + 9);
    for (std::size_t i = 0; i < whole; ++i) {
      const Bytes framed = frame(after[i]);
      wire.insert(wire.end(), framed.begin(), framed.end());
    }
    ASSERT_LT(wire.size(), cut_frame.size()) << "the cut frame's head waits for more than came";
    link.push_bytes(wire);
    reader_caught_up();
    EXPECT_EQ(link.received_queue_size(kRequestId), 0U) << "held behind the cut frame's head";
    clock->advance(kGap + 1ms);
    EXPECT_TRUE(eventually([&] { return link.received_queue_size(kRequestId) == whole; }));
    for (std::size_t i = 0; i < whole; ++i) {
      Bytes delivered;
      EXPECT_TRUE(link.pop_received_queue(kRequestId, delivered));
      EXPECT_EQ(delivered, after[i]);
    }
    EXPECT_EQ(invalid_count(), 1U);
  }
}

// A request asked behind the head of a frame cut before it was sent: its time-out bounds its wait,
// whatever the decoder holds, while the device sends nothing more or feeds packets more often than
// the gap (which then never passes in silence: the decoder decides once the cut frame's length has
// come). Its answer, delivered with the frames that came whole after the head once the decoder
// decided, is a late answer: it pays the request's debt, and the next request gets its own.
struct cut_feed_t {
  const char* name;
  std::optional<std::chrono::milliseconds> period;  // none: the device sends nothing more
};

void PrintTo(const cut_feed_t& feed, std::ostream* out) { *out << feed.name; }

class CutFrameAhead : public ReceiveGap, public ::testing::WithParamInterface<cut_feed_t> {
 protected:
  static constexpr int kFeedId = 0x61;
  static constexpr std::chrono::milliseconds kStep = 10ms;

  // Each request is answered with its own number, so that a late answer cannot pass unseen.
  void SetUp() override {
    ReceiveGap::SetUp();
    link.set_responder([this](const Bytes& request, LoopbackTransport& far_end) {
      far_end.push_packet({std::to_integer<int>(request[0]), ++answered});
    });
  }

  // One clock step once the reader routed every byte the far end sent; the feed's packet when
  // its period is over on the clock.
  void step() {
    require_ended(eventually([this] { return link.all_read(); }), "the reader to take in the far end's bytes");
    link.wait_background_thread(2);
    clock->advance(kStep);
    if (const auto period = GetParam().period; period && clock->current() - fed_at >= *period) {
      fed_at = clock->current();
      link.push_packet({kFeedId, ++fed});
    }
  }

  // The reply to one request of kRequestId with this time-out, or empty when it timed out; the
  // clock runs until it returned.
  Bytes request_with(std::chrono::milliseconds timeout) {
    auto reply = on_other_thread([this, timeout] {
      try {
        return link.send_bytes_wait_reply(bytes({kRequestId}), timeout);
      } catch (const TimeoutException&) {
        return bytes({});
      }
    });
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (!has_returned(reply)) {
      require_ended(std::chrono::steady_clock::now() <= deadline, "the request to return while the clock ran");
      step();
    }
    return reply.get();
  }

  int answered = 0;
  int fed = 0;
  ManualClock::time_point fed_at = clock->current();
};

TEST_P(CutFrameAhead, ARequestBehindItEndsByItsTimeOutAndItsAnswerIsPaidLate) {
  const Bytes cut_frame = frame(Bytes(40, std::byte{kRequestId}));
  link.push_bytes(std::span(cut_frame).first(9));
  reader_caught_up();
  clock->advance(kStep);

  // The decoder decides a second or more of the clock after the request: a wait held until then
  // would take the reply.
  EXPECT_EQ(request_with(100ms), bytes({})) << "the answer lies behind the cut frame's head: the request times out";
  EXPECT_EQ(link.owed_answers(kRequestId), 1U);
  EXPECT_EQ(invalid_count(), 0U) << "the decoder has not decided yet";

  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  while (link.owed_answers(kRequestId) != 0) {
    require_ended(std::chrono::steady_clock::now() <= deadline, "the late answer to be delivered");
    step();
  }
  EXPECT_GE(invalid_count(), 1U) << "the cut frame, found invalid";
  link.wait_background_thread(2);
  EXPECT_EQ(link.received_queue_size(kFeedId), static_cast<std::size_t>(fed))
      << "every feed packet that came whole after the head is delivered";

  EXPECT_EQ(request_with(100ms), bytes({kRequestId, 2})) << "the next request gets its own answer, not the late one";
}

INSTANTIATE_TEST_SUITE_P(ReceiveGap, CutFrameAhead,
                         ::testing::Values(cut_feed_t{"NoFeed", std::nullopt}, cut_feed_t{"SlowFeed", 300ms}),
                         [](const ::testing::TestParamInfo<cut_feed_t>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vela::testing
