// The packet framing engine of every link: frames outgoing payloads, decodes the incoming
// byte stream into payloads in a fixed receive buffer, and keeps the link counters.
//
// Frame: start byte 0x02 with a one-byte length or 0x03 with a two-byte big-endian length,
// the payload, the big-endian CRC-16/XMODEM of the payload, end byte 0x03.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <type_traits>

#include "vela_comm/packet_interfaces.h"

namespace vela {

class PacketHandler : public DataHandler, public PacketSender, public PacketReceiver {
 public:
  // printf-style output function, as the firmware's console and the C library provide.
  using printer_t = int (*)(const char*, ...);

  // The link counters. Only `num_tx_packets` is written by the sending side.
  struct rx_tx_stats_t {
    std::size_t rx_max_write_pos;       // highest rx_write_pos ever reached
    std::size_t num_resets_on_timeout;  // receive buffers dropped by the time-out tick
    std::size_t num_out_of_space;       // bytes that arrived while the buffer was full
    std::size_t num_tx_packets;         // packets sent
    std::size_t num_rx_packets;         // packets decoded and delivered
    std::size_t invalid_count;          // bytes discarded because no valid packet starts there,
                                        // and partial frames dropped (one each)
  };

  // Largest payload a sender can frame (two-byte length).
  static constexpr std::size_t kMaxSendPayload = 65535;
  // Largest framing around a payload: three-byte header, two CRC bytes, one end byte.
  static constexpr std::size_t kMaxFramingBytes = 6;
  // Time-out ticks without a received byte after which a partial packet is dropped.
  static constexpr std::uint16_t kDefaultRxTimeoutTicks = 1000;

  ~PacketHandler() override = default;
  // The receive buffer belongs to the derived object: a copy would point into the original.
  PacketHandler(const PacketHandler&) = delete;
  PacketHandler& operator=(const PacketHandler&) = delete;

  // Appends b to the receive buffer and delivers, through process_impl, every packet that
  // became complete. Constant work per byte on average, no allocation. When process_impl
  // throws, that packet is consumed but not counted, the exception passes through, and the
  // bytes after it are decoded with the next byte.
  void process_byte(std::byte b) override;

  // Receives a run of bytes with the same deliveries, counters and receive state as calling
  // process_byte on each in turn (it does not go through an override of process_byte). Frames
  // that lie whole in `data` while the buffer is empty are decoded where they lie, their
  // payloads delivered as views into `data`; only an incomplete tail is copied into the
  // buffer. No allocation. When process_impl throws, that packet is consumed but not counted,
  // the bytes after it are received all the same, and the first exception passes through
  // at the end.
  void process_bytes(std::span<const std::byte> data);

  // Frames one payload and writes it through send_frame_impl (by default three send_impl
  // calls: header, payload unchanged, CRC and end byte). False, with nothing written or
  // counted, for 0 or more than 65535 bytes.
  bool send_packet(const std::byte* data, std::size_t size) override;

  // Examines `size` bytes at `data`: returns the frame length (> 0) with data and size
  // narrowed to the payload, -1 when no valid packet starts at data, -2 when more bytes are
  // needed (rx_bytes_needed then says how many at least). Reads only inside the range.
  int try_decode_packet(const std::byte*& data, std::size_t& size);

  // Framed length of a payload: payload_size + 5 up to 255 bytes, + 6 up to 65535, -1 above.
  static int packet_size(std::size_t payload_size);

  void clear_rx_buffer();

  // One tick of the receive time-out; the owner of the link chooses the period.
  void rx_timeout_tick();

  // Whether received bytes wait for the rest of a frame (or, a single byte, to be judged).
  bool has_partial_frame() const;
  // Drops the bytes that wait for the rest of a frame, counted as one invalid frame, after it
  // delivered, through process_impl, each frame that lies whole among them after the cut frame's
  // start (the sender's next frames, sent after the cut); the decoder then looks for a frame's
  // start in the bytes that follow. For a link owner that measures silence on a clock of its own
  // instead of ticking the time-out (the host's transport): after a gap a sender leaves in no
  // frame, the rest never comes. When process_impl throws, the bytes after that frame are
  // examined all the same and the first exception passes through at the end.
  void drop_partial_frame();

  // Prints the counters through `printer` when anything was ever received, then calls
  // print_status_impl with it.
  void print_status(printer_t printer) const;

  // The counters may be read and reset from any thread while the link counts: each counter
  // is a momentary value.
  rx_tx_stats_t get_rx_tx_stats() const;
  void reset_rx_tx_stats();

  // Decoded payloads (valid only during the call); the base ignores them. An override must
  // not feed bytes back into this handler.
  void process_impl(const std::byte* data, std::size_t size) override;
  // Raw bytes to the link; the base drops them.
  void send_impl(const std::byte* data, std::size_t size) override;

 protected:
  // `buffer` must outlive the handler. A buffer smaller than max_payload_size + 6 bytes is
  // safe but cannot hold the largest frames.
  PacketHandler(std::byte* buffer, std::size_t buffer_size, std::size_t max_payload);

  // More status lines of a derived link; the base has none.
  virtual void print_status_impl(printer_t printer) const;
  // Writes one frame's three parts in order; the base calls send_impl for each, with no
  // copy. A link on which each write is a system call (a serial port) writes them at once.
  virtual void send_frame_impl(std::span<const std::byte> header, std::span<const std::byte> payload,
                               std::span<const std::byte> trailer);

  std::size_t rx_buffer_size;
  std::size_t max_payload_size;
  std::byte* rx_buffer;
  std::uint16_t rx_timeout_reload = kDefaultRxTimeoutTicks;
  std::uint16_t rx_timeout_countdown = kDefaultRxTimeoutTicks;
  // Invariant: 0 <= rx_read_pos <= rx_write_pos <= rx_buffer_size; the bytes between the two
  // positions are the undecoded input, oldest first.
  std::size_t rx_read_pos = 0;
  std::size_t rx_write_pos = 0;
  // Further bytes to wait for before the decoder is worth calling again (0: at the next byte).
  std::size_t rx_bytes_needed = 0;
  // Accessed only through relaxed atomic operations, as other threads read and reset it.
  rx_tx_stats_t stats{};

 private:
  // process_byte without the virtual call.
  void receive_byte(std::byte b);
  // process_bytes from an empty buffer on; every byte of `data` is taken. The first error of
  // process_impl is kept in first_error.
  void receive_in_place(std::span<const std::byte> data, std::exception_ptr& first_error);
  // Delivers one decoded payload and counts it; an error of process_impl is kept in first_error
  // when it is the first, and the packet is then not counted.
  void deliver(const std::byte* payload, std::size_t size, std::exception_ptr& first_error);
  // Makes room for one byte in a full buffer.
  void make_room();
  // Decodes the pending bytes until they run out or the next packet is incomplete.
  void decode_pending();
};

static_assert(std::is_standard_layout_v<PacketHandler::rx_tx_stats_t>);
static_assert(std::is_trivially_copyable_v<PacketHandler::rx_tx_stats_t>);
static_assert(sizeof(PacketHandler::rx_tx_stats_t) == 6 * sizeof(std::size_t));

// A packet handler whose receive buffer lives inside the object: N payload bytes plus the
// largest framing. Every link of the system uses N = 512.
template <std::size_t N>
class BufferedPacketHandler : public PacketHandler {
  static_assert(N >= 1 && N <= kMaxSendPayload, "payload limit must fit the two-byte length");

 public:
  BufferedPacketHandler() : PacketHandler(rx_storage.data(), rx_storage.size(), N) {}

 private:
  std::array<std::byte, N + kMaxFramingBytes> rx_storage{};
};

}  // namespace vela
