// What a simulation thread publishes for the log lines of the code it runs (firmware, mocks,
// device simulations): the simulation's verbosity, name and clock. Empty on other threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace vela {
class sim_clock;
}  // namespace vela

namespace mock::log {

// The simulation's verbosity level; null outside a simulation thread.
extern thread_local const std::atomic<std::int32_t>* verbosity_level_ptr;
// The simulation's name; empty outside a simulation thread.
extern thread_local std::string sim_context_name;
// The simulation's clock; null outside a simulation thread.
extern thread_local const vela::sim_clock* sim_clock;

}  // namespace mock::log
