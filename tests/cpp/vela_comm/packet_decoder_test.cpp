// Receiving side of the packet handler: delivery, resynchronisation, limits, buffer space.
#include <gtest/gtest.h>

#include <stdexcept>

#include "recording_link.h"

namespace vela {
namespace {

using testing::bytes;
using testing::Bytes;
using testing::frame;
using testing::HeapBufferHandler;
using testing::RecordingLink;
using testing::text_bytes;

// Feeds hand-built byte streams to a receiving link and checks what comes out: the payloads
// delivered, the counters, and how many bytes still wait in the buffer. A good frame is delivered
// on its last byte. After a bad one the decoder gives up a single byte, counts it as invalid and
// judges again from the next, so the expected counts are numbers of skipped bytes. Tests that need
// a fresh state per case or another buffer size build their own link instead of the fixture's.
class PacketDecoder : public ::testing::Test {
 protected:
  // Takes a new snapshot on each call, so every expectation sees the current counters. The
  // returned reference is to the member and changes with the next call.
  const PacketHandler::rx_tx_stats_t& stats() {
    last_stats = link.get_rx_tx_stats();
    return last_stats;
  }

  RecordingLink link;
  PacketHandler::rx_tx_stats_t last_stats{};
};

// A two-byte length is accepted even where one byte would do. The CRC 82 08 is the same as for
// this payload behind a short header, so it covers the payload alone.
TEST_F(PacketDecoder, LongHeaderWithShortLength) {
  link.feed(bytes({0x03, 0x00, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05, 0x82, 0x08, 0x03}));
  ASSERT_EQ(link.received.size(), 1u);
  EXPECT_EQ(link.received[0], bytes({1, 2, 3, 4, 5}));
  EXPECT_EQ(stats().num_rx_packets, 1u);
  EXPECT_EQ(stats().invalid_count, 0u);
  EXPECT_EQ(link.pending(), 0u);
}

TEST_F(PacketDecoder, StrayBytesAreCountedAndSkipped) {
  link.feed(bytes({0x11, 0x22, 0x33}));
  const Bytes valid = frame(bytes({0xE6, 0x00}));
  link.feed(std::span(valid).first(valid.size() - 1));
  EXPECT_TRUE(link.received.empty());
  link.process_byte(valid.back());
  ASSERT_EQ(link.received.size(), 1u);
  EXPECT_EQ(link.received[0], bytes({0xE6, 0x00}));
  EXPECT_EQ(stats().invalid_count, 3u);
  EXPECT_EQ(stats().num_rx_packets, 1u);
}

// Six bytes make the smallest complete frame: two of header, one of payload, two of CRC and the
// end byte.
TEST_F(PacketDecoder, NothingIsJudgedBeforeSixBytes) {
  link.feed(Bytes(5, std::byte{0x55}));
  EXPECT_EQ(stats().invalid_count, 0u);
  link.process_byte(std::byte{0x55});
  // The first byte is judged; the other five again wait for a sixth.
  EXPECT_EQ(stats().invalid_count, 1u);
  EXPECT_EQ(link.pending(), 5u);
}

TEST_F(PacketDecoder, FrameSplitAtEveryPointIsDeliveredOnce) {
  const Bytes payload = text_bytes("123456789");
  const Bytes wire = frame(payload);
  // The 14-byte frame is cut after 1 to 13 bytes, so neither part is ever empty.
  for (std::size_t cut = 1; cut < wire.size(); ++cut) {
    SCOPED_TRACE(cut);
    RecordingLink split_link;
    split_link.feed(std::span(wire).first(cut));
    EXPECT_TRUE(split_link.received.empty());
    split_link.feed(std::span(wire).subspan(cut));
    ASSERT_EQ(split_link.received.size(), 1u);
    EXPECT_EQ(split_link.received[0], payload);
    EXPECT_EQ(split_link.get_rx_tx_stats().num_rx_packets, 1u);
  }
}

TEST_F(PacketDecoder, FrameByteByByteIsDeliveredWithItsLastByte) {
  const Bytes payload(300, std::byte{0x42});
  const Bytes wire = frame(payload);
  for (std::size_t i = 0; i + 1 < wire.size(); ++i) {
    link.process_byte(wire[i]);
    ASSERT_TRUE(link.received.empty()) << "delivered early at byte " << i;
  }
  link.process_byte(wire.back());
  ASSERT_EQ(link.received.size(), 1u);
  EXPECT_EQ(link.received[0], payload);
}

TEST_F(PacketDecoder, TwoFramesInOneReadInOrder) {
  Bytes burst = frame(bytes({1}));
  const Bytes second = frame(bytes({2, 2}), true);
  burst.insert(burst.end(), second.begin(), second.end());
  link.feed(burst);
  ASSERT_EQ(link.received.size(), 2u);
  EXPECT_EQ(link.received[0], bytes({1}));
  EXPECT_EQ(link.received[1], bytes({2, 2}));
  EXPECT_EQ(stats().num_rx_packets, 2u);
  EXPECT_EQ(link.pending(), 0u);
}

TEST_F(PacketDecoder, LargestPayloadFillsTheBufferExactly) {
  Bytes payload(512);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    // The pattern runs through every byte value, 2 and 3 included, so start and end bytes inside a
    // payload must not break the frame.
    payload[i] = static_cast<std::byte>(i * 7);
  }
  link.feed(frame(payload));
  ASSERT_EQ(link.received.size(), 1u);
  EXPECT_EQ(link.received[0], payload);
  // 512 bytes of payload and 6 of framing make 518. A buffer filled to its last byte does not
  // count as out of space.
  EXPECT_EQ(stats().rx_max_write_pos, 518u);
  EXPECT_EQ(stats().num_out_of_space, 0u);
}

TEST_F(PacketDecoder, OversizedPayloadIsInvalidAndNothingElseIsLost) {
  // 513 zero bytes: no byte of the body starts a frame, and their CRC is 0.
  Bytes stream = frame(Bytes(513, std::byte{0}));
  ASSERT_EQ(stream.size(), 519u);
  const Bytes next = frame(bytes({0xE6}));
  stream.insert(stream.end(), next.begin(), next.end());
  link.feed(stream);
  ASSERT_EQ(link.received.size(), 1u);
  EXPECT_EQ(link.received[0], bytes({0xE6}));
  // All 519 bytes are skipped singly. After the leading 03, the length bytes 02 01 look like a
  // one-byte frame but find 00 where the end byte belongs. The closing 03 joins the next frame's
  // 02 01 into a length of 513, again over the limit, so the good frame behind it survives.
  EXPECT_EQ(stats().invalid_count, 519u);
}

// The length 02 01 is 513, one over the limit. It is refused with six bytes in hand, without
// waiting for the other 513; the five bytes left are too few to judge.
TEST_F(PacketDecoder, OversizedHeaderIsJudgedAtOnce) {
  link.feed(bytes({0x03, 0x02, 0x01, 0, 0, 0}));
  EXPECT_EQ(stats().invalid_count, 1u);
}

// The count of 10 relies on false headers failing too. Inside the payload, 02 03 announces three
// bytes, but its end byte would fall on the next frame's 02. Then 03 04 reads as a length above
// 1024, and an intact closing 03 reads the next frame's 02 02 as 514. With a limit of 514 or more
// the decoder would wait for further bytes there.
TEST_F(PacketDecoder, CorruptFrameIsDiscardedByteByByte) {
  struct Case {
    const char* what;
    std::size_t corrupt_index;
  };
  // Frame 02 05 01 02 03 04 05 82 08 03: CRC bytes at 7 and 8, end byte at 9.
  const Case cases[] = {{"crc", 7}, {"crc low byte", 8}, {"end byte", 9}, {"payload", 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingLink fresh;
    Bytes stream = frame(bytes({1, 2, 3, 4, 5}));
    stream[c.corrupt_index] ^= std::byte{0x40};
    const Bytes next = frame(bytes({9, 9}));
    stream.insert(stream.end(), next.begin(), next.end());
    fresh.feed(stream);
    ASSERT_EQ(fresh.received.size(), 1u);
    EXPECT_EQ(fresh.received[0], bytes({9, 9}));
    EXPECT_EQ(fresh.get_rx_tx_stats().invalid_count, 10u);
  }
}

// The first five bytes would be a well-formed frame around nothing, as the CRC of no bytes is 0,
// so only the length can condemn it. The sixth byte is there because nothing is judged earlier.
TEST_F(PacketDecoder, ZeroLengthIsInvalid) {
  link.feed(bytes({0x02, 0x00, 0x00, 0x00, 0x03, 0x00}));
  EXPECT_EQ(stats().invalid_count, 1u);
  EXPECT_TRUE(link.received.empty());
}

TEST_F(PacketDecoder, StrayByteBeforeLargestFrameCompactsTheBuffer) {
  Bytes stream = bytes({0x77});
  const Bytes payload(512, std::byte{0x10});
  // The stray byte and the first 517 bytes of this 518-byte frame fill the buffer, leaving no room
  // for the last one.
  const Bytes big = frame(payload);
  stream.insert(stream.end(), big.begin(), big.end());
  link.feed(stream);
  ASSERT_EQ(link.received.size(), 1u);
  EXPECT_EQ(link.received[0], payload);
  // The frame's last byte met a full buffer; only the judged stray byte made way.
  EXPECT_EQ(stats().num_out_of_space, 1u);
  EXPECT_EQ(stats().invalid_count, 1u);
}

// The error leaves through the call that brought the frame's last byte. The refused frame is used
// up all the same: it is not offered again, nor counted as received, nor rescanned as invalid
// bytes.
TEST_F(PacketDecoder, ConsumerThatThrowsGetsThePacketOnce) {
  struct ThrowingLink : RecordingLink {
    void process_impl(const std::byte* data, std::size_t size) override {
      if (size == 1 && data[0] == std::byte{0xBA}) {
        ++throws;
        throw std::runtime_error("bad reply");
      }
      RecordingLink::process_impl(data, size);
    }
    int throws = 0;
  } throwing;
  Bytes stream = frame(bytes({0xBA}));
  const Bytes good = frame(bytes({0x01, 0x02}));
  stream.insert(stream.end(), good.begin(), good.end());
  const std::size_t first_frame_size = 6;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    if (i == first_frame_size - 1) {
      EXPECT_THROW(throwing.process_byte(stream[i]), std::runtime_error);
    } else {
      throwing.process_byte(stream[i]);
    }
  }
  EXPECT_EQ(throwing.throws, 1);
  ASSERT_EQ(throwing.received.size(), 1u);
  EXPECT_EQ(throwing.received[0], bytes({0x01, 0x02}));
  EXPECT_EQ(throwing.get_rx_tx_stats().num_rx_packets, 1u);
  EXPECT_EQ(throwing.get_rx_tx_stats().invalid_count, 0u);
}

TEST(PacketDecoderBuffer, HandlerWithoutBufferOnlyCounts) {
  testing::Recording<HeapBufferHandler> empty(0, 512);
  empty.feed(frame(bytes({1, 2})));
  EXPECT_TRUE(empty.received.empty());
  // Each of the frame's seven bytes finds no room and is counted once.
  EXPECT_EQ(empty.get_rx_tx_stats().num_out_of_space, 7u);
}

TEST(PacketDecoderBuffer, SmallBufferDropsOldestBytesButKeepsDecoding) {
  // A 16-byte buffer cannot hold a 20-byte payload; the frames around it still arrive.
  testing::Recording<HeapBufferHandler> small(16, 512);
  Bytes stream = frame(bytes({1}));
  // This frame takes 25 bytes on the wire, 9 more than the buffer holds.
  const Bytes big = frame(Bytes(20, std::byte{0x30}));
  const Bytes last = frame(bytes({3}));
  stream.insert(stream.end(), big.begin(), big.end());
  stream.insert(stream.end(), last.begin(), last.end());
  small.feed(stream);
  ASSERT_EQ(small.received.size(), 2u);
  EXPECT_EQ(small.received[0], bytes({1}));
  EXPECT_EQ(small.received[1], bytes({3}));
  EXPECT_GT(small.get_rx_tx_stats().num_out_of_space, 0u);
  // Even after overflowing, the write position must stay within the buffer.
  EXPECT_LE(small.write_pos(), small.buffer_size());
}

}  // namespace
}  // namespace vela
