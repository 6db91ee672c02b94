// The motor controller's long calibration procedures, started from its console: the flux
// linkage at a fixed duty cycle, the flux linkage from an open-loop spin-up (with the coasting
// motor's), the iC-MU calibration run that streams the sensor's raw signals to the host, and a
// wait for the fault state to clear. Each blocks the calling firmware thread in simulated
// time and holds the application's input lock while it drives the motor; the flux-linkage
// procedures run on a scratch configuration and always end with the one they found applied.
//
// Host requests are bounded before they drive anything; a result that would divide by zero
// (no speed, no flux linkage) is a failure with a console line, never inf or NaN passed on.
#pragma once

#include <cstdint>

#include "app_utils/units.h"
#include "vela_mc/vela_mc_conf.h"

namespace vela::mc_calib {

// The scratch configuration a procedure modifies and applies.
extern thread_local vela_mc_conf_t mcconf;

namespace conf_restore {

// The configuration in force when a flux-linkage procedure started.
extern thread_local vela_mc_conf_t mcconf_backup;

// Entering copies the active configuration into the backup and the backup into the scratch;
// leaving, on every path, applies the backup.
class context_t {
 public:
  context_t();
  ~context_t();
  context_t(const context_t&) = delete;
  context_t& operator=(const context_t&) = delete;
};

}  // namespace conf_restore

// Most raw-signal packets one calibration run sends.
inline constexpr std::uint32_t kMaxRawSamples = 1'000'000;

// True when no fault is active at the end of at most timeout_ms of waiting.
bool wait_until_no_fault(float timeout_ms);

// Flux linkage with the controller at duty cycle duty; NaN (with a console line) for a duty
// outside (0, 1] in magnitude or a motor that did not turn.
units::magnetic_flux::milliweber_t measure_flux_linkage(float duty);

// Flux linkage from an open-loop spin-up at current up to duty, accelerating by acceleration
// electrical rpm per second; also the coasting motor's (undriven, from undriven_samples
// samples; unchanged when none).
bool measure_flux_linkage_openloop(units::current::ampere_t current, float duty,
                                   float acceleration, units::impedance::ohm_t resistance,
                                   units::inductance::microhenry_t inductance,
                                   units::magnetic_flux::milliweber_t& linkage,
                                   units::magnetic_flux::milliweber_t& linkage_undriven,
                                   std::uint64_t& undriven_samples);

// Spins the motor at duty 0.1 and streams samples raw iC-MU signal pairs to the host.
bool calibrate_encoder(std::uint32_t samples);

}  // namespace vela::mc_calib
