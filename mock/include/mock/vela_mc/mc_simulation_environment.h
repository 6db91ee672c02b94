// The environment a motor-controller simulation's users give its motor (supply, load, inertia,
// temperatures): whole records given from any thread, taken whole by the simulation thread at a
// step's boundary, so that a step never meets a member half written and no write races the
// model that reads it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "vela_mc/simulation_records.h"

namespace vela {

class given_environment_t {
 public:
  // Replaces the whole record; from any thread.
  void give(const env_state_t& environment);
  // A copy of the record as last given; from any thread.
  env_state_t copy() const;
  // The record itself, at one address for its owner's life. Only give writes it, so a reader
  // races no write where it is serialised with every caller of give.
  const env_state_t& record() const { return given; }
  // On the simulation thread, at a step's boundary: into becomes the record as last given,
  // whole. Costs one atomic load when nothing was given since the last take.
  void take(env_state_t& into);

 private:
  mutable std::mutex mutex;
  env_state_t given;  // guarded by mutex
  // Counts the gifts, each under mutex; read without it to skip the lock when nothing changed.
  std::atomic<std::uint64_t> gifts{0};
  std::uint64_t taken = 0;  // the count at the last take; the taking thread only
};

}  // namespace vela
