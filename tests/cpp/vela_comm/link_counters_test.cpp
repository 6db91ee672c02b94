// Receive time-out tick, dropped partial frames, counter printing and counter reset of the
// packet handler.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "recording_link.h"

namespace vela {
namespace {

using testing::bytes;
using testing::Bytes;
using testing::frame;
using testing::RecordingLink;

// A frame here is two header bytes, the payload and three closing bytes, so this one is 8 bytes
// long. Its first 4 stay buffered through 1000 ticks without a new byte, and the 1001st tick
// clears them. That clearing raises num_resets_on_timeout but leaves invalid_count alone.
TEST(RxTimeout, StalePartialFrameIsClearedAfterTheReload) {
  RecordingLink link;
  const Bytes stale = frame(bytes({1, 2, 3}));
  link.feed(std::span(stale).first(4));
  for (int tick = 0; tick < 1000; ++tick) {
    link.rx_timeout_tick();
  }
  EXPECT_EQ(link.pending(), 4u);
  EXPECT_EQ(link.get_rx_tx_stats().num_resets_on_timeout, 0u);
  link.rx_timeout_tick();
  EXPECT_EQ(link.pending(), 0u);
  EXPECT_EQ(link.get_rx_tx_stats().num_resets_on_timeout, 1u);

  // The cut-off bytes do not spoil the next frame.
  link.feed(frame(bytes({7})));
  ASSERT_EQ(link.received.size(), 1u);
  EXPECT_EQ(link.received[0], bytes({7}));
  EXPECT_EQ(link.get_rx_tx_stats().invalid_count, 0u);
}

TEST(RxTimeout, EachByteReloadsTheCountdown) {
  RecordingLink link;
  const Bytes wire = frame(bytes({1, 2, 3}));
  for (std::byte b : wire) {
    // Each of the 8 bytes comes after 1000 silent ticks, 8000 in all. If a byte did not reload the
    // countdown, it would run out inside the frame and the packet would never be delivered.
    for (int tick = 0; tick < 1000; ++tick) {
      link.rx_timeout_tick();
    }
    link.process_byte(b);
  }
  ASSERT_EQ(link.received.size(), 1u);
  EXPECT_EQ(link.get_rx_tx_stats().num_resets_on_timeout, 0u);
}

// A countdown that runs out over an empty buffer has nothing to clear, so it must not count as a
// reset, however many ticks follow.
TEST(RxTimeout, TicksWithNothingBufferedChangeNothing) {
  RecordingLink link;
  link.feed(frame(bytes({1})));
  const auto before = link.get_rx_tx_stats();
  for (int tick = 0; tick < 5000; ++tick) {
    link.rx_timeout_tick();
  }
  EXPECT_EQ(link.get_rx_tx_stats().num_resets_on_timeout, before.num_resets_on_timeout);
  // After the countdown ran out, a byte reloads it: 1000 more silent ticks still keep it.
  link.process_byte(std::byte{0x02});
  for (int tick = 0; tick < 1000; ++tick) {
    link.rx_timeout_tick();
  }
  EXPECT_EQ(link.pending(), 1u);
}

// A drop adds one to invalid_count whatever the number of pending bytes: 7 of the 8 bytes of
// `whole` count the same as one stray byte, and an empty buffer adds nothing.
TEST(PartialFrameDrop, PendingBytesGoAsOneInvalidFrameAndTheNextFrameIsDecoded) {
  const Bytes whole = frame(bytes({1, 2, 3}));
  const struct {
    const char* what;
    Bytes pending;
    std::size_t invalid_after_drop;
  } cases[] = {
      {"nothing", {}, 0},
      {"one byte", bytes({0x55}), 1},
      {"a header announcing 200 bytes", bytes({0x02, 0xC8}), 1},
      {"most of a frame", Bytes(whole.begin(), whole.end() - 1), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingLink link;
    link.feed(c.pending);
    EXPECT_EQ(link.has_partial_frame(), !c.pending.empty());
    // In the 200-byte case, without this drop the bytes of the next frame would be taken as part
    // of the announced payload and nothing would be delivered yet.
    link.drop_partial_frame();
    EXPECT_FALSE(link.has_partial_frame());
    EXPECT_EQ(link.get_rx_tx_stats().invalid_count, c.invalid_after_drop);
    link.feed(frame(bytes({7})));
    ASSERT_EQ(link.received.size(), 1u);
    EXPECT_EQ(link.received[0], bytes({7}));
    EXPECT_EQ(link.get_rx_tx_stats().invalid_count, c.invalid_after_drop);
  }
}

// printf-style sink for print_status.
std::string printed;
// Each call ends in '|', so the expected text also shows how the output is split into printer
// calls. The tests share `printed` and clear it before use. Text beyond 1023 characters is cut,
// while the return value is still the full length.
int print_to_string(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  printed += text;
  printed += '|';
  return n;
}

struct StatusLink : RecordingLink {
  void print_status_impl(printer_t printer) const override { printer("link %s", "extra"); }
};

TEST(LinkCounters, PrintStatusSkipsCountersUntilSomethingWasReceived) {
  printed.clear();
  StatusLink link;
  const Bytes payload = bytes({1});
  // A sent packet alone does not bring the counters out; with nothing received, only the line of
  // print_status_impl is printed.
  link.send_packet(payload.data(), payload.size());
  link.print_status(print_to_string);
  EXPECT_EQ(printed, "link extra|");
}

TEST(LinkCounters, PrintStatusText) {
  printed.clear();
  StatusLink link;
  const Bytes payload = bytes({1});
  link.send_packet(payload.data(), payload.size());
  link.send_packet(payload.data(), payload.size());
  link.feed(bytes({0x44}));
  link.feed(frame(bytes({5, 6})));
  link.print_status(print_to_string);
  // The stray 0x44 is the one invalid count. It is still buffered when the 7-byte frame arrives
  // behind it, so the highest write position is 1 + 7 = 8. All counters come in one printer call,
  // the link's own line in a second.
  EXPECT_EQ(printed,
            "# rx packets        : 1\n"
            "# tx packets        : 2\n"
            "# resets on timeout : 0\n"
            "# invalid count     : 1\n"
            "# out of space      : 0\n"
            "rx max write pos    : 8|"
            "link extra|");
}

TEST(LinkCounters, ResetClearsAllSix) {
  RecordingLink link;
  const Bytes payload = bytes({1});
  link.send_packet(payload.data(), payload.size());
  link.feed(bytes({0x44}));
  link.feed(frame(bytes({5})));
  // This lone 0x02 is left pending so that the 1001 ticks below end in a time-out reset.
  link.feed(bytes({0x02}));
  for (int tick = 0; tick <= 1000; ++tick) {
    link.rx_timeout_tick();
  }
  const auto before = link.get_rx_tx_stats();
  EXPECT_EQ(before.num_tx_packets, 1u);
  EXPECT_EQ(before.num_rx_packets, 1u);
  EXPECT_EQ(before.invalid_count, 1u);
  EXPECT_EQ(before.num_resets_on_timeout, 1u);
  // The stray byte and the 6-byte frame give 1 + 6 = 7; the later 0x02 lands in an emptied buffer
  // and does not raise the maximum.
  EXPECT_EQ(before.rx_max_write_pos, 7u);
  link.reset_rx_tx_stats();
  const auto after = link.get_rx_tx_stats();
  EXPECT_EQ(after.rx_max_write_pos, 0u);
  EXPECT_EQ(after.num_resets_on_timeout, 0u);
  EXPECT_EQ(after.num_out_of_space, 0u);
  EXPECT_EQ(after.num_tx_packets, 0u);
  EXPECT_EQ(after.num_rx_packets, 0u);
  EXPECT_EQ(after.invalid_count, 0u);
}

}  // namespace
}  // namespace vela
