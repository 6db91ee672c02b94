// Which environments and start states the motor model can run with at all.
#include "mock/vela_mc/runnable_motor_model.h"

#include <cmath>
#include <string>

#include "app_utils/exception.h"
#include "app_utils/finite_argument.h"
#include "app_utils/make_string.h"
#include "app_utils/reflexio.h"
#include "app_utils/unit_format.h"
#include "mock/vela_mc/motor_model.h"
#include "vela_mc/angle_math.h"

namespace vela {
namespace {

// "the <owner> member <prefix><name> must be finite, not <value>" for the first member of
// record that is not.
template <class R>
void require_finite_members(const R& record, std::string_view owner, std::string_view prefix) {
  reflexio::for_each_member<R>([&](const auto& descriptor, auto member) {
    if (app_utils::is_finite_value(record.*member)) return;
    THROW_APP_EXCEPTION("the", owner, "member", std::string(prefix) + std::string(descriptor.name),
                        "must be finite, not", record.*member);
  });
}

using units::mechanics::gram_cm2_t;

// Where the inertia that the mechanics divide by comes from, for the refusal of a speed change
// beyond the float range: the member given (the environment's), or, for a start, the member of
// the start values that the model takes (the larger of the environment's and the rotor's).
struct inertia_source_t {
  std::string_view owner;
  std::string_view member;
  // A start names the one of inertia and gear ratio that leaves the float range; a user
  // changing the environment gave the inertia.
  bool either_member;
};

// Values as given, small ones too: a unit value's text keeps six decimals only.
std::string given_text(float gear_ratio) { return app_utils::make_string(gear_ratio); }
std::string given_text(gram_cm2_t inertia) { return app_utils::formatUnit(inertia, "g"); }

bool finite_speed_change(float gear_ratio, gram_cm2_t inertia) {
  return std::isfinite(motor_model_t::speed_change(units::torque::newton_meter_t(1.0f),
                                                   units::time::microsecond_t(1.0f), gear_ratio, inertia)
                           .value());
}

// The mechanics divide torque by gear ratio and inertia: even a small torque must give a speed
// change in the float range. The refusal names both members with their values.
void require_finite_speed_change(float gear_ratio, gram_cm2_t inertia, const inertia_source_t& source) {
  if (finite_speed_change(gear_ratio, inertia)) return;
  constexpr std::string_view gear_member = "hardware.gear_ratio";
  const std::string_view reason = "must be large enough with";
  const std::string_view change = "for a finite change of speed, not";
  if (source.either_member && finite_speed_change(1.0f, inertia)) {
    THROW_APP_EXCEPTION("the", source.owner, "member", gear_member, reason, source.member, given_text(inertia),
                        change, given_text(gear_ratio));
  }
  THROW_APP_EXCEPTION("the", source.owner, "member", source.member, reason, gear_member, given_text(gear_ratio),
                      change, given_text(inertia));
}

void require_runnable_environment_of(const env_state_t& env, float gear_ratio, std::string_view owner,
                                     const inertia_source_t& inertia_source) {
  require_finite_members(env, owner, "");
  if (!(env.inertia.value() > 0.0f)) {
    THROW_APP_EXCEPTION("the", owner, "member inertia must be above 0, not", env.inertia);
  }
  require_finite_speed_change(gear_ratio, env.inertia, inertia_source);
  if (!(env.friction.value() >= 0.0f)) {
    THROW_APP_EXCEPTION("the", owner, "member friction must be 0 or above, not", env.friction);
  }
  if (!(std::fabs(env.v_supply.value()) <= kMaxRunnableSupplyVolts)) {
    THROW_APP_EXCEPTION("the", owner, "member v_supply must lie within", kMaxRunnableSupplyVolts,
                        "V either way, the most the motor model's sub-steps follow, not", env.v_supply);
  }
}

// The equations form ld with saturation and the mean of ld and lq: both must stay floats.
void require_finite_inductances(const motor_hw_params_t& hw, std::string_view owner) {
  const float saturated = hw.ld.value() * (1.0f + std::fabs(hw.mag_sat_frac));
  const float sum = hw.ld.value() + hw.lq.value();
  if (std::isfinite(saturated) && std::isfinite(sum)) return;
  const bool ld = !std::isfinite(saturated) || hw.ld >= hw.lq;
  THROW_APP_EXCEPTION("the", owner, "member", ld ? "hardware.ld" : "hardware.lq",
                      "must be small enough that ld with saturation and ld + lq stay finite, not",
                      ld ? hw.ld : hw.lq);
}

// A magnet whose back-EMF at 1 rpm exceeds the largest supply the model follows turns any
// movement into voltages beyond the model; a negative one turns the motor against its drive.
void require_runnable_flux_linkage(const motor_hw_params_t& hw, std::string_view owner) {
  const double volts_per_weber_at_1_rpm = static_cast<double>(hw.pole_pairs) * 2.0 * utils::kPi / 60.0;
  const double largest_mwb = kMaxRunnableSupplyVolts / volts_per_weber_at_1_rpm * 1000.0;
  const float flux = hw.flux_linkage.value();
  if (flux >= 0.0f && flux <= largest_mwb) return;
  THROW_APP_EXCEPTION("the", owner, "member hardware.flux_linkage must lie between 0 and",
                      units::magnetic_flux::milliweber_t(static_cast<float>(largest_mwb)),
                      ", whose back-EMF at 1 rpm is the largest supply the motor model follows, not", hw.flux_linkage);
}

}  // namespace

void require_runnable_environment(const env_state_t& env, float gear_ratio, std::string_view owner) {
  require_runnable_environment_of(env, gear_ratio, owner, {owner, "inertia", false});
}

void require_runnable_start(const initial_sim_state_t& start) {
  constexpr std::string_view owner = "initial_sim_state";
  require_finite_members(start.hardware, owner, "hardware.");
  require_finite_members(start.physics, owner, "physics.");
  if (!(start.hardware.heat_transfer.value() >= 0.0f)) {
    THROW_APP_EXCEPTION("the", owner, "member hardware.heat_transfer must be 0 or above, not",
                        start.hardware.heat_transfer);
  }
  motor_model_t model;
  model.init(start.hardware, start.physics, start.environment);
  model.check_parameters();
  require_finite_inductances(start.hardware, owner);
  require_runnable_flux_linkage(start.hardware, owner);
  if (!std::isfinite(model.e_angle.value())) {
    THROW_APP_EXCEPTION("the", owner, "member physics.init_pos must stay finite in electrical degrees, not",
                        start.physics.init_pos);
  }
  const float start_temp = start.physics.init_temp.value();
  if (!(start_temp >= motor_model_t::kAbsoluteZeroCelsius && start_temp <= motor_model_t::kMaxWindingCelsius)) {
    THROW_APP_EXCEPTION("the", owner, "member physics.init_temp must lie between", motor_model_t::kAbsoluteZeroCelsius,
                        "and", motor_model_t::kMaxWindingCelsius, "degC, the winding's range, not",
                        start.physics.init_temp);
  }
  if (!std::isfinite(model.e_speed.value())) {
    THROW_APP_EXCEPTION("the", owner, "member physics.init_speed must stay finite as an electrical speed, not",
                        start.physics.init_speed);
  }
  // The model takes the larger of the two inertias.
  const std::string_view inertia_member =
      start.environment.inertia < start.hardware.inertia ? "hardware.inertia" : "environment.inertia";
  require_runnable_environment_of(model.env, model.hw.gear_ratio, "initial_sim_state environment",
                                  {owner, inertia_member, true});
}

}  // namespace vela
