// Proof that receiving and sending packets allocates nothing: this test program counts every
// call of the global operator new (it links vela_allocation_counter).
#include <gtest/gtest.h>

#include <memory>

#include "recording_link.h"
#include "test_support/allocation_counter.h"

namespace vela {
namespace {

using testing::bytes;
using testing::Bytes;
using testing::frame;
using testing::text_bytes;

// Counts packets and bytes without storing them.
class CountingLink : public BufferedPacketHandler<512> {
 public:
  void process_impl(const std::byte*, std::size_t size) override { received_bytes += size; }
  void send_impl(const std::byte*, std::size_t size) override { sent_bytes += size; }
  std::size_t received_bytes = 0;
  std::size_t sent_bytes = 0;
};

TEST(PacketDecoderAllocation, NoAllocationPerByteOrPacket) {
  // Valid frames of every header form, damaged ones and stray bytes, built beforehand.
  Bytes stream;
  for (std::size_t size : {1u, 5u, 255u, 256u, 512u}) {
    const Bytes valid = frame(Bytes(size, std::byte{0x31}));
    stream.insert(stream.end(), valid.begin(), valid.end());
    Bytes damaged = valid;
    damaged[damaged.size() / 2] ^= std::byte{1};
    stream.insert(stream.end(), damaged.begin(), damaged.end());
    stream.insert(stream.end(), {std::byte{0x02}, std::byte{0x03}, std::byte{0x77}});
  }
  const Bytes payload = text_bytes("123456789");
  auto link = std::make_unique<CountingLink>();

  const std::size_t before = vela_test::allocation_count();
  for (int round = 0; round < 100; ++round) {
    for (std::byte b : stream) {
      link->process_byte(b);
    }
    link->send_packet(payload.data(), payload.size());
    link->rx_timeout_tick();
  }
  const std::size_t allocations = vela_test::allocation_count() - before;

  EXPECT_EQ(allocations, 0u);
  EXPECT_GE(link->get_rx_tx_stats().num_rx_packets, 500u);
  EXPECT_EQ(link->get_rx_tx_stats().num_tx_packets, 100u);
}

}  // namespace
}  // namespace vela
