// The host's end of a simulated serial link: decodes every packet the firmware sends back
// (framing.h frames what the host writes).
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "test_support/framing.h"
#include "vela_comm/packet_handler.h"

namespace vela_test {

using Packet = std::vector<std::byte>;
using Packets = std::vector<Packet>;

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
