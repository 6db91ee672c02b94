// One measurement of a test bench around an actuator: encoder positions, torque, thermistor
// temperatures, output power and efficiency. Described for bench tools; the kit itself never
// fills one.
#pragma once

#include "app_utils/reflexio.h"
#include "app_utils/units.h"
#include "vela_mc/not_measured.h"

// Every value starts unmeasured (NaN). The two encoder positions are the only bounded members.
struct bench_sample_t : reflexio::ReflexioStructBase<bench_sample_t, 8> {
  REFLEXIO_MEMBER_VAR(units::angle::degree_t, encoder_pos_out, vela::not_measured, "", 0.0f, 360.0f)
  REFLEXIO_MEMBER_VAR(units::angle::degree_t, encoder_pos_in, vela::not_measured, "", 0.0f, 360.0f)
  REFLEXIO_MEMBER_VAR(units::torque::newton_meter_t, torque, vela::not_measured, "")
  REFLEXIO_MEMBER_VAR(units::temperature::celsius_t, thermistance_1, vela::not_measured, "")
  REFLEXIO_MEMBER_VAR(units::temperature::celsius_t, thermistance_2, vela::not_measured, "")
  REFLEXIO_MEMBER_VAR(units::temperature::celsius_t, thermistance_3, vela::not_measured, "")
  REFLEXIO_MEMBER_VAR(units::power::watt_t, output_power, vela::not_measured,
                      "torque * angular speed (speed from vela_mc client)")
  REFLEXIO_MEMBER_VAR(float, efficiency, vela::not_measured, "output mechanical power / input electrical power (%)")
};

static_assert(sizeof(bench_sample_t) == 32 && reflexio::serial_size_v<bench_sample_t> == 32);
