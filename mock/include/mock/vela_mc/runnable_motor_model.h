// Which environments and start states the motor model can run with at all: a value it cannot
// step with is refused when it is given, naming the member, the value and why, so that it never
// reaches a running simulation. What can only be judged while the model runs (a load that drives
// the rotor faster than the model follows or past the float range, parameters too stiff for an
// interval) is left to the simulation.
#pragma once

#include <string_view>

#include "vela_mc/simulation_records.h"

namespace vela {

// The largest supply, in volts, whose full swing of applied voltage (4/3 of it) the averaged
// power stage follows within its sub-step limit.
inline constexpr float kMaxRunnableSupplyVolts = 749999.0f;

// Raises app_utils::Exception "the <owner> member <name> must ..., not <value>" for the first
// member of env the model cannot run with on an output shaft of gear_ratio: one that is not
// finite, an inertia that is not above 0 or so small that a speed change leaves the float range
// (named with hardware.gear_ratio, from which the change comes too), a negative friction (it
// makes the speed grow without end) or a supply beyond kMaxRunnableSupplyVolts.
void require_runnable_environment(const env_state_t& env, float gear_ratio, std::string_view owner);

// Raises app_utils::Exception for a start state the model cannot be built and run from: a
// hardware or physics member that is not finite, a negative heat_transfer, a parameter the model
// divides by (its own "motor model parameter ..." texts), an ld or lq so large that ld with
// saturation or ld + lq leaves the float range, a flux_linkage below 0 or with a back-EMF at 1 rpm
// beyond kMaxRunnableSupplyVolts, a start temperature outside the winding's range, a start position or speed beyond the float range in electrical terms, or an
// environment as above (with its inertia raised to the rotor's, as the model takes it). A speed change beyond the float range names
// hardware.gear_ratio and the inertia member the model takes, with their values.
void require_runnable_start(const initial_sim_state_t& start);

}  // namespace vela
