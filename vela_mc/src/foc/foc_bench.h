// Scopes and bounds shared by the controller's bench routines (identification, sensor
// alignment, the on-demand injection estimate).
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "app_utils/enumatic.h"
#include "app_utils/units.h"
#include "vela_mc/console_printf.h"
#include "vela_mc/foc_controller.h"
#include "vela_mc/foc_supervisor.h"
#include "vela_mc/vela_mc_conf.h"

namespace vela::foc {

// Most samples, cycles or steps one request may ask for: each costs at least a millisecond of
// blocked console, so this bounds a routine to well under an hour.
inline constexpr std::uint64_t kMaxBenchCount = 1'000'000;
// Longest settling pause a host may ask for between two alignment steps.
inline constexpr std::uint64_t kMaxSettleMs = 10'000;

// Hands the motor back on every exit: no forced phase, no current, PWM stopped.
class forced_phase_scope_t {
 public:
  explicit forced_phase_scope_t(foc_controller_t& c) : controller(c) {}
  ~forced_phase_scope_t() {
    controller.current_cmd_d = units::current::ampere_t(0.0f);
    controller.current_cmd_q = units::current::ampere_t(0.0f);
    controller.calibration_active = false;
    controller.stop_pwm();
  }
  forced_phase_scope_t(const forced_phase_scope_t&) = delete;
  forced_phase_scope_t& operator=(const forced_phase_scope_t&) = delete;

 private:
  foc_controller_t& controller;
};

// Runs the controller on a modified copy of its configuration and, on every exit, applies the
// saved values again and points the controller back at the record it had.
class configuration_copy_t {
 public:
  explicit configuration_copy_t(foc_controller_t& c)
      : controller(c), saved_pointer(c.conf), saved(*c.conf), copy(*c.conf) {}
  ~configuration_copy_t() {
    if (applied) controller.apply_configuration(restored);
    controller.conf = saved_pointer;
  }
  configuration_copy_t(const configuration_copy_t&) = delete;
  configuration_copy_t& operator=(const configuration_copy_t&) = delete;

  // Applies the copy to the controller, then points it there.
  void apply() {
    controller.apply_configuration(copy);
    controller.conf = &copy;
    applied = true;
  }
  // Points the controller at the copy without applying it.
  void point() { controller.conf = &copy; }

  foc_controller_t& controller;
  const vela_mc_conf_t* const saved_pointer;
  const vela_mc_conf_t saved;
  vela_mc_conf_t copy;
  // What is applied on leaving: the saved values unless a routine keeps some change.
  vela_mc_conf_t restored = saved;
  bool applied = false;
};

// A host current for a routine: finite and within the configured phase-current range.
inline bool is_bench_current(units::current::ampere_t i, const vela_mc_conf_t& c) {
  const float a = i.value();
  return std::isfinite(a) && std::fabs(a) <= c.phase_current_max.value();
}

// Prints the fault and returns true when the application reports one.
inline bool fault_found(const foc_supervisor_t& supervisor) {
  const FaultType_wrapper_t::EnumType fault = supervisor.get_fault();
  if (fault == FaultType_wrapper_t::NoFault) return false;
  const std::string name(Enumatic<FaultType_wrapper_t::EnumType>::to_string(fault));
  vela::comm::printf("fault found: %s", name.c_str());
  return true;
}

}  // namespace vela::foc
