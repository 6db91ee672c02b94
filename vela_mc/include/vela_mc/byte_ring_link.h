// What the firmware's UART and USB packet links share: a packet handler with the 512-byte
// payload limit, a ring of received bytes filled by the link's hardware side and drained into
// the decoder by the link's process thread, a send mutex that keeps whole packets together,
// and the device's packet processor, which receives every decoded packet with the link as its
// reply sender.
//
// The ring has one writer and one reader, both fibers of the device's simulation thread, so
// its indexes need no atomics. It holds at most RingSize - 1 unprocessed bytes. A writer that
// can hold its peer off (USB) waits for room; one that cannot (a UART's receive interrupt)
// stores anyway: the writer catches up with the reader, the ring counts as empty, and the
// RingSize bytes it held are lost and counted.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "mock/ChibiOS/ch.h"
#include "vela_comm/packet_handler.h"
#include "vela_comm/packet_interfaces.h"
#include "vela_mc/mutex_scope.h"
#include "vela_mc/sys_lock_scope.h"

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
  // packet whose processing throws is not decoded again, and a writer waiting for room is
  // woken before a packet's processing may keep this thread busy.
  void process_received() {
    while (read_index != write_index) {
      const std::byte next = ring[read_index];
      read_index = (read_index + 1) % RingSize;
      if (room_waiter != nullptr) wake_room_waiter();
      process_byte(next);
    }
  }

  // True when the process thread has consumed every received byte.
  bool process_done() const { return read_index == write_index; }
  bool is_active() const { return active; }
  // True while one more byte fits without catching the writer up with the reader.
  bool has_room() const { return (write_index + 1) % RingSize != read_index; }
  // Received bytes lost to a writer that stored into a full ring; any thread may read it.
  std::uint64_t dropped_byte_count() const { return dropped_bytes.load(std::memory_order_relaxed); }

 protected:
  // The send mutex is usable from construction, so a reply sent before init does not fail.
  explicit ByteRingLink(vela::PacketProcessor& processor) : processor(processor) { send_mutex.init(); }
  ~ByteRingLink() override = default;

  // Stores one byte at the write index and moves it on. A writer that has caught up with the
  // reader makes the ring look empty: the RingSize bytes it held are counted as dropped.
  void store_byte(std::byte received) {
    ring[write_index] = received;
    write_index = (write_index + 1) % RingSize;
    if (write_index == read_index) dropped_bytes.fetch_add(RingSize, std::memory_order_relaxed);
  }

  // Blocks the calling RTOS thread on its event until the process thread has consumed a byte,
  // or until anything else signals the thread (a stop); true when the ring then has room.
  bool wait_for_room() {
    room_waiter = chThdGetSelfX();
    mock::wait_event(room_waiter, std::chrono::microseconds{0});
    room_waiter = nullptr;
    return has_room();
  }

  std::uint64_t read_index = 0;
  std::uint64_t write_index = 0;
  std::array<std::byte, RingSize> ring{};
  mutex_t send_mutex;
  vela::PacketProcessor& processor;
  bool active = false;

 private:
  void wake_room_waiter() {
    const utils::sys_lock_scope_t critical;
    chEvtSignalI(room_waiter, 1);
    room_waiter = nullptr;
  }

  // The thread blocked in wait_for_room, else null.
  thread_t* room_waiter = nullptr;
  std::atomic<std::uint64_t> dropped_bytes{0};
};

}  // namespace comm
