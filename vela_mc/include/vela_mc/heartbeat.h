// The command heartbeat: the host must pulse it within the time-out while the motor runs, or
// the checks raise the Heartbeat fault. Long operations widen it to one minute while they last.
#pragma once

#include <cstdint>

namespace vela {

struct heartbeat_t {
  // The time-out long operations set while they run.
  static constexpr std::int64_t kWideTimeoutMs = 60000;

  std::int64_t timeout = 1000;   // milliseconds; 0 switches the check off
  std::uint32_t last_pulse = 0;  // RTOS system time of the last pulse, ticks of 100 us

  // While widened, the new time-out is the one restored when the last widening ends.
  void configure(std::int64_t timeout_ms);
  // last_pulse = the RTOS system time. On a firmware thread.
  void reset();
  std::int64_t get_timeout() const { return timeout; }
  // True when the time-out is 0, else while the ticks since the last pulse are at most the
  // time-out in ticks (single precision, truncated). A negative time-out is no time at all.
  bool is_valid() const;

  // Storing the configuration, input locks and sample sends widen the heartbeat and may
  // overlap: the first widening saves the time-out, sets one minute and pulses the heartbeat
  // (the minute counts from the widening, not from a pulse long past), the last restore
  // pulses it again and puts the saved time-out back. A restore without a widening does
  // nothing. On a firmware thread.
  void widen();
  void restore();
  int widen_depth() const { return widenings; }

 private:
  int widenings = 0;
  std::int64_t saved_timeout = 0;
};

}  // namespace vela
