// The host's end of a simulated serial link: frames the payloads the host writes, and decodes
// every packet the firmware sends back.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "vela_comm/packet_handler.h"

namespace vela_test {

using Packet = std::vector<std::byte>;
using Packets = std::vector<Packet>;

// The frame of a payload as the host's serial transport writes it.
inline Packet framed(std::span<const std::byte> payload) {
  struct Framer : vela::BufferedPacketHandler<512> {
    void process_impl(const std::byte*, std::size_t) override {}
    void send_impl(const std::byte* data, std::size_t size) override { out.insert(out.end(), data, data + size); }
    Packet out;
  } framer;
  framer.send_packet(payload.data(), payload.size());
  return framer.out;
}

// Decodes what the firmware sends (on the simulation thread; read it while the simulation
// holds).
struct HostLink : vela::BufferedPacketHandler<512> {
  void process_impl(const std::byte* data, std::size_t size) override { packets.emplace_back(data, data + size); }
  void send_impl(const std::byte*, std::size_t) override {}
  // The packets received so far, forgotten.
  Packets take() { return std::exchange(packets, {}); }
  Packets packets;
};

}  // namespace vela_test
