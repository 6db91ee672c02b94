// Unit values of the system: include this header to compute with typed physical quantities
// (units::unit<units::voltage::volts_, float, units::linear_scale>, units::voltage::volt_t).
#pragma once

#include "app_utils/units_core.h"
#include "app_utils/units_kinds.h"
