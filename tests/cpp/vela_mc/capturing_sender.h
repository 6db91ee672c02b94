// Test helper: a packet sender that keeps every packet it is given, in order.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "vela_comm/packet_interfaces.h"

namespace vela_mc_test {

struct CapturingSender : vela::PacketSender {
  bool send_packet(const std::byte* data, std::size_t size) override {
    packets.emplace_back(data, data + size);
    if (during_send) during_send(packets.back());
    return result;
  }
  std::vector<std::vector<std::byte>> packets;
  bool result = true;  // what send_packet reports
  // Runs inside each send, after the packet is kept: what the device's other work does while a
  // send waits for its link.
  std::function<void(const std::vector<std::byte>&)> during_send;
};

}  // namespace vela_mc_test
