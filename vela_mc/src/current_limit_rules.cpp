// The current limits from temperature, speed, bus voltage and power.
#include "vela_mc/current_limit_rules.h"

#include <cmath>

#include "vela_mc/utils_math.h"
#include "vela_mc/vela_mc_conf.h"

namespace vela {
namespace {

// Room temperature: the motoring band moves the soft and hard limits towards it.
constexpr float kRoomTemperature = 25.0f;

// One temperature derating step on the running results max and min; true when T is above the
// hard limit.
bool derate_for_temperature(float t, float soft, float hard, float rate, float p_max, float p_min,
                            float& max, float& min) {
  float n_max = p_max;
  float n_min = p_min;
  bool over = false;
  if (t > hard && !(t < soft)) {
    n_max = 0.0f;
    n_min = 0.0f;
    over = true;
  } else if (!(t < soft)) {
    // The bound y falls from the larger of the two limits' magnitudes at soft to 0 at hard. With
    // soft 80, hard 100 and limits of 60 and -60, t = 90 gives y = 30, so n_max is 30 and n_min
    // -30. At exactly hard both reach 0, but over stays false.
    const float y = utils::linear_interp(t, soft, hard, std::fmax(p_max, std::fabs(p_min)), 0.0f);
    n_max = p_max > y ? y : p_max;
    n_min = p_min < -y ? -y : p_min;
  }
  max = utils::min_abs(max, n_max);
  min = utils::min_abs(min, n_min);
  // With rate 0.5, soft 80 and hard 100 the band runs from 52.5 to 62.5, so motoring current is
  // halved at 57.5 and gone at 62.5, while min is still untouched there. Rate 0 leaves the band at
  // soft and hard.
  const float band_soft = soft + rate * (kRoomTemperature - soft);
  const float band_hard = hard + rate * (kRoomTemperature - hard);
  max = utils::min_abs(max, utils::linear_interp_flat_extrap(t, band_soft, band_hard, p_max, 0.0f));
  return over;
}

}  // namespace

// Starts from the scaled phase limits, narrows them by temperature and then speed, applies the
// floor, and derives the supply limits separately. The limits are filled in even when a fault is
// returned.
FaultType compute_current_limits(const vela_mc_conf_t& conf, const current_limit_inputs_t& in,
                                 current_limits_t& limits) {
  const float p_max = conf.phase_current_max.value() * conf.current_scale_max;
  const float p_min = conf.phase_current_min.value() * conf.current_scale_min;
  const float rate = conf.accel_temp_limit_dec_rate.value();
  float max = p_max;
  float min = p_min;

  FaultType result = FaultType_wrapper_t::NoFault;
  // A board above its hard limit has already brought max and min to 0, so the motor step is
  // skipped and the board fault is the one reported.
  if (derate_for_temperature(in.board_temp.value(), conf.board_temp_limit_soft.value(),
                             conf.board_temp_limit_hard.value(), rate, p_max, p_min, max, min)) {
    result = FaultType_wrapper_t::BoardOverheat;
  } else if (derate_for_temperature(in.motor_temp.value(), conf.motor_temp_limit_soft.value(),
                                    conf.motor_temp_limit_hard.value(), rate, p_max, p_min, max,
                                    min)) {
    result = FaultType_wrapper_t::MotorOverheat;
  }

  const float e = in.e_speed.value();
  const float speed_max = conf.motor_speed_max.value();
  const float speed_min = conf.motor_speed_min.value();
  // With speed_max 1000 and speed_limit_start 0.8, top is p_max up to 800, half of it at 900 and 0
  // from 1000. bottom mirrors this for negative speeds. Only max is reduced, so min keeps its
  // braking current at overspeed.
  const float top =
      utils::linear_interp_flat_extrap(e, speed_max * conf.speed_limit_start, speed_max, p_max, 0.0f);
  const float bottom =
      utils::linear_interp_flat_extrap(e, speed_min, speed_min * conf.speed_limit_start, 0.0f, p_max);
  max = utils::min_abs(utils::min_abs(max, top), bottom);

  const float floor = conf.cc_min_current.value();
  // Applied after all derating, so a positive cc_min_current remains available in both directions
  // even when a temperature fault is returned.
  if (max < floor) max = floor;
  if (min > -floor) min = -floor;
  limits.phase_max = units::current::ampere_t(max);
  limits.phase_min = units::current::ampere_t(min);

  const float v = in.bus_voltage.value();
  const float supply_max = conf.supply_current_max.value();
  // With hard 20, soft 24 and supply_max 40, a bus at 22 V allows 20 A. The power limit divided by
  // v can lower that further.
  const float ramp = utils::linear_interp_flat_extrap(v, conf.supply_limit_hard.value(),
                                                      conf.supply_limit_soft.value(), 0.0f, supply_max);
  limits.supply_max = units::current::ampere_t(
      utils::min_abs(supply_max, utils::min_abs(conf.max_motor_power.value() / v, ramp)));
  // The sign of max_regen_power doesn't matter: 500 or -500 at 25 V both give -20 A.
  limits.supply_min = units::current::ampere_t(utils::min_abs(
      conf.supply_current_min.value(), -std::fabs(conf.max_regen_power.value()) / v));

  limits.rel_max = limits.phase_max;
  limits.rel_min = limits.phase_min;
  return result;
}

// Uses no live readings, so nothing is derated. The rel limits leave out the scale here:
// phase_current_max 60 with scale 0.5 gives phase_max 30 and rel_max 60.
current_limits_t configured_current_limits(const vela_mc_conf_t& conf) {
  current_limits_t limits;
  limits.phase_max = conf.phase_current_max * conf.current_scale_max;
  limits.phase_min = conf.phase_current_min * conf.current_scale_min;
  limits.supply_max = conf.supply_current_max;
  limits.supply_min = conf.supply_current_min;
  limits.rel_max = conf.phase_current_max;
  limits.rel_min = conf.phase_current_min;
  return limits;
}

}  // namespace vela
