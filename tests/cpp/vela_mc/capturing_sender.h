// Test helper: a packet sender that keeps every packet it is given, in order.
#pragma once

#include <cstddef>
#include <vector>

#include "vela_comm/packet_interfaces.h"

namespace vela_mc_test {

struct CapturingSender : vela::PacketSender {
  bool send_packet(const std::byte* data, std::size_t size) override {
    packets.emplace_back(data, data + size);
    return result;
  }
  std::vector<std::vector<std::byte>> packets;
  bool result = true;  // what send_packet reports
};

}  // namespace vela_mc_test
