// Wrapper enums of the links: how a simulated board is reached, the frame types of the CAN
// transport, and the verbosity bits of the host's packet transport.
#pragma once

#include <cstdint>

#include "app_utils/enumatic.h"

ENUMATIC_DEFINE(ConnectionType, std::int32_t, USB, UART, CAN)

// Types 0 to 3 are the new packet style, 5 to 8 the old one; 4 is not used.
ENUMATIC_DEFINE(CANPacketId, std::int32_t,
                MULTI_FRAME = 0, MULTI_FRAME_XL = 1, MULTI_FRAME_END = 2, SINGLE_FRAME = 3,
                MULTI_FRAME_PACKET = 5, MULTI_FRAME_PACKET_XL = 6, MULTI_FRAME_PACKET_END = 7,
                SINGLE_FRAME_PACKET = 8)

namespace vela {
ENUMATIC_DEFINE(AsyncPacketHandlerVerbosityLevel, std::int32_t,
                BASIC = 0, EXTRA = 1, BACKGROUND_THREAD = 2, POLLING_THREAD = 3)
}  // namespace vela
