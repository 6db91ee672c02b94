// The gateway's configuration: its user-friendly name, its own CAN bus identifier and the CAN
// bit rate. The gateway's configuration requests name a member by its index (0, 1 or 2).
#pragma once

#include <array>
#include <cstdint>

#include "app_utils/record_enums.h"
#include "app_utils/reflexio.h"

// Outside the product namespace, and not a Python record class: Python reaches these members
// only through the serial hub's gateway commands, so the record needs only the core
// descriptor operations and builds without the Python binding library.
struct gw_configuration : reflexio::ReflexioStructBase<gw_configuration, 3> {
  // Text up to the first zero byte, or all 32 characters when there is none.
  REFLEXIO_MEMBER_VAR((std::array<char, 32>), name, {}, "user-friendly name up to 32 chars")
  REFLEXIO_MEMBER_VAR(std::uint8_t, can_bus_id, 1, "CAN bus identifier")
  REFLEXIO_MEMBER_VAR(CAN_Baudrate_wrapper_t::EnumType, can_baudrate, CAN_Baudrate_wrapper_t::_1M, "")
};

static_assert(sizeof(gw_configuration) == 40);
static_assert(reflexio::serial_size_v<gw_configuration> == 34);
