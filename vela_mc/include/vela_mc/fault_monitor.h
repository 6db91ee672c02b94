// The application's fault path: the present fault and its hold-off, the history, and the
// report to the host. Every fault is recorded in the history, becomes the device's fault code
// and is reported through the state-feed thread; a fault that is already set only restarts
// the hold-off. Stopping the bridge is the owner's part (it knows the controller and the
// critical section).
#pragma once

#include "app_utils/units.h"
#include "vela_mc/fault_checks.h"
#include "vela_mc/fault_history.h"

namespace vela {

class fault_monitor_t {
 public:
  // What the monitor needs of the application that owns it.
  class owner_t {
   public:
    // The snapshot of a history entry: everything but its fault code, which is set already.
    virtual void fill_fault_context(fault_context_t& entry) = 0;
    // Wakes the state-feed thread; must do nothing while that thread has not started.
    virtual void wake_state_feed() = 0;
    // The configured time a fault holds motion inputs off.
    virtual units::time::millisecond_t fault_stop_time() const = 0;

   protected:
    owner_t() = default;
    ~owner_t() = default;
  };

  explicit fault_monitor_t(owner_t& owner) : owner_(owner) {}
  fault_monitor_t(const fault_monitor_t&) = delete;
  fault_monitor_t& operator=(const fault_monitor_t&) = delete;

  // Writes the next history entry; logs the fault when the simulation's verbosity is above 0.
  void record_fault(FaultType code);
  // Restarts the hold-off on every call. A code other than the present one is recorded,
  // reported and becomes the fault (fault_changed pulses): returns true; else false.
  bool set_fault_state(FaultType code);
  // When fault changes are fed to the host: marks a fault-state report pending and wakes the
  // state-feed thread.
  void notify_fault_state_change();
  // No fault and no hold-off; nothing is recorded or reported.
  void clear_fault_state();
  // Clears an Encoder fault only, and nothing else.
  void reset_encoder_fault();
  // One pass of the checks' hold-off step: while a hold-off runs it counts down by dt; once it
  // has run out, a present fault ends the hold-off and clears itself when it may (reported).
  // Returns true only when neither a hold-off nor a fault remains, the pass where the checks
  // may start the encoder offset detection.
  bool holdoff_update(units::time::microsecond_t dt);

  FaultType get_fault() const { return fault; }
  const fault_history_t& get_fault_history() const { return fault_history; }

  FaultType fault = FaultType_wrapper_t::NoFault;
  units::time::millisecond_t holdoff{0.0f};
  // Pulses for one control interrupt after each change (a sampler trigger).
  bool fault_changed = false;
  // Whether fault changes are reported to the host (the FaultFeed command switches it).
  bool fault_feed_enabled = true;
  // Set until the state-feed thread takes the fault state for its report.
  bool fault_state_pending = false;
  fault_history_t fault_history;

 private:
  owner_t& owner_;
};

}  // namespace vela
