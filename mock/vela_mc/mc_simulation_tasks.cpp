// Work handed to the motor-controller simulation's thread: configuration, state refresh and the
// command shortcuts.
#include <exception>
#include <memory>
#include <utility>

#include "app_utils/exception.h"
#include "app_utils/finite_argument.h"
#include "app_utils/reflexio.h"
#include "mock/vela_mc/mc_simulation.h"
#include "mock/vela_mc/watchdog.h"
#include "vela_mc/runnable_configuration.h"
#include "vela_mc/vela_mc.h"

namespace vela {

// One-shot tasks only: a task of the replayed script would run again after a reset, when the
// caller and what it refers to are gone. Each waits for a started firmware (a reboot).
void MCSimulation::run_soon(std::function<void()> work) { inject_firmware_task(std::move(work)); }

void MCSimulation::set_configuration(const vela_mc_conf_t& configuration, bool store) {
  // The firmware would apply none of it, and a kept one would be booted by later starts.
  require_runnable(configuration);
  std::exception_ptr error;
  if (vela_mc.load() != nullptr) {
    try {
      run_task_and_wait([this, configuration, store] {
        vela_mc_t& mc = *get_vela_mc();
        mc.set_configuration(reflexio::reflexio_view<const vela_mc_conf_t>{{}, &configuration});
        if (store && !mc.store_configuration(nullptr)) THROW_APP_EXCEPTION("failed storing conf");
      });
    } catch (...) {
      error = std::current_exception();
    }
  }
  if (store) {
    const std::lock_guard lock(configuration_mutex);
    if (stored_configuration) {
      *stored_configuration = configuration;  // in place: get_mc_configuration's pointer stays valid
    } else {
      stored_configuration = std::make_unique<vela_mc_conf_t>(configuration);
    }
  }
  if (error) std::rethrow_exception(error);
}

feed_state_t MCSimulation::refresh_latest_state() {
  get_vela_mc();  // a simulation that was never started is not started here
  run_task_and_wait([this] {
    get_vela_mc()->refresh_mc_state();
    keep_latest_state();
  });
  return get_latest_state();
}

void MCSimulation::force_fault(FaultType fault) {
  run_soon([this, fault] {
    if (fault == FaultType_wrapper_t::Watchdog) watchdog::mock::trigger_watchdog();
    get_vela_mc()->fault_stop(fault);
  });
}

// The commands pass the packet checks by: a value that is not finite is refused here, as the
// packets refuse it, before it reaches the control loops.

void MCSimulation::set_current(units::current::ampere_t current, units::current::ampere_t second) {
  app_utils::require_finite("current", current);
  app_utils::require_finite("second current", second);
  run_soon([this, current, second] { get_vela_mc()->set_current(current, second); });
}

void MCSimulation::set_dutycycle(units::dutycycle_dim::dutycycle_t duty) {
  app_utils::require_finite("dutycycle", duty);
  run_soon([this, duty] { get_vela_mc()->set_dutycycle(duty); });
}

void MCSimulation::set_speed(units::angular_velocity::rpm_t speed) {
  app_utils::require_finite("speed", speed);
  run_soon([this, speed] { get_vela_mc()->set_speed_target(speed); });
}

void MCSimulation::set_position(units::angle::degree_t angle) {
  app_utils::require_finite("position", angle);
  run_soon([this, angle] { get_vela_mc()->set_position_target(angle); });
}

void MCSimulation::release_motor() {
  run_soon([this] { get_vela_mc()->release_motor(); });
}

}  // namespace vela
