// The environment given to a motor-controller simulation, and its take at a step's boundary.
#include "mock/vela_mc/mc_simulation_environment.h"

namespace vela {

void given_environment_t::give(const env_state_t& environment) {
  const std::lock_guard lock(mutex);
  given = environment;
  gifts.fetch_add(1, std::memory_order_release);
}

env_state_t given_environment_t::copy() const {
  const std::lock_guard lock(mutex);
  return given;
}

void given_environment_t::take(env_state_t& into) {
  if (gifts.load(std::memory_order_acquire) == taken) return;
  const std::lock_guard lock(mutex);
  into = given;
  taken = gifts.load(std::memory_order_relaxed);
}

}  // namespace vela
