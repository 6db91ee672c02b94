// Checks, once for the library, the layout of the gateway configuration's persistent image.
#include "gateway/gw_configuration.h"

#include <cstddef>
#include <type_traits>

// The gateway stores the record as its 40-byte memory image, which must read back unchanged
// after a firmware update: name in bytes 0 to 31, bus identifier in byte 32, bytes 33 to 35
// unused, bit rate in bytes 36 to 39 as a 32-bit little-endian integer.
static_assert(std::is_trivially_copyable_v<gw_configuration> && std::is_standard_layout_v<gw_configuration>);
static_assert(offsetof(gw_configuration, name) == 0);
static_assert(offsetof(gw_configuration, can_bus_id) == 32);
static_assert(offsetof(gw_configuration, can_baudrate) == 36);
static_assert(sizeof(CAN_Baudrate_wrapper_t::EnumType) == 4);
