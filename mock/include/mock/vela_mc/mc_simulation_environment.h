// The environment a motor-controller simulation's users give its motor (supply, load, inertia,
// temperatures): whole records given from any thread, taken whole by the simulation thread at a
// step's boundary, so that a step never meets a member half written and no write races the
// model that reads it. A start sets the record through the same lock, together with the gear
// ratio that later gifts are judged with, so that no reader or writer meets a start half done.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "vela_mc/simulation_records.h"

namespace vela {

class given_environment_t {
 public:
  // At a start, once the model is built: the record becomes the start's environment, and gifts
  // are judged with the started model's gear ratio from now on.
  void start(const env_state_t& environment, float gear_ratio);
  // Replaces the whole record; from any thread. Refused with require_runnable_environment's
  // error for the owner "environment", changing nothing, when the model started last could not
  // run with it.
  void give(const env_state_t& environment);
  // A copy of the record as last given or started, from any thread; empty before the first start.
  std::optional<env_state_t> copy() const;
  // The record itself, at one address for its owner's life, which names it; read it on the
  // thread that starts the simulation, while no gift can come, else through copy.
  const env_state_t& record() const { return given; }
  // On the simulation thread, at a step's boundary: into becomes the record as last given,
  // whole. Costs one atomic load when nothing was given since the last take.
  void take(env_state_t& into);

 private:
  mutable std::mutex mutex;
  // mutex guards the record, the gear ratio and whether a start has been.
  env_state_t given;
  float gear_ratio = 0.0f;
  bool started = false;
  // Counts the gifts and starts, each under mutex; read without it to skip the lock when
  // nothing changed.
  std::atomic<std::uint64_t> gifts{0};
  std::uint64_t taken = 0;  // the count at the last take; the taking thread only
};

}  // namespace vela
