// Which environments and start states the motor model can run with at all.
#include "mock/vela_mc/runnable_motor_model.h"

#include <cmath>
#include <string>

#include "app_utils/exception.h"
#include "app_utils/finite_argument.h"
#include "app_utils/reflexio.h"
#include "mock/vela_mc/motor_model.h"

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

}  // namespace

void require_runnable_environment(const env_state_t& env, float gear_ratio, std::string_view owner) {
  require_finite_members(env, owner, "");
  if (!(env.inertia.value() > 0.0f)) {
    THROW_APP_EXCEPTION("the", owner, "member inertia must be above 0, not", env.inertia);
  }
  // The mechanics divide torque by gear ratio and inertia: even a small torque must give a
  // speed change in the float range.
  const units::angular_velocity::rpm_t unit_change = motor_model_t::speed_change(
      units::torque::newton_meter_t(1.0f), units::time::microsecond_t(1.0f), gear_ratio, env.inertia);
  if (!std::isfinite(unit_change.value())) {
    THROW_APP_EXCEPTION("the", owner, "member inertia must be large enough for a finite change of speed, not",
                        env.inertia);
  }
  if (!(env.friction.value() >= 0.0f)) {
    THROW_APP_EXCEPTION("the", owner, "member friction must be 0 or above, not", env.friction);
  }
  if (!(std::fabs(env.v_supply.value()) <= kMaxRunnableSupplyVolts)) {
    THROW_APP_EXCEPTION("the", owner, "member v_supply must lie within", kMaxRunnableSupplyVolts,
                        "V either way, the most the motor model's sub-steps follow, not", env.v_supply);
  }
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
  if (!std::isfinite(model.e_angle.value())) {
    THROW_APP_EXCEPTION("the", owner, "member physics.init_pos must stay finite in electrical degrees, not",
                        start.physics.init_pos);
  }
  if (!std::isfinite(model.e_speed.value())) {
    THROW_APP_EXCEPTION("the", owner, "member physics.init_speed must stay finite as an electrical speed, not",
                        start.physics.init_speed);
  }
  require_runnable_environment(model.env, model.hw.gear_ratio, "initial_sim_state environment");
}

}  // namespace vela
