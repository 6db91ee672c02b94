// The decision of real-time pacing in one simulation step: sleep while simulated time runs
// ahead of real time, run on unpaced while it lags, and warn about a lag above 100 ms at most
// once per 3 s of simulated time (never in the first 3 s).
#pragma once

#include <chrono>

namespace vela {

struct pacing_step_t {
  std::chrono::microseconds sleep{0};  // real time to sleep; zero when not ahead
  bool warn = false;                   // a lag warning is due (and becomes the last one)
  std::chrono::microseconds lag{0};    // real minus next, when warning
};

// next: the step's target; real: the real time of the simulation; last_warning: the simulated
// time of the last lag warning (zero before the first).
pacing_step_t plan_pacing(std::chrono::microseconds next, std::chrono::microseconds real,
                          std::chrono::nanoseconds last_warning);

}  // namespace vela
