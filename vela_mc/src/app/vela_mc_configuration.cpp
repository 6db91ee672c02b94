// The application's configuration: applying a new record while the device runs (restarting only
// what changed), storing and reading it through the configuration store, and the position zero.
#include <cmath>
#include <cstring>

#include "app_utils/reflexio.h"
#include "app_utils/saturating_cast.h"
#include "vela_mc/conf_store.h"
#include "vela_mc/current_limit_rules.h"
#include "vela_mc/output_kinematics.h"
#include "vela_mc/runnable_configuration.h"
#include "vela_mc/vela_mc.h"

namespace vela {

using fault = FaultType_wrapper_t;

void vela_mc_t::set_configuration(const reflexio::reflexio_view<const vela_mc_conf_t>& view) {
  // A copy: the view may point at conf itself.
  const vela_mc_conf_t next = *view.object;
  // Its NaN would stay in the control loops and in the stored record.
  if (!is_runnable(next)) return;

  bool sensor_restarted = false;
  if (next.position_sensor != conf.position_sensor ||
      !reflexio::equal_values(next.icmu_config, conf.icmu_config)) {
    components.encoder.deinit();
    components.encoder.init(next.position_sensor, next.icmu_config);
    sensor_restarted = true;
  }
  if (next.can_bus_id != conf.can_bus_id) components.can.set_node_id(next.can_bus_id);
  if (next.can_baudrate != conf.can_baudrate) {
    components.can.deinit_hw();
    components.can.set_baudrate(next.can_baudrate);
    components.can.init_hw(true);
  }
  if (next.uart_baudrate != conf.uart_baudrate) {
    components.uart.stop();
    // A rate of 0 leaves the UART off, as it does at start-up.
    if (next.uart_baudrate != 0) components.uart.init(next.uart_baudrate);
  }
  if (!(next.heartbeat_timeout == conf.heartbeat_timeout) ||
      !(next.heartbeat_brake_current == conf.heartbeat_brake_current)) {
    heartbeat.configure(app_utils::saturating_cast<std::int64_t>(next.heartbeat_timeout.value()));
  }
  // A fault's hold-off under way lasts no longer than the new record allows: one set from a
  // time beyond the float range never counts down, as a millisecond less changes nothing.
  if (!(next.fault_stop_time == conf.fault_stop_time) && holdoff > next.fault_stop_time) {
    holdoff = next.fault_stop_time;
  }
  apply_configured_limits(next);
  if (!(next.state_feed_freq == conf.state_feed_freq)) set_state_feed_freq(next.state_feed_freq);
  // Derated for the new record at once (an overheat is raised by the next check).
  const current_limit_inputs_t in{state.board_temp, state.motor_temp,
                                  directional_e_speed(next, components.foc.get_e_speed()),
                                  get_bus_voltage()};
  static_cast<void>(compute_current_limits(next, in, limits));
  if (controller_ready()) components.foc.apply_configuration(next);
  std::memcpy(static_cast<void*>(&conf), &next, sizeof conf);
  if (sensor_restarted) run_encoder_offset_detection();
  conf_dirty = true;
}

bool vela_mc_t::store_configuration(const vela_mc_conf_t* record) {
  if (is_running()) release_motor();
  bool stored = false;
  {
    const InputLock lock(*this);
    stored = conf_store::store_configuration(record != nullptr ? *record : conf);
    if (!stored) {
      set_fault_state(fault::EEPROMWrite);
    } else if (record == nullptr) {
      conf_dirty = false;
    }
  }
  return stored;
}

bool vela_mc_t::read_configuration(vela_mc_conf_t& record) {
  if (conf_store::read_configuration(record)) {
    // Written past the checks: the node would answer to every packet on its bus. It starts on
    // the record's default id instead, which the host's bus scan moves off the gateway's id.
    if (record.can_bus_id == broadcast_node_id) vela_mc_conf_t::__can_bus_id_descr.set_to_default(&record);
    if (is_runnable(record)) return true;
    // Stored before such records were refused, or written past the checks: its NaN would go
    // into the control loops at start-up, so it counts as a record that cannot be read.
    record = vela_mc_conf_t{};
  }
  set_fault_state(fault::EEPROMRead);
  return false;
}

bool vela_mc_t::set_output_position_zero(bool store) {
  conf.position_zero = get_output_position(false);
  return store ? store_configuration(nullptr) : true;
}

bool vela_mc_t::set_output_position_zero(degree_t angle, bool store) {
  if (!std::isfinite(angle.value())) return false;
  conf.position_zero = conf.invert_direction ? -angle : angle;
  return store ? store_configuration(nullptr) : true;
}

}  // namespace vela
