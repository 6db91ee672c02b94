// Test helper: a payload framed as the serial links frame it (header, payload, CRC-16, end
// byte). Programs that include it link vela_comm.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "vela_comm/packet_handler.h"

namespace vela_test {

inline std::vector<std::byte> framed(std::span<const std::byte> payload) {
  struct Framer : vela::BufferedPacketHandler<512> {
    void send_impl(const std::byte* data, std::size_t size) override { out.insert(out.end(), data, data + size); }
    std::vector<std::byte> out;
  } framer;
  framer.send_packet(payload.data(), payload.size());
  return framer.out;
}

}  // namespace vela_test
