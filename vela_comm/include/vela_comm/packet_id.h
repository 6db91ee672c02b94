// Names of the packet ids of the device protocol, for log texts and error messages.
#pragma once

#include <cstdint>
#include <string>

#include "app_utils/vela_packet_id.h"

namespace vela {

// The name of the packet id (230 gives "GetVersion"); "<INVALID ENUM VALUE>" for a byte
// that names no packet.
std::string packet_id_to_str(std::uint8_t id);

}  // namespace vela
