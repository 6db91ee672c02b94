// The field-oriented controller's life cycle, configuration, PWM start and stop with gate
// charging, its threads, and the commands and queries the application calls.
#include "vela_mc/foc_controller.h"

#include <cmath>

#include "app_utils/exception.h"
#include "app_utils/saturating_cast.h"
#include "mock/vela_mc/watchdog.h"
#include "vela_mc/adc_adapter.h"
#include "vela_mc/angle_math.h"
#include "vela_mc/foc_application.h"
#include "vela_mc/hw_adc.h"
#include "mock/vela_mc/tim_registers.h"
#include "vela_mc/hw_timer.h"
#include "vela_mc/sys_lock_scope.h"
#include "vela_mc/utils_math.h"
#include "vela_mc/vela_mc_conf.h"
#include "foc_internal.h"

namespace vela {

// Interrupt entries and configuration code find their objects through this thread-local pointer,
// so it must be set on a thread before init() runs there.
constinit thread_local foc_application_t* foc_application = nullptr;

// One set of thread objects exists per host thread, and init() binds the set to the controller it
// is called on. Two controllers on one host thread would share it.
thread_local foc_thread_t foc_thread;
thread_local pid_thread_t pid_thread;
thread_local hfi_thread_t hfi_thread;

namespace {

using namespace foc_units;
using mode = ControlMode_wrapper_t;

// Used when the configured loop frequency gives no timer top at all (the record's default).
constexpr float kFallbackFocLoopFreqHz = 30000.0f;
constexpr std::int64_t kInitPollUs = 100;
constexpr std::int64_t kStopPollMs = 1;

// The hardware layer takes plain function pointers without a context argument, so these entries
// look the controller up through the thread's application.
void sample_interrupt_entry() { foc::application().foc_instance().tim_sample_interrupt_handler(); }
void adc_interrupt_entry() { foc::application().foc_instance().adc_interrupt_handler(); }

// Stops a periodic thread; waits for its end unless the caller is that thread.
void stop_thread(LoopingThread& thread) {
  // The flag must be cleared before waiting, as it is what lets the loop end.
  thread.running = false;
  // A thread that stops itself must not wait, for its own end could never come while it sleeps
  // here.
  if (chThdGetSelfX() == thread.thread) return;
  while (thread.thread != nullptr) chThdSleepMilliseconds(kStopPollMs);
}

}  // namespace

namespace foc {

foc_application_t& application() {
  if (foc_application == nullptr) {
    THROW_APP_EXCEPTION("the controller has no application on this thread");
  }
  return *foc_application;
}

std::optional<std::uint32_t> pwm_top_for(units::frequency::hertz_t f) {
  // The top is the number of timer clocks per period: a clock of 168 MHz, for instance, and 30 kHz
  // would give 5600. The upper bound of 2^32 keeps the conversion below defined, and the negated
  // comparisons also reject NaN.
  const float top = hw::timer::kTimerClockHz / f.value();
  // Zero, negative or non-finite frequencies and a top of zero would stop simulated time.
  if (!(f.value() > 0.0f) || !(top >= 1.0f && top < 4294967296.0f)) return std::nullopt;
  return static_cast<std::uint32_t>(top);
}

}  // namespace foc

// ---- Threads ------------------------------------------------------------------------------------

foc_thread_t::foc_thread_t() : PeriodicThread("control::foc", std::chrono::milliseconds(1)) {}
void foc_thread_t::run_inside_loop() { controller->timer_thread_run_inside_loop(); }

pid_thread_t::pid_thread_t() : PeriodicThread("control::pid", std::chrono::milliseconds(1)) {}
void pid_thread_t::run_inside_loop() { controller->pid_thread_run_inside_loop(); }

hfi_thread_t::hfi_thread_t() : EventDrivenThread("control::hfi") {}
void hfi_thread_t::run_inside_loop() { controller->hfi_thread_run_inside_loop(); }

// ---- Life cycle ---------------------------------------------------------------------------------

void foc_controller_t::init(const vela_mc_conf_t* configuration) {
  {
    // The whole state is replaced under the lock, so no interrupt or thread sees a half-reset
    // controller.
    const utils::sys_lock_scope_t critical;
    static_cast<foc_state_t&>(*this) = foc_state_t{};
    pwm_started = false;
    // Must be zero before the interrupts start, because the wait at the end of init() looks for
    // the first nonzero value.
    last_adc_meas_duration = microsecond_t(0.0f);
    last_tim_update_duration = microsecond_t(0.0f);
    last_adc_isr_duration = microsecond_t(0.0f);
    gate_charge_count = 0;
    pid_stopwatch = chrono_timer::StopWatch();
    conf = configuration;
    // Sets the pid thread's period before that thread is started below.
    apply_pid_control_freq(*conf);
    // The configured inductance is the mean of the two axes and the difference is split evenly.
    // 0.10 mH with a difference of 0.02 mH gives 90 uH for d and 110 uH for q.
    const float l = conf->motor_phase_l.value();
    const float half_difference = conf->motor_phase_lq_ld_diff.value() / 2.0f;
    ld = microhenry_t(units::inductance::millihenry_t(l - half_difference));
    lq = microhenry_t(units::inductance::millihenry_t(l + half_difference));
    // The observer starts with a flux vector of the configured linkage along the initial phase,
    // not at zero. The init copies are kept because update_phase() reloads them during an
    // open-loop override.
    obs_x1 = obs_x1_init = conf->motor_flux_linkage * phase_cos;
    obs_x2 = obs_x2_init = conf->motor_flux_linkage * phase_sin;
  }
  foc_application_t& app = foc::application();
  sensor_e_offset = conf->encoder_e_offset;
  sensor_e_ratio = app.encoder_e_ratio(*conf);
  update_hfi_samples(conf->hfi_samples);

  // The handler is registered before the ADC and the timer are brought up, so the first conversion
  // already finds it.
  hw::adc::set_adc_interrupt_handlers(&adc_interrupt_entry, nullptr);
  hw::adc::init(app.adc_adapter().groups, false);

  const units::frequency::hertz_t frequency =
      foc::pwm_top_for(conf->foc_loop_freq).has_value()
          ? conf->foc_loop_freq
          : units::frequency::hertz_t(kFallbackFocLoopFreqHz);
  // The timer must be initialised before stop_pwm(), which reads its top to set the half duty
  // cycles. If the configured frequency gives no top, stop_pwm() leaves the fallback frequency in
  // place.
  hw::timer::init(frequency, true, false);
  stop_pwm();
  hw::timer::update_samp(1);
  hw::timer::enable_samp_interrupt(&sample_interrupt_entry);
  hw::timer::start();

  // The thread bodies dereference this pointer without a check, so it is set before any of the
  // three threads starts.
  foc_thread.controller = this;
  pid_thread.controller = this;
  hfi_thread.controller = this;
  foc_thread.start(NORMALPRIO);
  pid_thread.start(NORMALPRIO);
  hfi_thread.start(NORMALPRIO);

  watchdog::init();
  while (last_adc_meas_duration.value() == 0.0f) chThdSleepMicroseconds(kInitPollUs);
  // Loaded directly from the first measurement. The interrupt filters the supply with a weight of
  // 0.1, so from zero it would need dozens of steps to settle, and the voltage scaling would be
  // wrong until then.
  v_supply = get_floored_v_supply();
}

void foc_controller_t::deinit() {
  // The threads end before the timer and ADC are shut down, so none of their loops runs on
  // hardware that is already gone.
  stop_thread(foc_thread);
  stop_thread(pid_thread);
  // The argument says whether to wait. As in stop_thread(), it is false when the hfi thread itself
  // is the caller.
  hfi_thread.stop(chThdGetSelfX() != hfi_thread.thread);
  hw::timer::deinit();
  hw::adc::deinit();
  chrono_timer::deinit();
}

void foc_controller_t::apply_configuration(const vela_mc_conf_t& next) {
  // Changes are found by comparing the new record with the one conf still points at, so the caller
  // must switch conf afterwards. The offset in use may have been adjusted at run time, so it is
  // overwritten only when the configured value changes.
  if (!(next.encoder_e_offset == conf->encoder_e_offset)) sensor_e_offset = next.encoder_e_offset;
  // An open-loop start under way lasts no longer than the new record allows: one set from a time
  // beyond the float range is infinite, and one too large for a step less to change it never
  // counts down either.
  const microsecond_t longest(next.openloop_time.value() * 1e6f);
  if (!(next.openloop_time == conf->openloop_time) && openloop_time_left > longest) {
    openloop_time_left = longest;
  }
  sensor_e_ratio = foc::application().encoder_e_ratio(next);
  apply_pid_control_freq(next);
  if (next.foc_loop_freq.value() != conf->foc_loop_freq.value()) update_freq(next.foc_loop_freq);
  if (next.hfi_samples != hfi_samples_setting) {
    stop_pwm();
    update_hfi_samples(next.hfi_samples);
  }
}

void foc_controller_t::apply_pid_control_freq(const vela_mc_conf_t& configuration) {
  // A period from a frequency out of this range would spin the thread or never wake it; the
  // pid frequency is checked on its own, since the smaller of a NaN and a number is the number.
  const float pid = configuration.pid_control_freq.value();
  // A rejected frequency leaves the previous period in force.
  if (!(pid >= kMinPidControlFreqHz && pid <= kMaxPidControlFreqHz)) return;
  // The loop never runs faster than the current control it feeds. 1000 Hz with a 30 kHz loop gives
  // 1000 us, and with a 500 Hz loop it gives 2000 us. The lower limit is checked again because the
  // loop frequency may be the smaller one.
  const float f = std::fmin(pid, configuration.foc_loop_freq.value());
  if (!(f >= kMinPidControlFreqHz)) return;
  pid_thread.period = std::chrono::microseconds(app_utils::saturating_cast<std::int64_t>(1.0f / f * 1e6f));
}

void foc_controller_t::update_freq(units::frequency::hertz_t f) {
  const std::optional<std::uint32_t> top = foc::pwm_top_for(f);
  // An unusable frequency is ignored and the timer keeps its present top.
  if (!top.has_value()) return;
  hw::timer::update_samp_top(1, *top);
}

void foc_controller_t::update_hfi_samples(hfi_sample_t_wrapper_t::EnumType type) {
  // A setting outside the list would size the cycle past the sample arrays and the bin
  // table; it counts as the default, 32 samples.
  using samples = hfi_sample_t_wrapper_t;
  if (type < samples::_8 || type > samples::_32) type = samples::_32;
  // The count, stride, buffers and index depend on one another, so they change together under the
  // lock.
  const utils::sys_lock_scope_t critical;
  hfi_samples_setting = type;
  // The setting is an exponent: 0, 1 and 2 give 8, 16 and 32 samples. The stride through the
  // 32-entry table is then 4, 2 and 1, so each choice still spans a whole turn.
  hfi_sample_count = std::uint64_t{8} << static_cast<unsigned>(type);
  hfi_table_stride = 32 / hfi_sample_count;
  // Samples taken with another cycle length do not fit the new one, so the buffers and the cycle
  // position start over. The cleared hfi_count also makes is_hfi_estimation_done() count again
  // from zero.
  hfi_inductances.fill(0.0f);
  hfi_current_deltas.fill(0.0f);
  hfi_index = 0;
  hfi_step = true;
  hfi_sign = 1;
  hfi_reference = kNaN;
  hfi_speed = rad_per_s_t(0.0f);
  hfi_count = 0;
  observer_hold_time = microsecond_t(0.0f);
  hfi_flips = 0;
}

// ---- PWM and gate driver ------------------------------------------------------------------------

void foc_controller_t::start_pwm() {
  // A connected motor model needs no power stage, so the timer outputs stay off and pwm_started is
  // left as it was.
  if (foc::application().motor_model_connected()) return;
  pwm_started = true;
  hw::timer::start_pwm();
}

void foc_controller_t::stop_pwm() {
  // This variant is for callers that do not hold the lock. stop_pwm_isr() takes none itself.
  const utils::sys_lock_scope_t critical;
  stop_pwm_isr();
}

void foc_controller_t::stop_pwm_isr() {
  // With the mode at None the next idle step lets the gate charge count run down. Any other mode
  // would make it charge the gates and start the PWM again.
  control_mode = mode::None;
  hw::timer::stop_pwm();
  pwm_started = false;
  current_cmd_d = ampere_t(0.0f);
  current_cmd_q = ampere_t(0.0f);
  // Equal duty cycles on all three phases put no voltage between them, so a later start begins
  // without a voltage step from the last modulation.
  const std::uint32_t half = hw::timer::TIM_PWM->top / 2;
  hw::timer::update_duty(half, half, half);
  update_freq(conf->foc_loop_freq);
}

void foc_controller_t::update_gates_charging() {
  // Enables one bridge per call in turn: counts 1, 2, 3 and 4 select phases 1, 2, 0 and 1. The
  // count also measures how far charging has come.
  ++gate_charge_count;
  hw::timer::enable_single_bridge(static_cast<hw::Phase>(gate_charge_count % 3));
}

// ---- Interrupt and thread bodies ----------------------------------------------------------------

void foc_controller_t::tim_sample_interrupt_handler() { hw::timer::apply_preloaded_settings(); }

void foc_controller_t::pid_thread_run_inside_loop() {
  // The stopwatch is reset even when the motor is not running. Otherwise the first step after a
  // start would get the whole idle time as its dt.
  const microsecond_t dt = pid_stopwatch.time_elapsed_reset();
  if (!is_running()) return;
  if (control_mode == mode::Speed) {
    run_pid_control_speed(dt);
  } else if (control_mode == mode::Position) {
    run_pid_control_pos(dt);
  }
}

void foc_controller_t::signal_hfi_thread() {
  // chEvtSignalI is one of the kernel's I-class calls, which require the system to be locked.
  const utils::sys_lock_scope_t critical;
  chEvtSignalI(hfi_thread.thread, 1);
}

// ---- Commands -----------------------------------------------------------------------------------

namespace {

ampere_t clamped_current(const vela_mc_conf_t& c, ampere_t a) {
  float v = a.value();
  // Limits the magnitude and keeps the sign. With a maximum of 100 A and a scale of 0.5, a request
  // of -80 A becomes -50 A.
  utils::truncate_number_abs(v, c.phase_current_max.value() * c.current_scale_max);
  return ampere_t(v);
}

radian_t wrapped_radians(degree_t degrees) { return utils::normalized_angle(radian_t(degrees)); }

}  // namespace

// The rpm is taken as electrical, so no pole-pair count enters: 600 rpm gives about 62.8 rad/s.
rad_per_s_t openloop_electrical_speed(rpm_t rpm) { return rad_per_s_t(rpm.value() * utils::kPi / 30.0f); }

// The modes whose q current comes from a loop take no d current: the d current of an earlier
// current command or lock brake, carried over, would leave the loop only what the current limit
// spares beside it, and nothing at all for a d current at the limit.

void foc_controller_t::set_dutycycle(dutycycle_t duty) {
  control_mode = mode::DutyCycle;
  duty_target = duty;
  current_cmd_d = ampere_t(0.0f);
}

void foc_controller_t::set_speed_target(rpm_t rpm) {
  speed_target = rpm;
  // With an acceleration limit the setpoint ramps towards the target. On entering the mode it
  // starts from the present output speed, so a spinning motor is not braked first. A new target
  // during speed control continues the ramp from where it is.
  if (conf->speed_pid_max_accel.value() > 0.0f) {
    if (control_mode != mode::Speed) speed_setpoint = foc::application().get_output_speed();
  } else {
    speed_setpoint = rpm;
  }
  // Set after the check above, which needs the previous mode to tell an entry from a change of
  // target.
  control_mode = mode::Speed;
  current_cmd_d = ampere_t(0.0f);
}

void foc_controller_t::set_position_target(degree_t degrees) {
  control_mode = mode::Position;
  position_target = degrees;
  current_cmd_d = ampere_t(0.0f);
}

void foc_controller_t::set_current(ampere_t q, ampere_t d) {
  // The currents are stored as given, without the clamp that the open-loop commands apply here.
  control_mode = mode::Current;
  current_cmd_q = q;
  current_cmd_d = d;
}

void foc_controller_t::set_brake_current(ampere_t a) {
  control_mode = mode::ActiveBrake;
  current_cmd_q = a;
}

void foc_controller_t::set_lockbrake(ampere_t a) {
  // In this mode update_phase() holds the angle at zero, so the d current forms a fixed field that
  // holds the rotor. The q current of an earlier command has to go, as it would turn that field
  // away.
  current_cmd_q = ampere_t(0.0f);
  control_mode = mode::LockBrake;
  current_cmd_d = a;
}

void foc_controller_t::set_openloop(ampere_t a, rpm_t rpm) {
  current_cmd_d = ampere_t(0.0f);
  current_cmd_q = clamped_current(*conf, a);
  openloop_mode_speed = openloop_electrical_speed(rpm);
  // The mode is set last, so an interrupt in between does not run the open-loop mode with an old
  // current or speed.
  control_mode = mode::Openloop;
}

void foc_controller_t::set_openloop_phase(ampere_t a, degree_t degrees) {
  current_cmd_q = ampere_t(0.0f);
  // The current goes on the d axis, so the field points along the commanded angle and the rotor
  // aligns with it.
  current_cmd_d = clamped_current(*conf, a);
  openloop_mode_phase = wrapped_radians(degrees);
  control_mode = mode::OpenloopAngle;
}

void foc_controller_t::set_openloop_duty(dutycycle_t duty, rpm_t rpm) {
  duty_target = duty;
  openloop_mode_speed = openloop_electrical_speed(rpm);
  control_mode = mode::OpenloopDuty;
}

void foc_controller_t::set_openloop_duty_phase(dutycycle_t duty, degree_t degrees) {
  duty_target = duty;
  openloop_mode_phase = wrapped_radians(degrees);
  control_mode = mode::OpenloopDutyAngle;
}

// ---- Queries ------------------------------------------------------------------------------------

microsecond_t foc_controller_t::get_sampling_period() const {
  const microsecond_t pwm = hw::timer::get_pwm_period();
  // Matches the early return in the ADC interrupt: without control in V7 every second interrupt
  // runs a step, so a period of 25 us counts as 50 us.
  return conf->run_control_in_v7 ? pwm : pwm * 2.0f;
}

units::frequency::hertz_t foc_controller_t::get_switching_frequency_now() const {
  return units::frequency::hertz_t(1e6f / hw::timer::get_pwm_period().value());
}

units::frequency::hertz_t foc_controller_t::get_sampling_frequency_now() const {
  return units::frequency::hertz_t(1e6f / get_sampling_period().value());
}

namespace {
// The angle is converted to degrees first, so the wrap to one turn happens in the unit the callers
// get.
degree_t wrapped_degrees(radian_t angle) { return utils::normalized_angle(degree_t(angle)); }
}  // namespace

degree_t foc_controller_t::get_phase() const { return wrapped_degrees(phase); }
degree_t foc_controller_t::get_phase_observer() const { return wrapped_degrees(phase_observer); }
degree_t foc_controller_t::get_phase_encoder() const { return wrapped_degrees(phase_encoder); }
degree_t foc_controller_t::get_phase_hfi() const { return wrapped_degrees(phase_hfi); }

ampere_t foc_controller_t::get_abs_motor_current_unbalance() const {
  // Reads zero after a step in which a single saturated phase was repaired, since the repair
  // absorbs the whole unbalance.
  return ampere_t(std::fabs(current_unbalance.value()));
}

volt_t foc_controller_t::get_abs_motor_voltage() const {
  return volt_t(std::sqrt(vd.value() * vd.value() + vq.value() * vq.value()));
}

// The sign tells the direction of power rather than of torque: positive while driving, negative
// while braking. A vq of -5 V with an iq of -10 A gives +10 A. A vq of zero counts as positive.
ampere_t foc_controller_t::get_tot_current() const { return vq.value() < 0.0f ? -iq : iq; }

ampere_t foc_controller_t::get_tot_current_filtered() const {
  return vq.value() < 0.0f ? -iq_filter : iq_filter;
}

bool foc_controller_t::is_hfi_estimation_done() const {
  // calc_hfi_voltage() uses the start voltage until this holds. Resetting hfi_count makes the
  // estimation start over.
  return hfi_count >= conf->hfi_start_samples;
}

}  // namespace vela
