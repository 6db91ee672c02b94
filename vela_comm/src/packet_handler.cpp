// Framing, decoding and counters of the packet handler.
#include "vela_comm/packet_handler.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

#include "app_utils/forced_unwind.h"
#include "vela_comm/crc16.h"

namespace vela {
namespace {

constexpr std::byte kShortHeaderStart{0x02};
constexpr std::byte kLongHeaderStart{0x03};
constexpr std::byte kEndByte{0x03};
// The decoder judges nothing before the smallest frame (short header, one payload byte) is in.
constexpr std::size_t kMinFrameSize = 6;
constexpr std::size_t kMaxShortPayload = 255;

constexpr std::size_t byte_value(std::byte b) { return std::to_integer<std::size_t>(b); }

// The counters are size_t while "%u" takes an unsigned int: passing size_t through the
// varargs would be undefined, so each value is narrowed, saturating rather than wrapping.
unsigned printable(std::size_t count) { return static_cast<unsigned>(std::min<std::size_t>(count, UINT_MAX)); }

// The counters are written by the receiving and the sending side while other threads read
// and reset them (a transport's callers): every access is a relaxed atomic one, so readers
// get a momentary value without a data race, and the per-byte path takes no lock.
static_assert(std::atomic_ref<std::size_t>::is_always_lock_free);

void count(std::size_t& counter) { std::atomic_ref(counter).fetch_add(1, std::memory_order_relaxed); }

std::size_t read(const std::size_t& counter) {
  // Only loaded: the counter itself is never const.
  return std::atomic_ref(const_cast<std::size_t&>(counter)).load(std::memory_order_relaxed);
}

void raise_to(std::size_t& high_water, std::size_t value) {
  std::atomic_ref<std::size_t> counter(high_water);
  if (counter.load(std::memory_order_relaxed) < value) {
    counter.store(value, std::memory_order_relaxed);
  }
}

// The pending bytes at which the byte-wise decoder judges the bytes at p (at least six of
// them are there): six when no frame of an accepted length starts there, else the frame.
std::size_t judged_at(const std::byte* p, std::size_t max_payload) {
  std::size_t header_size = 0;
  std::size_t payload_size = 0;
  if (p[0] == kShortHeaderStart) {
    header_size = 2;
    payload_size = byte_value(p[1]);
  } else if (p[0] == kLongHeaderStart) {
    header_size = 3;
    payload_size = byte_value(p[1]) << 8 | byte_value(p[2]);
  } else {
    return kMinFrameSize;
  }
  if (payload_size == 0 || payload_size > max_payload) {
    return kMinFrameSize;
  }
  return header_size + payload_size + 3;
}

}  // namespace

PacketHandler::PacketHandler(std::byte* buffer, std::size_t buffer_size, std::size_t max_payload)
    : rx_buffer_size(buffer_size), max_payload_size(max_payload), rx_buffer(buffer) {}

void PacketHandler::process_impl(const std::byte*, std::size_t) {}

void PacketHandler::send_impl(const std::byte*, std::size_t) {}

void PacketHandler::print_status_impl(printer_t) const {}

bool PacketHandler::send_packet(const std::byte* data, std::size_t size) {
  if (size == 0 || size > kMaxSendPayload) {
    return false;
  }
  const bool short_header = size <= kMaxShortPayload;
  const std::byte header[] = {short_header ? kShortHeaderStart : kLongHeaderStart,
                              static_cast<std::byte>(short_header ? size : size >> 8),
                              static_cast<std::byte>(size & 0xFF)};
  const std::uint16_t crc = crc16(data, size);
  const std::byte trailer[] = {static_cast<std::byte>(crc >> 8), static_cast<std::byte>(crc & 0xFF), kEndByte};
  send_frame_impl({header, short_header ? std::size_t{2} : std::size_t{3}}, {data, size}, trailer);
  count(stats.num_tx_packets);
  return true;
}

void PacketHandler::send_frame_impl(std::span<const std::byte> header, std::span<const std::byte> payload,
                                    std::span<const std::byte> trailer) {
  send_impl(header.data(), header.size());
  send_impl(payload.data(), payload.size());
  send_impl(trailer.data(), trailer.size());
}

int PacketHandler::packet_size(std::size_t payload_size) {
  if (payload_size <= kMaxShortPayload) {
    return static_cast<int>(payload_size + 5);
  }
  if (payload_size <= kMaxSendPayload) {
    return static_cast<int>(payload_size + 6);
  }
  return -1;
}

int PacketHandler::try_decode_packet(const std::byte*& data, std::size_t& size) {
  rx_bytes_needed = 0;
  if (size < kMinFrameSize) {
    rx_bytes_needed = kMinFrameSize - size;
    return -2;
  }
  std::size_t payload_size = 0;
  std::size_t header_size = 0;
  if (data[0] == kShortHeaderStart) {
    header_size = 2;
    payload_size = byte_value(data[1]);
  } else if (data[0] == kLongHeaderStart) {
    header_size = 3;
    payload_size = byte_value(data[1]) << 8 | byte_value(data[2]);
  } else {
    return -1;
  }
  if (payload_size == 0 || payload_size > max_payload_size) {
    return -1;
  }
  const std::size_t total = header_size + payload_size + 3;
  if (size < total) {
    rx_bytes_needed = total - size;
    return -2;
  }
  const std::byte* payload = data + header_size;
  if (payload[payload_size + 2] != kEndByte) {
    return -1;
  }
  const std::size_t received_crc = byte_value(payload[payload_size]) << 8 | byte_value(payload[payload_size + 1]);
  if (received_crc != crc16(payload, payload_size)) {
    return -1;
  }
  data = payload;
  size = payload_size;
  // total <= 3 + 65535 + 3, so it fits an int.
  return static_cast<int>(total);
}

void PacketHandler::make_room() {
  count(stats.num_out_of_space);
  if (rx_buffer_size == 0) {
    return;
  }
  // Dropping the decoded bytes only compacts; with none, the oldest pending byte is lost.
  const std::size_t drop = rx_read_pos > 0 ? rx_read_pos : 1;
  std::memmove(rx_buffer, rx_buffer + drop, rx_buffer_size - drop);
  rx_write_pos -= drop;
  rx_read_pos = 0;
}

void PacketHandler::process_byte(std::byte b) {
  rx_timeout_countdown = rx_timeout_reload;
  receive_byte(b);
}

void PacketHandler::receive_byte(std::byte b) {
  if (rx_write_pos >= rx_buffer_size) {
    make_room();
    if (rx_write_pos >= rx_buffer_size) {
      return;  // a handler without a buffer can only count
    }
  }
  rx_buffer[rx_write_pos++] = b;
  raise_to(stats.rx_max_write_pos, rx_write_pos);

  if (rx_write_pos - rx_read_pos == 1) {
    return;  // a single byte is never examined
  }
  // The decoder said how many more bytes the pending packet needs at least.
  if (rx_bytes_needed > 0 && --rx_bytes_needed > 0) {
    return;
  }
  decode_pending();
}

void PacketHandler::process_bytes(std::span<const std::byte> data) {
  if (data.empty()) {
    return;
  }
  rx_timeout_countdown = rx_timeout_reload;
  std::exception_ptr first_error;
  // A buffer that cannot hold the largest frame loses bytes when it fills, which only the
  // byte-wise path models.
  const bool in_place = rx_buffer_size >= max_payload_size + kMaxFramingBytes;
  std::size_t i = 0;
  // Bytes left from an earlier call are completed byte by byte, at most one frame's worth.
  while (i < data.size() && !(in_place && rx_write_pos == 0 && rx_bytes_needed == 0)) {
    try {
      receive_byte(data[i++]);
    } catch (...) {
      app_utils::pass_forced_unwind();
      if (!first_error) {
        first_error = std::current_exception();
      }
    }
  }
  if (i < data.size()) {
    receive_in_place(data.subspan(i), first_error);
  }
  if (first_error) {
    std::rethrow_exception(first_error);
  }
}

// The byte-wise path decides about the pending bytes at their read position as soon as enough
// of them are in: six for a header that is invalid, else the whole frame. What it decides
// depends only on the bytes, so the scan here decides the same, in the same order, looking
// at the bytes where they lie. It follows the positions that the buffer would have (`base` is
// the index in `in` of buffer position 0) only to count as that path counts: the high-water
// mark, and the compactions of a full buffer, which happen at the arrival of a byte and so
// depend on how far decoding had got by then.
void PacketHandler::receive_in_place(std::span<const std::byte> data, std::exception_ptr& first_error) {
  const std::byte* const in = data.data();
  const std::size_t n = data.size();
  std::size_t read = 0;     // index of the buffer's read position
  std::size_t arrived = 0;  // bytes the buffer would have received so far
  std::size_t base = 0;
  std::size_t high_water = 0;
  // Bytes up to `upto` arrive. At most one of them finds the buffer full: between two
  // decisions the pending bytes never exceed a frame, which fits the buffer.
  const auto arrive = [&](std::size_t upto) {
    if (upto - base > rx_buffer_size) {
      count(stats.num_out_of_space);
      base = read;
      high_water = rx_buffer_size;
    }
    high_water = std::max(high_water, upto - base);
    arrived = upto;
  };
  while (read < n) {
    const std::byte* payload = in + read;
    std::size_t size = n - read;
    const int result = try_decode_packet(payload, size);
    if (result == -2) {
      break;
    }
    const std::size_t decided_at =
        read + (result > 0 ? static_cast<std::size_t>(result) : judged_at(in + read, max_payload_size));
    if (decided_at > arrived) {
      arrive(decided_at);
    }
    if (result < 0) {
      count(stats.invalid_count);
      ++read;
      continue;
    }
    read += static_cast<std::size_t>(result);
    if (read == arrived) {
      base = arrived;  // every buffered byte consumed: the buffer rewinds
    }
    deliver(payload, size, first_error);
  }
  arrive(n);
  raise_to(stats.rx_max_write_pos, high_water);
  const std::size_t pending = n - read;
  if (pending == 0) {
    clear_rx_buffer();
    return;
  }
  std::memcpy(rx_buffer + (read - base), in + read, pending);
  rx_read_pos = read - base;
  rx_write_pos = n - base;
  // As the byte-wise path leaves it: what the last look at these bytes asked for, less the
  // bytes since; a single byte is never looked at.
  const std::byte* tail = in + read;
  std::size_t tail_size = pending;
  static_cast<void>(try_decode_packet(tail, tail_size));
  if (pending == 1) {
    rx_bytes_needed = 0;
  }
}

void PacketHandler::deliver(const std::byte* payload, std::size_t size, std::exception_ptr& first_error) {
  try {
    process_impl(payload, size);
    count(stats.num_rx_packets);
  } catch (...) {
    app_utils::pass_forced_unwind();
    if (!first_error) {
      first_error = std::current_exception();
    }
  }
}

void PacketHandler::decode_pending() {
  while (rx_read_pos < rx_write_pos) {
    const std::byte* data = rx_buffer + rx_read_pos;
    std::size_t size = rx_write_pos - rx_read_pos;
    const int result = try_decode_packet(data, size);
    if (result == -2) {
      return;
    }
    if (result < 0) {
      count(stats.invalid_count);
      ++rx_read_pos;
      continue;
    }
    // Consume the frame before delivering it, so that a consumer that throws does not get
    // the same packet again with the next byte. The payload stays in place during the call:
    // only process_byte writes the buffer.
    rx_read_pos += static_cast<std::size_t>(result);
    if (rx_read_pos == rx_write_pos) {
      rx_read_pos = 0;
      rx_write_pos = 0;
    }
    process_impl(data, size);
    count(stats.num_rx_packets);
  }
  // Every buffered byte is consumed: rewind to the start.
  rx_read_pos = 0;
  rx_write_pos = 0;
}

void PacketHandler::clear_rx_buffer() {
  rx_read_pos = 0;
  rx_write_pos = 0;
  rx_bytes_needed = 0;
}

void PacketHandler::rx_timeout_tick() {
  if (rx_timeout_countdown > 0) {
    --rx_timeout_countdown;
    return;
  }
  if (rx_write_pos == 0) {
    return;
  }
  count(stats.num_resets_on_timeout);
  clear_rx_buffer();
  rx_timeout_countdown = rx_timeout_reload;
}

bool PacketHandler::has_partial_frame() const { return rx_write_pos > rx_read_pos; }

void PacketHandler::drop_partial_frame() {
  if (!has_partial_frame()) {
    return;
  }
  count(stats.invalid_count);
  // The rest of the frame at the read position never comes. The bytes after its start are the
  // sender's next frames, sent whole after the cut (a device's next answer): each frame that lies
  // whole among them is delivered, as the decoder does after any frame it finds invalid; the
  // rest goes with the cut frame, as nothing more is coming. The buffer is empty before the
  // first delivery, and only a received byte writes it.
  const std::byte* const pending = rx_buffer + rx_read_pos;
  const std::size_t size = rx_write_pos - rx_read_pos;
  clear_rx_buffer();
  std::exception_ptr first_error;
  for (std::size_t at = 1; at < size;) {
    const std::byte* payload = pending + at;
    std::size_t payload_size = size - at;
    const int result = try_decode_packet(payload, payload_size);
    if (result <= 0) {
      ++at;
      continue;
    }
    at += static_cast<std::size_t>(result);
    deliver(payload, payload_size, first_error);
  }
  rx_bytes_needed = 0;
  if (first_error) {
    std::rethrow_exception(first_error);
  }
}

PacketHandler::rx_tx_stats_t PacketHandler::get_rx_tx_stats() const {
  return {read(stats.rx_max_write_pos), read(stats.num_resets_on_timeout), read(stats.num_out_of_space),
          read(stats.num_tx_packets),   read(stats.num_rx_packets),        read(stats.invalid_count)};
}

void PacketHandler::reset_rx_tx_stats() {
  for (std::size_t* counter : {&stats.rx_max_write_pos, &stats.num_resets_on_timeout, &stats.num_out_of_space,
                               &stats.num_tx_packets, &stats.num_rx_packets, &stats.invalid_count}) {
    std::atomic_ref(*counter).store(0, std::memory_order_relaxed);
  }
}

void PacketHandler::print_status(printer_t printer) const {
  const rx_tx_stats_t counters = get_rx_tx_stats();
  if (counters.rx_max_write_pos != 0) {
    printer(
        "# rx packets        : %u\n"
        "# tx packets        : %u\n"
        "# resets on timeout : %u\n"
        "# invalid count     : %u\n"
        "# out of space      : %u\n"
        "rx max write pos    : %u",
        printable(counters.num_rx_packets), printable(counters.num_tx_packets),
        printable(counters.num_resets_on_timeout), printable(counters.invalid_count),
        printable(counters.num_out_of_space), printable(counters.rx_max_write_pos));
  }
  print_status_impl(printer);
}

}  // namespace vela
