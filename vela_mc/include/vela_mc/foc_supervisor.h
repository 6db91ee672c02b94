// What the field-oriented controller's bench routines (motor identification, sensor alignment,
// the on-demand injection estimate) need of the application that supervises the motor: its
// input lock, its fault state, the state sampler, the filtered supply voltage, a whole new
// configuration and the command heartbeat. The firmware application publishes its own
// (application_foc_supervisor) on its simulation thread; tests may publish theirs. The
// routines throw when none is published.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app_utils/record_enums.h"
#include "app_utils/units.h"

namespace vela {

struct vela_mc_conf_t;

class foc_supervisor_t {
 public:
  // Input locks nest; each leave ends the last one entered. While one holds, motion commands
  // from outside are refused and the heartbeat waits a minute.
  virtual void enter_input_lock() = 0;
  virtual void leave_input_lock() = 0;
  virtual FaultType_wrapper_t::EnumType get_fault() const = 0;
  virtual units::voltage::volt_t get_input_voltage_filtered() const = 0;
  // Replaces the application's configuration as a whole.
  virtual void set_configuration(const vela_mc_conf_t& next) = 0;
  virtual void reset_heartbeat() = 0;
  virtual void start_sampling(SamplingMode_wrapper_t::EnumType mode, std::int32_t count,
                              std::size_t decimation, SampleSendMode_wrapper_t::EnumType send_mode,
                              bool repeat) = 0;

 protected:
  foc_supervisor_t() = default;
  virtual ~foc_supervisor_t() = default;
};

// The supervisor published on this simulation thread; null until published.
extern constinit thread_local foc_supervisor_t* foc_supervisor;

// The firmware application (vela::vela_mc) as supervisor, for it to publish.
foc_supervisor_t& application_foc_supervisor();

// The published supervisor; throws app_utils::Exception when there is none.
foc_supervisor_t& supervisor();

// An input lock held for one scope.
class foc_input_lock_t {
 public:
  explicit foc_input_lock_t(foc_supervisor_t& s) : supervisor(s) { supervisor.enter_input_lock(); }
  ~foc_input_lock_t() { supervisor.leave_input_lock(); }
  foc_input_lock_t(const foc_input_lock_t&) = delete;
  foc_input_lock_t& operator=(const foc_input_lock_t&) = delete;

 private:
  foc_supervisor_t& supervisor;
};

}  // namespace vela
