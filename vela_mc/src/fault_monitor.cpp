// The fault path: history, hold-off, self-clearing and the report to the host.
#include "vela_mc/fault_monitor.h"

#include <chrono>

#include "app_utils/block_indent.h"
#include "app_utils/make_string.h"
#include "mock/sim_log.h"
#include "mock/thread_sim.h"

namespace vela {
namespace {

void log_fault(FaultType code) {
  const std::atomic<std::int32_t>* const verbosity = mock::log::verbosity_level_ptr;
  // Logging needs a registered verbosity level above zero.
  if (verbosity == nullptr || verbosity->load() <= 0) return;
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
      mock::threads::ThreadSimulationContext::instance().timeNow().time_since_epoch());
  const app_utils::BlockIndent line(app_utils::make_string(
      mock::log::sim_context_name, "xxxxxxxxxxxxxxxxx - FAULT:", code, "@", now));
}

}  // namespace

void fault_monitor_t::record_fault(FaultType code) {
  fault_context_t& entry = fault_history.next_entry();
  entry.fault = code;
  owner_.fill_fault_context(entry);
  log_fault(code);
}

// Every call renews the hold-off, but a repeat of the present fault adds no history entry or
// notification and returns false.
bool fault_monitor_t::set_fault_state(FaultType code) {
  holdoff = owner_.fault_stop_time();
  if (code == fault) return false;
  record_fault(code);
  notify_fault_state_change();
  fault_changed = true;
  fault = code;
  return true;
}

void fault_monitor_t::notify_fault_state_change() {
  if (!fault_feed_enabled) return;
  fault_state_pending = true;
  owner_.wake_state_feed();
}

void fault_monitor_t::clear_fault_state() {
  fault = FaultType_wrapper_t::NoFault;
  holdoff = units::time::millisecond_t(0.0f);
}

// Unlike clear_fault_state, this leaves a running hold-off in place.
void fault_monitor_t::reset_encoder_fault() {
  if (fault == FaultType_wrapper_t::Encoder) fault = FaultType_wrapper_t::NoFault;
}

// Returns true once the hold-off has run out and no fault remains. With 1 ms left and 250 us
// steps, four calls count down, the fifth drops a self-clearing fault and the sixth returns true.
// Other faults keep it false until they are cleared elsewhere.
bool fault_monitor_t::holdoff_update(units::time::microsecond_t dt) {
  if (holdoff.value() > 0.0f) {
    holdoff = units::time::millisecond_t(holdoff.value() - dt.value() / 1000.0f);
    return false;
  }
  if (fault != FaultType_wrapper_t::NoFault) {
    // Removes the negative remainder left when the last step overshot zero.
    holdoff = units::time::millisecond_t(0.0f);
    if (is_self_clearing(fault)) {
      fault = FaultType_wrapper_t::NoFault;
      notify_fault_state_change();
    }
    return false;
  }
  return true;
}

}  // namespace vela
