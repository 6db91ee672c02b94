// What the firmware's UART and USB packet links share: a packet handler with the 512-byte
// payload limit, a ring of received bytes filled by the link's hardware side and drained into
// the decoder by the link's process thread, a send mutex that keeps whole packets together,
// and the device's packet processor, which receives every decoded packet with the link as its
// reply sender.
//
// The ring has one writer and one reader, both fibers of the device's simulation thread, so
// its indexes need no atomics. It does not check for room: when the writer catches up with
// the reader the ring counts as empty, so it holds at most RingSize - 1 unprocessed bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "mock/ChibiOS/ch.h"
#include "vela_comm/packet_handler.h"
#include "vela_comm/packet_interfaces.h"
#include "vela_mc/mutex_scope.h"

namespace comm {

template <std::size_t RingSize>
class ByteRingLink : public vela::BufferedPacketHandler<512> {
 public:
  static constexpr std::size_t kRingSize = RingSize;

  // The framed send of the handler, holding the send mutex for the whole packet.
  bool send_packet(const std::byte* data, std::size_t size) override {
    const utils::mutex_scope_t hold(send_mutex);
    return vela::BufferedPacketHandler<512>::send_packet(data, size);
  }

  // Each decoded packet goes to the packet processor, with this link as its reply sender.
  void process_impl(const std::byte* data, std::size_t size) override {
    processor.process_packet(std::span<const std::byte>(data, size), this);
  }

  // Feeds every waiting byte to the decoder. A byte is consumed before it is decoded, so a
  // packet whose processing throws is not decoded again.
  void process_received() {
    while (read_index != write_index) {
      const std::byte next = ring[read_index];
      read_index = (read_index + 1) % RingSize;
      process_byte(next);
    }
  }

  // True when the process thread has consumed every received byte.
  bool process_done() const { return read_index == write_index; }
  bool is_active() const { return active; }

 protected:
  // The send mutex is usable from construction, so a reply sent before init does not fail.
  explicit ByteRingLink(vela::PacketProcessor& processor) : processor(processor) { send_mutex.init(); }
  ~ByteRingLink() override = default;

  // Stores one byte at the write index and moves it on; true when the writer has caught up
  // with the reader, which makes the ring look empty and loses the unprocessed bytes.
  bool store_byte(std::byte received) {
    ring[write_index] = received;
    write_index = (write_index + 1) % RingSize;
    return write_index == read_index;
  }

  std::uint64_t read_index = 0;
  std::uint64_t write_index = 0;
  std::array<std::byte, RingSize> ring{};
  mutex_t send_mutex;
  vela::PacketProcessor& processor;
  bool active = false;
};

}  // namespace comm
