// Packet-id names from the wrapper enum's table.
#include "vela_comm/packet_id.h"

namespace vela {

std::string packet_id_to_str(std::uint8_t id) {
  using PacketId = VelaPacketID_wrapper_t::EnumType;
  return std::string(Enumatic<PacketId>::to_string(static_cast<PacketId>(id)));
}

}  // namespace vela
