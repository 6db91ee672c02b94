// The environment given to a motor-controller simulation, and its take at a step's boundary.
#include "mock/vela_mc/mc_simulation_environment.h"

#include "mock/vela_mc/runnable_motor_model.h"

namespace vela {

void given_environment_t::start(const env_state_t& environment, float gear_ratio_of_model) {
  const std::lock_guard lock(mutex);
  given = environment;
  gear_ratio = gear_ratio_of_model;
  started = true;
  gifts.fetch_add(1, std::memory_order_release);
}

// Judged under the lock: a start between the judgement and the gift would leave a record its
// model was never asked about.
void given_environment_t::give(const env_state_t& environment) {
  const std::lock_guard lock(mutex);
  require_runnable_environment(environment, gear_ratio, "environment");
  given = environment;
  gifts.fetch_add(1, std::memory_order_release);
}

std::optional<env_state_t> given_environment_t::copy() const {
  const std::lock_guard lock(mutex);
  if (!started) return std::nullopt;
  return given;
}

void given_environment_t::take(env_state_t& into) {
  if (gifts.load(std::memory_order_acquire) == taken) return;
  const std::lock_guard lock(mutex);
  into = given;
  taken = gifts.load(std::memory_order_relaxed);
}

}  // namespace vela
