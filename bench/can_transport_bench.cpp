// Throughput of the CAN transport, in packet bytes per second: a packet split into frames by
// one adapter and reassembled, checked and delivered by another, in both frame styles and for
// sizes from one frame to the 512-byte limit. The reference beside it is the CRC-16 of the
// same bytes, which every multi-frame packet costs twice (sender and receiver). The
// "allocs_per_packet" counter proves the path allocates nothing. The receive path alone, frames
// already on hand, reports its time per frame.
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "test_support/allocation_counter.h"
#include "test_support/wired_can_node.h"
#include "vela_comm/crc16.h"

namespace {

struct Sink : vela::PacketProcessor {
  void process_packet(std::span<const std::byte> packet, vela::PacketSender*) override {
    benchmark::DoNotOptimize(packet.data());
    bytes += packet.size();
  }
  std::size_t bytes = 0;
};

void round_trip(benchmark::State& state, bool new_style) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Sink sink;
  vela_test::WiredCanNode sender(sink, 1), receiver(sink, 2);
  sender.peer = &receiver;
  receiver.peer = &sender;
  sender.set_new_packet_style(new_style);
  std::vector<std::byte> packet(size);
  for (std::size_t i = 0; i < size; ++i) packet[i] = static_cast<std::byte>(i * 7);
  // The first send under the send mutex makes the calling thread's RTOS context, once.
  sender.send_buffer(2, packet);
  sink.bytes = 0;
  const std::size_t allocations_before = vela_test::allocation_count();
  for (auto _ : state) sender.send_buffer(2, packet);
  const std::size_t allocations = vela_test::allocation_count() - allocations_before;
  state.SetBytesProcessed(static_cast<std::int64_t>(sink.bytes));
  state.counters["allocs_per_packet"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
  if (sink.bytes != size * static_cast<std::size_t>(state.iterations())) state.SkipWithError("packets lost");
  if (allocations != 0) state.SkipWithError("the transport allocated memory");
}

void BM_CanRoundTripOldStyle(benchmark::State& state) { round_trip(state, false); }
void BM_CanRoundTripNewStyle(benchmark::State& state) { round_trip(state, true); }

// Records the frames of one packet as a receiver's driver stores them.
class FrameRecorder : public CANAdapter {
 public:
  FrameRecorder(vela::PacketProcessor& processor, std::uint8_t node_id)
      : CANAdapter(processor, ring, buffers) {
    set_node_id(node_id);
  }
  void send_one_frame(std::uint8_t destination, frame_type_t type, const std::byte* data,
                      std::uint8_t length) override {
    comm::can::rx_can_frame_t& frame = frames.emplace_back();
    frame.id = std::uint32_t{get_node_id()} << 16 | static_cast<std::uint32_t>(type) << 8 | destination;
    frame.id_kind = comm::can::kExtendedId;
    frame.length = length;
    for (std::uint8_t i = 0; i < length; ++i) frame.data[i] = std::to_integer<std::uint8_t>(data[i]);
  }
  std::vector<comm::can::rx_can_frame_t> frames;

 private:
  std::array<comm::can::rx_can_frame_t, 1> ring{};
  std::array<comm::can::multi_frame_rx_buffer_t, 1> buffers{};
};

// Whole multi-frame packets fed frame by frame to a gateway-shaped receiver.
void receive(benchmark::State& state, bool new_style) {
  const auto size = static_cast<std::size_t>(state.range(0));
  Sink sink;
  FrameRecorder sender(sink, 1);
  sender.set_new_packet_style(new_style);
  std::vector<std::byte> packet(size);
  for (std::size_t i = 0; i < size; ++i) packet[i] = static_cast<std::byte>(i * 7);
  sender.send_buffer(2, packet);
  vela_test::WiredCanNode receiver(sink, 2);
  const std::size_t allocations_before = vela_test::allocation_count();
  for (auto _ : state) {
    for (const comm::can::rx_can_frame_t& frame : sender.frames) receiver.process_frame(frame);
  }
  const std::size_t allocations = vela_test::allocation_count() - allocations_before;
  const auto frames = static_cast<double>(sender.frames.size()) * static_cast<double>(state.iterations());
  state.counters["time_per_frame"] = benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(static_cast<std::int64_t>(sink.bytes));
  if (sink.bytes != size * static_cast<std::size_t>(state.iterations())) state.SkipWithError("packets lost");
  if (allocations != 0) state.SkipWithError("the receive path allocated memory");
}

void BM_CanReceiveOldStyle(benchmark::State& state) { receive(state, false); }
void BM_CanReceiveNewStyle(benchmark::State& state) { receive(state, true); }

// The reference: one CRC-16 over the packet.
void BM_Crc16Reference(benchmark::State& state) {
  const std::vector<std::byte> packet(static_cast<std::size_t>(state.range(0)), std::byte{0x5A});
  for (auto _ : state) benchmark::DoNotOptimize(vela::crc16(packet.data(), packet.size()));
  state.SetBytesProcessed(state.range(0) * state.iterations());
}

BENCHMARK(BM_CanRoundTripOldStyle)->Arg(6)->Arg(8)->Arg(64)->Arg(512);
BENCHMARK(BM_CanRoundTripNewStyle)->Arg(6)->Arg(8)->Arg(64)->Arg(512);
BENCHMARK(BM_CanReceiveOldStyle)->Arg(9)->Arg(64)->Arg(512);
BENCHMARK(BM_CanReceiveNewStyle)->Arg(9)->Arg(64)->Arg(512);
BENCHMARK(BM_Crc16Reference)->Arg(6)->Arg(8)->Arg(64)->Arg(512);

}  // namespace

BENCHMARK_MAIN();
