// The packet sender a simulated motor controller's command handler answers to until a packet
// arrives over one of its links: it keeps the last packet, counts packets per id and prints
// text packets.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "app_utils/vela_packet_id.h"
#include "vela_comm/packet_interfaces.h"

namespace mock {

// Written on the simulation thread; read it while the simulation holds.
class ReplySender : public vela::PacketSender {
 public:
  // Always true. An empty packet has no id and changes nothing.
  bool send_packet(const std::byte* data, std::size_t size) override;

  // When set, text packets (id 21) are written to the standard output.
  bool print_log_texts = true;
  std::vector<std::byte> last_packet;
  std::string last_log_text;
  std::unordered_map<vela::VelaPacketID_wrapper_t::EnumType, std::size_t> packet_counts;
};

}  // namespace mock
