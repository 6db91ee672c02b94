// The product models and the motor types that they carry.
#pragma once

#include <cstdint>

#include "app_utils/enumatic.h"

namespace vela {
ENUMATIC_DEFINE(VelaModel, std::int32_t,
                VELA_K_110 = 0, VELA_T_110 = 1, VELA_T_220 = 2, VELA_K_330 = 3, VELA_GW = 4,
                DEV_K9 = 5)
ENUMATIC_DEFINE(MotorType, std::int32_t, FX40 = 0, FX55 = 1, FX70 = 2, FX120 = 3)
}  // namespace vela
