// Test links over the packet handler: they record what the handler sends and delivers, and
// build frames and byte texts for the expectations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// By its path: the transport benchmark includes this header, through loopback_transport.h,
// without the test helpers' target.
#include "../../support/include/test_support/bytes.h"
#include "vela_comm/crc16.h"
#include "vela_comm/packet_handler.h"

namespace vela::testing {

using Bytes = std::vector<std::byte>;
using vela_test::bytes;
using vela_test::text_bytes;

// "02 01 E6": upper-case hexadecimal, one blank between bytes.
inline std::string hex(std::span<const std::byte> data) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (std::byte b : data) {
    if (!text.empty()) {
      text += ' ';
    }
    const auto v = std::to_integer<unsigned>(b);
    text += kDigits[v >> 4];
    text += kDigits[v & 0xF];
  }
  return text;
}

// A frame built independently of the handler: `long_header` forces the three-byte header.
inline Bytes frame(std::span<const std::byte> payload, bool long_header = false) {
  Bytes out;
  const std::size_t n = payload.size();
  if (long_header || n > 255) {
    out = bytes({0x03, static_cast<int>(n >> 8), static_cast<int>(n & 0xFF)});
  } else {
    out = bytes({0x02, static_cast<int>(n)});
  }
  out.insert(out.end(), payload.begin(), payload.end());
  const std::uint16_t crc = crc16(payload.data(), payload.size());
  out.push_back(static_cast<std::byte>(crc >> 8));
  out.push_back(static_cast<std::byte>(crc & 0xFF));
  out.push_back(std::byte{0x03});
  return out;
}

// Records what passes through a handler and exposes its receive state.
template <class Handler>
class Recording : public Handler {
 public:
  using Handler::Handler;

  void feed(std::span<const std::byte> data) {
    for (std::byte b : data) {
      this->process_byte(b);
    }
  }

  void process_impl(const std::byte* data, std::size_t size) override { received.emplace_back(data, data + size); }
  void send_impl(const std::byte* data, std::size_t size) override {
    wire.insert(wire.end(), data, data + size);
    send_calls.push_back(size);
  }

  std::size_t read_pos() const { return this->rx_read_pos; }
  std::size_t write_pos() const { return this->rx_write_pos; }
  std::size_t buffer_size() const { return this->rx_buffer_size; }
  std::size_t pending() const { return this->rx_write_pos - this->rx_read_pos; }
  std::size_t bytes_needed() const { return this->rx_bytes_needed; }

  std::vector<Bytes> received;
  Bytes wire;
  std::vector<std::size_t> send_calls;
};

using RecordingLink = Recording<BufferedPacketHandler<512>>;

// The first difference between the receive sides of two recording links (the six counters,
// the buffer positions, the bytes still needed and the count of deliveries), as "name: a vs
// b"; empty when they are alike.
template <class Handler>
std::string receive_state_difference(const Recording<Handler>& a, const Recording<Handler>& b) {
  const auto sa = a.get_rx_tx_stats();
  const auto sb = b.get_rx_tx_stats();
  const std::pair<const char*, std::pair<std::size_t, std::size_t>> fields[] = {
      {"num_rx_packets", {sa.num_rx_packets, sb.num_rx_packets}},
      {"invalid_count", {sa.invalid_count, sb.invalid_count}},
      {"num_out_of_space", {sa.num_out_of_space, sb.num_out_of_space}},
      {"rx_max_write_pos", {sa.rx_max_write_pos, sb.rx_max_write_pos}},
      {"num_resets_on_timeout", {sa.num_resets_on_timeout, sb.num_resets_on_timeout}},
      {"num_tx_packets", {sa.num_tx_packets, sb.num_tx_packets}},
      {"read_pos", {a.read_pos(), b.read_pos()}},
      {"write_pos", {a.write_pos(), b.write_pos()}},
      {"bytes_needed", {a.bytes_needed(), b.bytes_needed()}},
      {"deliveries", {a.received.size(), b.received.size()}},
  };
  for (const auto& [name, values] : fields) {
    if (values.first != values.second) {
      return std::string(name) + ": " + std::to_string(values.first) + " vs " + std::to_string(values.second);
    }
  }
  return {};
}

// A handler whose receive buffer is a heap block of exactly the given size, so that the
// address sanitizer sees every access past its end.
class HeapBufferHandler : public PacketHandler {
 public:
  HeapBufferHandler(std::size_t buffer_size, std::size_t max_payload)
      : HeapBufferHandler(std::make_unique<std::byte[]>(buffer_size), buffer_size, max_payload) {}

 private:
  HeapBufferHandler(std::unique_ptr<std::byte[]> storage, std::size_t buffer_size, std::size_t max_payload)
      : PacketHandler(storage.get(), buffer_size, max_payload), storage_(std::move(storage)) {}

  std::unique_ptr<std::byte[]> storage_;
};

}  // namespace vela::testing
