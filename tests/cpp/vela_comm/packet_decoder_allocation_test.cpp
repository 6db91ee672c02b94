// Proof that receiving and sending packets allocates nothing: this test program counts
// every call of the global operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "recording_link.h"

namespace {
std::atomic<std::size_t> allocation_count{0};
}  // namespace

void* operator new(std::size_t size) {
  ++allocation_count;
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
// GCC pairs the inlined replacement operators with new-expressions and calls free()
// mismatched; these operators are the allocator, so malloc and free do match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace vela {
namespace {

using testing::bytes;
using testing::Bytes;
using testing::frame;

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
  const Bytes payload = bytes("123456789");
  auto link = std::make_unique<CountingLink>();

  const std::size_t before = allocation_count.load();
  for (int round = 0; round < 100; ++round) {
    for (std::byte b : stream) {
      link->process_byte(b);
    }
    link->send_packet(payload.data(), payload.size());
    link->rx_timeout_tick();
  }
  const std::size_t allocations = allocation_count.load() - before;

  EXPECT_EQ(allocations, 0u);
  EXPECT_GE(link->get_rx_tx_stats().num_rx_packets, 500u);
  EXPECT_EQ(link->get_rx_tx_stats().num_tx_packets, 100u);
}

}  // namespace
}  // namespace vela
