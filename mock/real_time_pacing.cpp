// The pacing decision of one simulation step.
#include "mock/real_time_pacing.h"

namespace vela {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

pacing_step_t plan_pacing(microseconds next, microseconds real, nanoseconds last_warning) {
  // Lag below which pacing neither warns nor cares.
  constexpr microseconds kTolerableLag{100'000};
  // Simulated time between two lag warnings.
  constexpr nanoseconds kLagWarningInterval{3'000'000'000};
  const microseconds diff = next - real;
  if (diff.count() > 0) return {diff, false, microseconds{0}};
  if (diff >= -kTolerableLag) return {};
  const nanoseconds since_warning = std::chrono::duration_cast<nanoseconds>(next) - last_warning;
  if (since_warning <= kLagWarningInterval) return {};
  return {microseconds{0}, true, real - next};
}

}  // namespace vela
