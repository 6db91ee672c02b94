// The application between the command handler and the controller: motion commands in the
// output shaft's terms, input gating, readings, current limits, averages, totals and the
// state feed.
#include <cmath>
#include <utility>

#include "mock/ChibiOS/ch.h"
#include "vela_mc/current_limit_rules.h"
#include "vela_mc/output_kinematics.h"
#include "vela_mc/state_feed_period.h"
#include "vela_mc/sys_lock_scope.h"
#include "vela_mc/vela_mc.h"
#include "app_threads.h"

namespace vela {

using ampere_t = vela_mc_t::ampere_t;
using volt_t = vela_mc_t::volt_t;
using degree_t = vela_mc_t::degree_t;
using rpm_t = vela_mc_t::rpm_t;
using dutycycle_t = vela_mc_t::dutycycle_t;
using microsecond_t = vela_mc_t::microsecond_t;
using second_t = vela_mc_t::second_t;
using hertz_t = vela_mc_t::hertz_t;

using fault = FaultType_wrapper_t;

// ---- Commands -----------------------------------------------------------------------------------

float vela_mc_t::e_to_m_sign() const { return vela::e_to_m_sign(conf); }

// Works on the record passed in, not on conf, so a record that is not applied yet can be evaluated
// too.
float vela_mc_t::encoder_e_ratio(const vela_mc_conf_t& configuration) const {
  return vela::encoder_e_ratio(configuration);
}

// The command is dropped without a report while there is no controller, like the other motion
// commands here that check controller_ready(). The sign turns the output's direction into the
// controller's, and get_dutycycle_target() applies the same sign on the way back.
void vela_mc_t::set_dutycycle(dutycycle_t duty) {
  if (!controller_ready()) return;
  components.foc.set_dutycycle(e_to_m_sign() * duty);
}

void vela_mc_t::brake_now() { set_dutycycle(dutycycle_t(0.0f)); }

// Only the first current takes the direction sign; the second is handed on as given.
void vela_mc_t::set_current(ampere_t current, ampere_t second) {
  if (!controller_ready()) return;
  components.foc.set_current(e_to_m_sign() * current, second);
}

// The fraction's sign picks the limit. The lower limit is used by magnitude so that the result
// keeps the fraction's sign: with rel_min at -40 A, -0.5 asks for -20 A, where the signed limit
// would give +20 A.
void vela_mc_t::set_current_rel(float relative) {
  if (relative > 0.0f) {
    set_current(relative * limits.rel_max, ampere_t(0.0f));
  } else {
    set_current(relative * ampere_t(std::fabs(limits.rel_min.value())), ampere_t(0.0f));
  }
}

void vela_mc_t::set_speed_target(rpm_t speed) {
  if (!controller_ready()) return;
  components.foc.set_speed_target(speed);
}

// Electrical speed is divided by the pole pairs and then by the gear ratio: 21000 rpm with 7 pole
// pairs and a ratio of 10 becomes a target of 300 rpm. No direction sign is applied here or in
// set_speed_target().
void vela_mc_t::set_e_speed_target(rpm_t e_speed) {
  set_speed_target(e_speed / static_cast<float>(conf.pole_pairs) / conf.gear_ratio);
}

void vela_mc_t::set_position_target(degree_t angle) {
  if (!controller_ready()) return;
  components.foc.set_position_target(position_target(conf, angle));
}

void vela_mc_t::set_brake_current(ampere_t current) {
  if (!controller_ready()) return;
  components.foc.set_brake_current(current);
}

void vela_mc_t::set_brake_current_rel(float relative) { set_brake_current(relative * limits.rel_max); }

void vela_mc_t::set_lockbrake(ampere_t current) {
  if (!controller_ready()) return;
  components.foc.set_lockbrake(current);
}

// Scaled by the magnitude of the lower limit, whereas set_brake_current_rel() scales by the upper
// one, so equal fractions can give different currents when the limits are not symmetric.
void vela_mc_t::set_lockbrake_rel(float relative) {
  set_lockbrake(relative * ampere_t(std::fabs(limits.rel_min.value())));
}

void vela_mc_t::release_motor() {
  if (!controller_ready()) return;
  components.foc.stop_pwm();
}

// The variant for callers that are in the interrupt or already hold the system lock, as
// fault_stop_isr() is; thread code goes through release_motor().
void vela_mc_t::stop_pwm_isr() {
  if (!controller_ready()) return;
  components.foc.stop_pwm_isr();
}

bool vela_mc_t::is_running() const { return controller_ready() && components.foc.is_running(); }

// Only waits: the caller must have released the motor or be expecting it to stop. It sleeps
// between polls, so it belongs in a thread and must not be called from an interrupt or under the
// system lock.
bool vela_mc_t::wait_for_motor_release(second_t timeout) {
  const systime_t start = chVTGetSystemTime();
  while (is_running()) {
    chThdSleepMilliseconds(1);
    // Ticks become microseconds: 50 ticks give 5000, which the next line compares as 0.005 s.
    const float elapsed_us = static_cast<float>(chVTTimeElapsedSinceX(start)) * 1e6f / 10000.0f;
    // Negated so that a NaN timeout ends the wait with false instead of looping for as long as the
    // motor runs.
    if (!(elapsed_us / 1e6f < timeout.value())) return false;
  }
  return true;
}

// ---- Input gating -------------------------------------------------------------------------------

bool vela_mc_t::is_input_allowed() {
  // Noted even when the input is then refused: the next ADC interrupt passes it to the sampler and
  // clears it.
  input_event = true;
  if (holdoff.value() > 0.0f) return false;
  // The override lifts the input locks only; a fault's hold-off above still refuses the input.
  if (input_locked > 0 && !lock_override) return false;
  return init_done;
}

// Locks nest by count. The count must change before follow_input_locks(), which reads it to decide
// whether the state feed has to run.
vela_mc_t::InputLock::InputLock(vela_mc_t& mc) : mc(mc) {
  mc.heartbeat.widen();
  ++mc.input_locked;
  mc.follow_input_locks();
}

vela_mc_t::InputLock::~InputLock() {
  if (mc.input_locked > 0) --mc.input_locked;
  mc.heartbeat.restore();
  mc.follow_input_locks();
}

// ---- Readings -----------------------------------------------------------------------------------

degree_t vela_mc_t::get_phase() const { return components.foc.get_phase(); }
degree_t vela_mc_t::get_phase_from_encoder() const { return components.foc.get_phase_encoder(); }
rpm_t vela_mc_t::get_e_speed() const { return directional_e_speed(conf, components.foc.get_e_speed()); }
rpm_t vela_mc_t::get_output_speed() const { return output_speed(conf, components.foc.get_e_speed()); }

rpm_t vela_mc_t::get_output_speed_from_encoder() const {
  return output_speed_from_sensor(conf, components.encoder.get_speed());
}

// Without the zero applied, this is the reading that set_output_position_zero() stores as the new
// zero. A connected motor model replaces the encoder as the source of the angle.
degree_t vela_mc_t::get_output_position(bool apply_zero) const {
  const degree_t sensor = model_connected ? components.motor_model.get_absolute_angle()
                                          : components.encoder.get_absolute_angle();
  return output_position(conf, sensor, apply_zero);
}

dutycycle_t vela_mc_t::get_dutycycle_target() const { return e_to_m_sign() * components.foc.duty_target; }
dutycycle_t vela_mc_t::get_output_dutycycle() const {
  return e_to_m_sign() * components.foc.get_output_dutycycle();
}

hertz_t vela_mc_t::get_sampling_frequency_now() const {
  if (!controller_ready()) return hertz_t(0.0f);
  return components.foc.get_sampling_frequency_now();
}

ampere_t vela_mc_t::get_tot_current() const { return components.foc.get_tot_current(); }
ampere_t vela_mc_t::get_tot_current_filtered() const { return components.foc.get_tot_current_filtered(); }
ampere_t vela_mc_t::get_tot_current_in() const { return components.foc.get_tot_current_in(); }
ampere_t vela_mc_t::get_tot_current_in_filtered() const {
  return components.foc.get_tot_current_in_filtered();
}
ampere_t vela_mc_t::get_abs_motor_current_unbalance() const {
  return components.foc.get_abs_motor_current_unbalance();
}
ampere_t vela_mc_t::get_tot_current_directional() const {
  const ampere_t i = components.foc.get_tot_current_directional();
  return conf.invert_direction ? -i : i;
}
// Follows the output's direction, so the sign flips with invert_direction, unlike
// get_tot_current_filtered(), which passes the controller's value through.
ampere_t vela_mc_t::get_tot_current_directional_filtered() const {
  const ampere_t i = components.foc.get_tot_current_directional_filtered();
  return conf.invert_direction ? -i : i;
}
microsecond_t vela_mc_t::get_last_adc_meas_duration() const { return components.foc.get_last_adc_meas_duration(); }
microsecond_t vela_mc_t::get_last_tim_update_duration() const {
  return components.foc.get_last_tim_update_duration();
}
microsecond_t vela_mc_t::get_last_adc_isr_duration() const { return components.foc.get_last_adc_isr_duration(); }

second_t vela_mc_t::get_uptime() const {
  systimestamp_t now = 0;
  {
    // The I-class call needs the system lock; the scope ends before the float division to keep the
    // locked section short.
    const utils::sys_lock_scope_t critical;
    now = chVTGetTimeStampI();
  }
  // A float's resolution shrinks as uptime grows: beyond 131072 s, about 36 hours, neighbouring
  // values are 1/64 s apart, so short intervals should not be measured with it.
  return second_t(static_cast<float>(now) / static_cast<float>(CH_CFG_ST_FREQUENCY));
}

ampere_t vela_mc_t::read_reset_avg_motor_current() { return ampere_t(avg_motor_current.read_reset()); }
ampere_t vela_mc_t::read_reset_avg_input_current() { return ampere_t(avg_input_current.read_reset()); }
ampere_t vela_mc_t::read_reset_avg_id() { return ampere_t(avg_id.read_reset()); }
// The iq average changes sign with invert_direction; read_reset_avg_id() leaves its average as it
// is.
ampere_t vela_mc_t::read_reset_avg_iq() {
  const float iq = avg_iq.read_reset();
  return ampere_t(conf.invert_direction ? -iq : iq);
}

units::charge::ampere_hour_t vela_mc_t::get_charge_drawn(bool reset) {
  return units::charge::ampere_hour_t(totals.charge_drawn.read(reset));
}
units::charge::ampere_hour_t vela_mc_t::get_charge_regened(bool reset) {
  return units::charge::ampere_hour_t(totals.charge_regened.read(reset));
}
units::energy::watt_hour_t vela_mc_t::get_energy_drawn(bool reset) {
  return units::energy::watt_hour_t(totals.energy_drawn.read(reset));
}
units::energy::watt_hour_t vela_mc_t::get_energy_regened(bool reset) {
  return units::energy::watt_hour_t(totals.energy_regened.read(reset));
}

// Writes the limits into the caller's object and only returns the fault; raising it is left to the
// caller, as periodic_checks_update() does. It judges by conf, so set_configuration() calls
// compute_current_limits() itself with the new record.
FaultType vela_mc_t::update_current_limits(current_limits_t& next) const {
  const current_limit_inputs_t in{state.board_temp, state.motor_temp, get_e_speed(), get_bus_voltage()};
  return compute_current_limits(conf, in, next);
}

// ---- State feed ---------------------------------------------------------------------------------

namespace {

// Wakes a thread that runs; a wake-up before its start is skipped (its first pass comes).
void wake(LoopingThread& thread) {
  if (thread.thread == nullptr) return;
  const utils::sys_lock_scope_t critical;
  chEvtSignalI(thread.thread, 0);
}

}  // namespace

void vela_mc_t::set_state_feed_freq(hertz_t frequency) {
  const std::optional<sysinterval_t> period = state_feed_period_ticks(frequency);
  // A frequency without a valid period leaves the current feed untouched.
  if (!period.has_value()) return;
  // feed_period keeps the configured period, while the thread's period_ticks may differ from it
  // during an input lock.
  feed_period = *period;
  HybridThread& feed = app_threads::feed();
  feed.period_ticks = *period;
  locked_feed_starting = false;
  if (*period != TIME_INFINITE) {
    wake(feed);
  } else {
    // With the configured feed off, a lock still held must get its own feed back: period_ticks was
    // just set to infinite, so this call starts the locked period again.
    follow_input_locks();
  }
}

sysinterval_t vela_mc_t::state_feed_period() const { return feed_period; }

// A configured feed takes precedence and is never altered here. Otherwise the first lock starts a
// feed at kLockedFeedPeriod and the last release ends it; a nested lock finds the period already
// finite and changes nothing.
void vela_mc_t::follow_input_locks() {
  if (feed_period != TIME_INFINITE) return;
  HybridThread& feed = app_threads::feed();
  if (input_locked == 0) {
    // A wait under way ends in a pass that sends nothing.
    feed.period_ticks = TIME_INFINITE;
    locked_feed_starting = false;
  } else if (feed.period_ticks == TIME_INFINITE) {
    feed.period_ticks = kLockedFeedPeriod;
    locked_feed_starting = true;
    wake(feed);
  }
}

void vela_mc_t::upload_state_once() { wake(app_threads::feed()); }

void vela_mc_t::run_feed(bool periodic) {
  // The wake-up that starts a lock's feed: its first state goes one period later.
  const bool lock_feed_starts = std::exchange(locked_feed_starting, false);
  // A pending fault report takes the whole pass, and the periodic state waits for a later one.
  if (fault_state_pending) {
    // Cleared before the report reads the fault: a change while the send waits for its link
    // sets it again, and the next pass reports that change too.
    fault_state_pending = false;
    components.handler.send_fault_state();
    return;
  }
  if (!periodic || lock_feed_starts) return;
  refresh_mc_state();
  components.handler.upload_state();
}

// Updates the shared state in place and returns it. Input voltage and temperatures are not read
// here: the ADC interrupt and the periodic checks keep them filtered.
feed_state_t& vela_mc_t::refresh_mc_state() {
  // Takes the average from the same accumulator as any other caller of
  // read_reset_avg_input_current(). It must come before input_power, which multiplies by it: 48 V
  // and 2.5 A give 120 W, and a negative current gives a negative power.
  state.input_current = read_reset_avg_input_current();
  state.motor_current = get_tot_current_filtered();
  state.dutycycle = get_output_dutycycle();
  state.speed = get_output_speed();
  state.input_power = units::power::watt_t(state.input_voltage.value() * state.input_current.value());
  state.fault = get_fault();
  state.position = get_output_position(true);
  state.encoder_speed = get_output_speed_from_encoder();
  state.control_mode = components.foc.get_control_mode();
  // The totals are read directly, not through read(reset), so the feed never restarts them.
  state.energy_drawn = units::energy::watt_hour_t(totals.energy_drawn.total);
  state.energy_regened = units::energy::watt_hour_t(totals.energy_regened.total);
  state.charge_drawn = units::charge::ampere_hour_t(totals.charge_drawn.total);
  state.charge_regened = units::charge::ampere_hour_t(totals.charge_regened.total);
  // Milliseconds since the system started counting. The widening comes before the multiplication,
  // as a 32-bit product would wrap from 4294968 ticks on.
  state.timestamp = static_cast<std::uint32_t>(
      static_cast<std::uint64_t>(chVTGetSystemTime()) * 1000 / CH_CFG_ST_FREQUENCY);
  state.uptime = get_uptime();
  const foc_controller_t& foc = components.foc;
  // In modes other than speed and position the three terms keep their last values.
  if (state.control_mode == ControlMode_wrapper_t::Speed) {
    state.pid_p_term = foc.speed_p;
    state.pid_i_term = foc.speed_i;
    state.pid_d_term = foc.speed_d;
  } else if (state.control_mode == ControlMode_wrapper_t::Position) {
    state.pid_p_term = foc.pos_p;
    state.pid_i_term = foc.pos_i;
    state.pid_d_term = foc.pos_d;
  }
  return state;
}

}  // namespace vela
