// The application's fault path around the fault monitor: the per-interrupt checks, the
// periodic checks thread, the heartbeat and the bridge stop on fault.
#include <algorithm>
#include <cmath>

#include "mock/ChibiOS/ch.h"
#include "vela_mc/fault_checks.h"
#include "vela_mc/ledpwm.h"
#include "vela_mc/power_stage.h"
#include "vela_mc/board_gpio.h"
#include "vela_mc/registered_handlers.h"
#include "vela_mc/sys_lock_scope.h"
#include "vela_mc/vela_mc.h"
#include "app_threads.h"

namespace vela {

using ampere_t = vela_mc_t::ampere_t;
using volt_t = vela_mc_t::volt_t;
using microsecond_t = vela_mc_t::microsecond_t;
using hertz_t = vela_mc_t::hertz_t;
using celsius_t = vela_mc_t::celsius_t;

using fault = FaultType_wrapper_t;

namespace {

// One step of the temperatures' filter. Between readings from the two ends of the float range
// the step leaves it, and the filter would read NaN from then on: it starts again from the
// reading instead.
celsius_t filtered_temperature(celsius_t filtered, celsius_t reading) {
  const celsius_t next = filtered + vela_mc_t::kTemperatureFilter * (reading - filtered);
  return std::isfinite(next.value()) ? next : reading;
}

}  // namespace

// ---- Fault path ---------------------------------------------------------------------------------

void vela_mc_t::fill_fault_context(fault_context_t& entry) {
  entry.time = get_uptime();
  entry.current = components.foc.get_tot_current();
  entry.current_filtered = components.foc.get_tot_current_filtered();
  entry.bus_voltage = get_bus_voltage();
  entry.dutycycle = get_output_dutycycle();
  entry.e_speed = get_e_speed();
  entry.cycles_running = cycles_running;
  entry.board_temp = state.board_temp;
  entry.motor_temp = state.motor_temp;
  if (entry.fault == fault::PowerStage && power_stage::is_drv_initialized()) {
    power_stage::fill_fault_details_async(entry.drv8353_fault1, entry.drv8353_fault2);
  }
}

void vela_mc_t::wake_state_feed() {
  // A report raised during start-up, before the thread runs, is sent by its first pass.
  HybridThread& feed = app_threads::feed();
  if (feed.thread == nullptr) return;
  const utils::sys_lock_scope_t critical;
  chEvtSignalI(feed.thread, 0);
}

void vela_mc_t::fault_stop_isr(FaultType code) {
  if (set_fault_state(code)) stop_pwm_isr();
}

void vela_mc_t::fault_stop(FaultType code) {
  const utils::sys_lock_scope_t critical;
  fault_stop_isr(code);
}

// ---- Measurements -------------------------------------------------------------------------------

volt_t vela_mc_t::get_bus_voltage() const {
  const auto& adc2 = std::get<1>(components.adc.groups);
  return bus_voltage_from_count(adc2.buffer[hw::adc::kBusVoltageReading]);
}

celsius_t vela_mc_t::get_board_temperature() const {
  const auto& adc1 = std::get<0>(components.adc.groups);
  return board_temperature_from_count(adc1.buffer[hw::adc::kTemperatureReading]);
}

// ---- Per interrupt ------------------------------------------------------------------------------

void vela_mc_t::on_adc_interrupt(microsecond_t dt) {
  foc_controller_t& foc = components.foc;
  ledpwm::update_pwm();

  const std::uint16_t bus_count = std::get<1>(components.adc.groups).buffer[hw::adc::kBusVoltageReading];
  const volt_t v = bus_voltage_from_count(bus_count);
  state.input_voltage = state.input_voltage + kInputVoltageFilter * (v - state.input_voltage);

  const FaultType supply = supply_check(supply_fault_count, judged_bus_voltage(bus_count, conf.supply_voltage_max),
                                        conf.supply_voltage_min, conf.supply_voltage_max);
  if (supply != fault::NoFault) fault_stop_isr(supply);

  cycles_running = is_running() ? cycles_running + 1 : 0;

  avg_motor_current.add(foc.get_tot_current_filtered().value());
  avg_input_current.add(foc.get_tot_current_in_filtered().value());
  avg_id.add(foc.get_id().value());
  avg_iq.add(foc.get_iq().value());

  const ampere_t motor_current =
      conf.filter_max_current ? foc.get_abs_motor_current_filtered() : foc.get_abs_motor_current();
  // A phase sample at full scale tells only that the current is at least what it reads. While
  // the bridge drives, one that cannot show a current above the threshold trips at once,
  // whatever the filter says: a threshold beyond the converter's reach would pass any current.
  if (std::fabs(motor_current.value()) > conf.phase_current_fault.value() ||
      (is_running() && foc.full_scale_hides_current_above(conf.phase_current_fault))) {
    fault_stop_isr(fault::OverCurrent);
  }

  const bool gate_fault = hw::has_gates_driver_fault();
  if (gate_fault && !foc.is_charging_gates()) {
    fault_stop_isr(fault::PowerStage);
  } else if (!gate_fault && this->fault == fault::PowerStage) {
    clear_fault_state();
  }

  if (components.encoder.has_encoder_fault() &&
      conf.position_sensor != sensor_port_mode_wrapper_t::Sensorless) {
    fault_stop_isr(fault::Encoder);
  } else if (this->fault == fault::Encoder) {
    clear_fault_state();
  }

  totals.accumulate(foc.get_tot_current_filtered(), foc.get_tot_current_in_filtered(), dt, v);

  StateSampler& sampler = components.sampler;
  if (sampler.update_sampling_status(is_running(), fault_changed, input_event)) {
    sampler.store_sample(hertz_t(1e6f / dt.value()), foc, get_tot_current(), get_phase());
  }

  input_event = false;
  fault_changed = false;
}

// ---- Checks thread ------------------------------------------------------------------------------

void vela_mc_t::run_checks(microsecond_t period) {
  if (model_failure.has_value()) disconnect_failed_motor_model();
  check_heartbeat();
  // The registry is shared by every simulated device: only this device's links are ticked.
  if (USBAdapter* usb = comm::registered_handlers.usb.load(); usb == &components.usb) usb->rx_timeout_tick();
  if (UARTAdapter* uart = comm::registered_handlers.uart.load(); uart == &components.uart) {
    uart->rx_timeout_tick();
  }
  periodic_checks_update(period);
}

void vela_mc_t::periodic_checks_update(microsecond_t dt) {
  // Without a controller the converter takes no samples: its count 0 would read as a board
  // hotter than the sensor tells and raise BoardOverheat over the fault that stopped the start.
  if (controller_ready()) {
    state.mcu_temp = filtered_temperature(state.mcu_temp, components.adc.read_MCU_temperature());
    state.board_temp = filtered_temperature(state.board_temp, get_board_temperature());
    state.motor_temp = state.board_temp;

    const FaultType overheat = update_current_limits(limits);
    if (overheat != fault::NoFault) fault_stop(overheat);
  }

  if (holdoff_update(dt) && offset_detection_pending) {
    offset_detection_pending = !run_encoder_offset_detection();
  }

  current_unbalance = components.foc.get_abs_motor_current_unbalance();
  if (mismatch_filter_update(mismatch_filter, current_unbalance, conf.phase_current_max)) {
    fault_stop(fault::MismatchedCurrents);
  }
}

void vela_mc_t::check_heartbeat() {
  if (heartbeat.is_valid() || !is_running()) return;
  set_fault_state(fault::Heartbeat);
  const ampere_t brake = conf.heartbeat_brake_current;
  if (brake.value() < 0.0f) {
    release_motor();
  } else if (brake == ampere_t(0.0f)) {
    set_current(ampere_t(0.0f), ampere_t(0.0f));
  } else {
    set_brake_current(brake);
  }
}

bool vela_mc_t::run_encoder_offset_detection() {
  const float offset = conf.encoder_e_offset.value();
  if (!(offset < 0.0f)) return false;
  // Huge magnitudes would not convert to an integer; the controller refuses such counts anyway.
  constexpr float kCountCeiling = 1e9f;
  const float magnitude = std::min(-offset, kCountCeiling);
  return components.foc.set_track_hfi(static_cast<std::uint64_t>(magnitude), true);
}

}  // namespace vela
