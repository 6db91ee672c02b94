// Sending side of the packet handler: frames on the wire, header choice, refusals.
#include <gtest/gtest.h>

#include <stdexcept>

#include "recording_link.h"

namespace vela {
namespace {

using testing::bytes;
using testing::Bytes;
using testing::hex;
using testing::RecordingLink;
using testing::text_bytes;

// Sends payloads through a link that records each write, then compares the bytes with known
// frames, sizes and counters. A frame goes out as three writes: header, payload, then CRC with end
// byte. Sizes that the length field cannot carry, and empty payloads, are refused with false
// before anything is written, while a failing write throws through to the caller. The last test
// feeds the sent bytes to a second link, tying both directions together.
TEST(PacketFraming, KnownFrames) {
  struct Case {
    const char* what;
    Bytes payload;
    const char* wire;
  };
  const Case cases[] = {
      {"GetVersion", bytes({0xE6}), "02 01 E6 9D E8 03"},
      {"GetState wrapped for node 5", bytes({0x22, 0x05, 0xEB}), "02 03 22 05 EB 5B 16 03"},
      {"check string", text_bytes("123456789"), "02 09 31 32 33 34 35 36 37 38 39 31 C3 03"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingLink link;
    ASSERT_TRUE(link.send_packet(c.payload.data(), c.payload.size()));
    EXPECT_EQ(hex(link.wire), c.wire);
    EXPECT_EQ(link.get_rx_tx_stats().num_tx_packets, 1u);
  }
}

TEST(PacketFraming, HeaderFollowsPayloadSize) {
  struct Case {
    std::size_t size;
    const char* header;
  };
  // 255 is the last size with a one-byte length; from 256 on the start byte is 03 and the length
  // has two bytes, high byte first. Sending goes up to 65535, far beyond the 512 bytes the
  // receiving tests allow.
  const Case cases[] = {{1, "02 01"}, {255, "02 FF"}, {256, "03 01 00"}, {512, "03 02 00"}, {65535, "03 FF FF"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes payload(c.size, std::byte{0xA5});
    RecordingLink link;
    ASSERT_TRUE(link.send_packet(payload.data(), payload.size()));
    const std::size_t header_size = c.size > 255 ? 3 : 2;
    EXPECT_EQ(hex(std::span(link.wire).first(header_size)), c.header);
    EXPECT_EQ(link.wire.size(), static_cast<std::size_t>(RecordingLink::packet_size(c.size)));
    EXPECT_EQ(link.wire, testing::frame(payload));
  }
}

TEST(PacketFraming, WritesHeaderPayloadAndTrailerSeparately) {
  const Bytes payload = bytes({1, 2, 3, 4, 5});
  struct PointerLink : RecordingLink {
    void send_impl(const std::byte* data, std::size_t size) override {
      pointers.push_back(data);
      // Passing the call on keeps the base link's records filled, which the checks below also
      // read.
      RecordingLink::send_impl(data, size);
    }
    std::vector<const std::byte*> pointers;
  } link;
  ASSERT_TRUE(link.send_packet(payload.data(), payload.size()));
  EXPECT_EQ(link.send_calls, (std::vector<std::size_t>{2, 5, 3}));
  // The payload goes out in place, not copied.
  EXPECT_EQ(link.pointers.at(1), payload.data());
  EXPECT_EQ(hex(link.wire), "02 05 01 02 03 04 05 82 08 03");
}

TEST(PacketFraming, RefusesEmptyAndOversizedPayloads) {
  const Bytes too_long(65536, std::byte{1});
  RecordingLink link;
  // The pointer is valid here, so the refusal can only come from the size 0.
  EXPECT_FALSE(link.send_packet(too_long.data(), 0));
  EXPECT_FALSE(link.send_packet(too_long.data(), too_long.size()));
  EXPECT_TRUE(link.send_calls.empty());
  EXPECT_EQ(link.get_rx_tx_stats().num_tx_packets, 0u);
}

TEST(PacketFraming, FailedWriteIsNotCounted) {
  struct FailingLink : RecordingLink {
    void send_impl(const std::byte*, std::size_t) override { throw std::runtime_error("port gone"); }
  } link;
  const Bytes payload = bytes({0xE6});
  EXPECT_THROW(link.send_packet(payload.data(), payload.size()), std::runtime_error);
  // A packet counts as sent only once its writes have succeeded.
  EXPECT_EQ(link.get_rx_tx_stats().num_tx_packets, 0u);
}

TEST(PacketFraming, PacketSize) {
  struct Case {
    std::size_t payload;
    int framed;
  };
  // From 255 to 256 the frame grows by two, one payload byte and one more length byte. Size 0
  // still gives the bare overhead of 5, although sending it is refused; -1 marks a payload too
  // long to frame.
  const Case cases[] = {{0, 5}, {1, 6}, {255, 260}, {256, 262}, {65535, 65541}, {65536, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(RecordingLink::packet_size(c.payload), c.framed);
  }
}

TEST(PacketFraming, SentFrameDecodesOnTheOtherEnd) {
  RecordingLink sender;
  RecordingLink receiver;
  for (std::size_t size : {1u, 200u, 255u, 256u, 512u}) {
    const Bytes payload(size, static_cast<std::byte>(size));
    ASSERT_TRUE(sender.send_packet(payload.data(), payload.size()));
    receiver.feed(sender.wire);
    // Without this the next round would feed the earlier frames again and the receiver would count
    // more than five packets.
    sender.wire.clear();
    ASSERT_FALSE(receiver.received.empty());
    EXPECT_EQ(receiver.received.back(), payload);
  }
  EXPECT_EQ(receiver.get_rx_tx_stats().num_rx_packets, 5u);
  EXPECT_EQ(receiver.get_rx_tx_stats().invalid_count, 0u);
}

}  // namespace
}  // namespace vela
