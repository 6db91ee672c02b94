// The motor controller's field-oriented controller: its plain state (copied whole into every
// simulation sample), and the controller that configures the PWM timer and the ADC, runs the
// control step in the ADC interrupt (measurements, rotor angle, current targets, current loop,
// modulation, speed estimates) and its three threads ("control::foc", "control::pid",
// "control::hfi").
//
// Units inside: times in microseconds, electrical angles in radians, electrical speeds in
// rad/s, speed set-points in rpm, positions in degrees. A modulation vector of length 1 is a
// phase-voltage amplitude of two thirds of the supply (volts times 1.5 / v_supply).
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>

#include "app_utils/record_enums.h"
#include "app_utils/units.h"
#include "vela_mc/chrono_timer.h"
#include "vela_mc/thread_bases.h"

namespace vela {

struct vela_mc_conf_t;

namespace foc_units {
using ampere_t = units::current::ampere_t;
using volt_t = units::voltage::volt_t;
using radian_t = units::angle::radian_t;
using degree_t = units::angle::degree_t;
using rad_per_s_t = units::angular_velocity::radian_per_second_t;
using rpm_t = units::angular_velocity::rpm_t;
using microsecond_t = units::time::microsecond_t;
using microhenry_t = units::inductance::microhenry_t;
using weber_t = units::magnetic_flux::weber_t;
using dutycycle_t = units::dutycycle_dim::dutycycle_t;
using gain_t = units::observer::hertz_per_weber_square_t;
}  // namespace foc_units

// The controller's complete control state, in this order (the simulation copies it whole).
struct foc_state_t {
  using ampere_t = foc_units::ampere_t;
  using volt_t = foc_units::volt_t;
  using radian_t = foc_units::radian_t;
  using degree_t = foc_units::degree_t;
  using rad_per_s_t = foc_units::rad_per_s_t;
  using rpm_t = foc_units::rpm_t;
  using microsecond_t = foc_units::microsecond_t;
  using microhenry_t = foc_units::microhenry_t;
  using weber_t = foc_units::weber_t;
  using dutycycle_t = foc_units::dutycycle_t;
  static constexpr float kNaN = __builtin_nanf("");

  ControlMode_wrapper_t::EnumType control_mode = ControlMode_wrapper_t::None;
  microhenry_t lq{0.0f};
  microhenry_t ld{0.0f};
  radian_t phase{0.0f};
  float phase_cos = 1.0f;
  float phase_sin = 0.0f;
  radian_t phase_prev{0.0f};
  bool calibration_active = false;
  radian_t calibration_phase{0.0f};
  rad_per_s_t e_speed{0.0f};
  radian_t pll_phase{0.0f};
  radian_t hfi_harmonic_angle{0.0f};
  radian_t hfi_raw_angle{0.0f};
  radian_t phase_hfi{0.0f};
  radian_t phase_encoder{0.0f};
  float mod_d = 0.0f;
  float mod_q = 0.0f;
  float mod_q_filtered = 0.0f;
  ampere_t i_alpha{0.0f};
  ampere_t i_beta{0.0f};
  ampere_t i_alpha_v7{0.0f};
  ampere_t i_beta_v7{0.0f};
  ampere_t i_alpha_raw{0.0f};
  ampere_t i_beta_raw{0.0f};
  bool average_currents = false;
  ampere_t abs_motor_current{0.0f};
  ampere_t abs_motor_current_filtered{0.0f};
  ampere_t tot_current_in{0.0f};
  ampere_t current_cmd_d{0.0f};
  ampere_t current_cmd_q{0.0f};
  ampere_t id_target{0.0f};
  ampere_t iq_target{0.0f};
  ampere_t id{0.0f};
  ampere_t iq{0.0f};
  float hfi_cos = 0.0f;
  float hfi_sin = 0.0f;
  float hfi_inductance = kNaN;
  float hfi_current_delta = kNaN;
  ampere_t id_filter{0.0f};
  ampere_t iq_filter{0.0f};
  ampere_t current_unbalance{0.0f};
  std::array<volt_t, 3> phase_voltages{};
  std::array<ampere_t, 3> phase_currents{};
  volt_t voltage_amplitude_filtered{0.0f};
  float mod_alpha_filtered = 0.0f;
  float mod_beta_filtered = 0.0f;
  float mod_alpha_applied = 0.0f;
  float mod_beta_applied = 0.0f;
  float mod_alpha = 0.0f;
  float mod_beta = 0.0f;
  float mod_alpha_pending = 0.0f;
  float mod_beta_pending = 0.0f;
  volt_t v_supply{0.0f};
  volt_t v_alpha{0.0f};
  volt_t v_beta{0.0f};
  volt_t vd{0.0f};
  volt_t vq{0.0f};
  volt_t vd_int{0.0f};
  volt_t vq_int{0.0f};
  volt_t vd_applied{0.0f};
  volt_t vq_applied{0.0f};
  std::uint32_t svm_sector = 0;
  bool duty_controlled = false;
  float max_modulation = 0.0f;
  dutycycle_t duty_target{0.0f};
  dutycycle_t output_dutycycle{0.0f};
  dutycycle_t duty_slow{0.0f};
  dutycycle_t duty_slow_brake{0.0f};
  float duty_integrator = 0.0f;
  microsecond_t openloop_wait{0.0f};
  microsecond_t openloop_time_left{0.0f};
  bool using_observer = false;
  radian_t phase_observer{0.0f};
  bool openloop_override = false;
  radian_t openloop_override_phase{0.0f};
  weber_t obs_x1{0.0f};
  weber_t obs_x2{0.0f};
  weber_t obs_x1_init{0.0f};
  weber_t obs_x2_init{0.0f};
  weber_t obs_x1_prev{0.0f};
  weber_t obs_x2_prev{0.0f};
  foc_units::gain_t observer_gain{0.0f};
  std::uint64_t accum_count = 0;
  ampere_t accum_current{0.0f};
  volt_t accum_voltage{0.0f};
  radian_t openloop_mode_phase{0.0f};
  rad_per_s_t openloop_mode_speed{0.0f};
  radian_t phase_last{0.0f};
  rad_per_s_t e_speed_raw{0.0f};
  rad_per_s_t e_speed_fast{0.0f};
  rad_per_s_t e_speed_faster{0.0f};
  rpm_t speed_setpoint{0.0f};
  rpm_t speed_target{0.0f};
  degree_t sensor_e_offset{0.0f};
  float speed_p = 0.0f;
  float speed_i = 0.0f;
  float speed_d = 0.0f;
  float speed_prev_error = 0.0f;
  float speed_d_filtered = 0.0f;
  degree_t position_target{0.0f};
  float pos_p = 0.0f;
  float pos_i = 0.0f;
  float pos_d = 0.0f;
  float pos_prev_error = 0.0f;
  float pos_d_filtered = 0.0f;
  float pos_prev_position = 0.0f;
  float pos_error_age = 0.0f;     // microseconds
  float pos_position_age = 0.0f;  // microseconds
  float pos_dp_filtered = 0.0f;
  float sensor_e_ratio = 1.0f;
  std::int64_t hfi_samples_setting = hfi_sample_t_wrapper_t::_32;
  std::uint64_t hfi_sample_count = 32;
  std::uint64_t hfi_table_stride = 1;
  std::array<float, 32> hfi_inductances{};
  std::array<float, 32> hfi_current_deltas{};
  std::uint64_t hfi_index = 0;
  bool hfi_step = true;
  std::int32_t hfi_sign = 1;
  std::array<float, 2> hfi_sense{};
  float hfi_reference = kNaN;
  radian_t hfi_angle{0.0f};
  rad_per_s_t hfi_speed{0.0f};
  std::uint64_t hfi_count = 0;
  microsecond_t observer_hold_time{0.0f};
  std::uint64_t hfi_flips = 0;
  bool hfi_active = false;
  bool modulation_pending = false;
  std::uint8_t hfi_plot_counter = 0;
  bool track_hfi = false;
  std::int32_t hfi_plot_mode = 0;
};
static_assert(std::is_standard_layout_v<foc_state_t>);
static_assert(std::is_trivially_copyable_v<foc_state_t>);
// The declaration order above with natural alignment; samples copy exactly this many bytes.
static_assert(sizeof(foc_state_t) == 816);

class foc_controller_t;

// The electrical angle of a sensor angle: (angle x ratio - offset) in radians, wrapped into
// [-pi, pi).
foc_units::radian_t encoder_pos_to_e_angle(foc_units::degree_t angle, float ratio,
                                           foc_units::degree_t offset);

// The speed at which the open-loop modes turn the field for rpm electrical revolutions per
// minute: rpm x pi / 30 rad/s, infinite beyond about 1.08e38 rpm either way.
foc_units::rad_per_s_t openloop_electrical_speed(foc_units::rpm_t rpm);

// The controller's threads; each forwards its body to the controller init gave it.
class foc_thread_t : public PeriodicThread {
 public:
  foc_thread_t();
  void run_inside_loop() override;
  foc_controller_t* controller = nullptr;
};

class pid_thread_t : public PeriodicThread {
 public:
  pid_thread_t();
  void run_inside_loop() override;
  foc_controller_t* controller = nullptr;
};

class hfi_thread_t : public EventDrivenThread {
 public:
  hfi_thread_t();
  void run_inside_loop() override;
  foc_controller_t* controller = nullptr;
};

// The thread objects of the firmware instance.
extern thread_local foc_thread_t foc_thread;
extern thread_local pid_thread_t pid_thread;
extern thread_local hfi_thread_t hfi_thread;

class foc_controller_t : public foc_state_t {
 public:
  // Fastest and slowest pid loop a host may configure; a frequency outside (zero, negative and
  // non-finite ones too) keeps the previous period. The thread takes a new period only when it
  // wakes, so a slower one would also keep the next configuration's period waiting for as long
  // (for ever, for the smallest floats).
  static constexpr float kMaxPidControlFreqHz = 1e6f;
  static constexpr float kMinPidControlFreqHz = 1.0f;
  // Gate-driver charging steps before the PWM outputs start.
  static constexpr std::uint32_t kGateChargeSteps = 18;

  foc_controller_t() = default;
  foc_controller_t(const foc_controller_t&) = delete;
  foc_controller_t& operator=(const foc_controller_t&) = delete;

  // ---- Life cycle and configuration -----------------------------------------------------------
  // Resets the controller, sets up the timer, the ADC and the threads, and returns once the
  // first ADC interrupt has run. On a firmware thread, with foc_application published.
  void init(const vela_mc_conf_t* configuration);
  void deinit();
  // Adopts new before the application copies it over *conf (conf still shows the old values).
  void apply_configuration(const vela_mc_conf_t& next);
  void apply_pid_control_freq(const vela_mc_conf_t& configuration);
  // PWM top for f; a frequency that gives no usable top (zero, negative, not finite, top 0)
  // keeps the present one.
  void update_freq(units::frequency::hertz_t f);
  void update_hfi_samples(hfi_sample_t_wrapper_t::EnumType type);

  // ---- PWM and gate driver --------------------------------------------------------------------
  void start_pwm();
  void stop_pwm();
  void stop_pwm_isr();
  void update_gates_charging();
  bool is_charging_gates() const { return gate_charge_count <= kGateChargeSteps; }
  bool is_running() const {
    return control_mode != ControlMode_wrapper_t::None && !is_charging_gates();
  }

  // ---- Interrupts and threads -----------------------------------------------------------------
  void tim_sample_interrupt_handler();
  void adc_interrupt_handler();
  void timer_thread_run_inside_loop();
  void pid_thread_run_inside_loop();
  void hfi_thread_run_inside_loop();
  void signal_hfi_thread();

  // ---- Measurements -----------------------------------------------------------------------------
  void read_current_measurements(microsecond_t dt);
  void calc_expected_currents(microsecond_t dt, std::array<ampere_t, 3>& expected) const;
  volt_t get_floored_v_supply() const;
  void update_valpha_vbeta(float ma, float mb);

  // ---- Angle and speed --------------------------------------------------------------------------
  void observer_update(microsecond_t dt, weber_t& x1, weber_t& x2, radian_t* angle) const;
  void update_phase(microsecond_t dt, bool running);
  radian_t select_phase_with_hyst(radian_t a, rad_per_s_t w, rpm_t threshold);
  volt_t calc_hfi_voltage(ampere_t current) const;
  void update_speed_estimates(microsecond_t dt);

  // ---- Targets, loops, current loop -------------------------------------------------------------
  void calc_current_targets(microsecond_t dt);
  void run_pid_control_speed(microsecond_t dt);
  void run_pid_control_pos(microsecond_t dt);
  void control_current(microsecond_t dt);
  void apply_hfi_modulation(microsecond_t dt, float& mod_alpha_io, float& mod_beta_io);

  // ---- Commands ---------------------------------------------------------------------------------
  void set_dutycycle(dutycycle_t duty);
  void set_speed_target(rpm_t rpm);
  void set_position_target(degree_t degrees);
  void set_current(ampere_t q, ampere_t d);
  void set_brake_current(ampere_t a);
  void set_lockbrake(ampere_t a);
  void set_openloop(ampere_t a, rpm_t rpm);
  void set_openloop_phase(ampere_t a, degree_t degrees);
  void set_openloop_duty(dutycycle_t duty, rpm_t rpm);
  void set_openloop_duty_phase(dutycycle_t duty, degree_t degrees);

  // ---- Bench routines (blocking, on a firmware thread; console output) -----------------------
  // Each takes the motor out of the command flow, and on every exit leaves the PWM stopped,
  // no forced phase, no current command, its input lock released and the configuration
  // restored. Failures print a console line and return NaN or false.
  units::impedance::ohm_t measure_resistance(ampere_t current, std::uint64_t n);
  microhenry_t measure_inductance(dutycycle_t duty, std::uint64_t n, ampere_t* current_out,
                                  microhenry_t* diff_out);
  microhenry_t measure_inductance_current(ampere_t current, std::uint64_t n,
                                          microhenry_t* diff_out);
  // Searches a current that gives a usable voltage, then measures at it; false, with the
  // results left as they were, when either measurement failed.
  bool measure_res_ind(units::impedance::ohm_t& resistance, microhenry_t& inductance,
                       microhenry_t* diff_out, std::uint64_t n);
  bool encoder_detect_ratio(ampere_t current, bool verbose, float& ratio);
  bool encoder_detect_offset(ampere_t current, bool verbose, degree_t& offset, float turns,
                             std::uint64_t settle_ms, std::uint64_t steps);
  // count 0 starts or stops tracking; count > 0 compares count milliseconds of the estimate
  // with the sensor and reports the offset (set: the controller takes it).
  bool set_track_hfi(std::uint64_t count, bool set);
  void print_state() const;

  // ---- Queries ----------------------------------------------------------------------------------
  ControlMode_wrapper_t::EnumType get_control_mode() const { return control_mode; }
  const std::array<ampere_t, 3>& get_phase_currents() const { return phase_currents; }
  dutycycle_t get_output_dutycycle() const { return output_dutycycle; }
  degree_t get_position_target() const { return position_target; }
  rpm_t get_speed_target() const { return speed_target; }
  microsecond_t get_sampling_period() const;
  units::frequency::hertz_t get_switching_frequency_now() const;
  units::frequency::hertz_t get_sampling_frequency_now() const;
  rpm_t get_e_speed() const { return rpm_t(e_speed); }
  rpm_t get_e_speed_fast() const { return rpm_t(e_speed_fast); }
  rpm_t get_e_speed_faster() const { return rpm_t(e_speed_faster); }
  degree_t get_phase() const;
  degree_t get_phase_observer() const;
  degree_t get_phase_encoder() const;
  degree_t get_phase_hfi() const;
  bool is_using_observer() const { return using_observer; }
  ampere_t get_abs_motor_current() const { return abs_motor_current; }
  ampere_t get_abs_motor_current_filtered() const { return abs_motor_current_filtered; }
  ampere_t get_abs_motor_current_unbalance() const;
  // Whether a phase-current sample of the last measurement sat at an end of the converter's
  // range (count 0 or full scale), was left as read by the saturation repair, and read no more
  // than limit. Such a sample tells only that the current is at least what it reads: a current
  // above limit may hide behind it.
  bool full_scale_hides_current_above(ampere_t limit) const { return full_scale_reading <= limit; }
  volt_t get_abs_motor_voltage() const;
  ampere_t get_id() const { return id; }
  ampere_t get_iq() const { return iq; }
  volt_t get_vd() const { return vd; }
  volt_t get_vq() const { return vq; }
  ampere_t get_tot_current_directional() const { return iq; }
  ampere_t get_tot_current_directional_filtered() const { return iq_filter; }
  ampere_t get_tot_current() const;
  ampere_t get_tot_current_filtered() const;
  ampere_t get_tot_current_in() const { return tot_current_in; }
  ampere_t get_tot_current_in_filtered() const { return tot_current_in; }
  bool is_hfi_estimation_done() const;
  microsecond_t get_last_adc_meas_duration() const { return last_adc_meas_duration; }
  microsecond_t get_last_tim_update_duration() const { return last_tim_update_duration; }
  microsecond_t get_last_adc_isr_duration() const { return last_adc_isr_duration; }

  bool pwm_started = false;
  const vela_mc_conf_t* conf = nullptr;
  microsecond_t last_adc_meas_duration{0.0f};
  microsecond_t last_tim_update_duration{0.0f};
  microsecond_t last_adc_isr_duration{0.0f};
  std::uint32_t gate_charge_count = 0;
  chrono_timer::StopWatch pid_stopwatch;

 private:
  // The smallest magnitude that a sample at an end of the converter's range, left as read,
  // gave in the last measurement; NaN when there was none.
  ampere_t full_scale_reading{kNaN};

  void idle_step(microsecond_t dt, bool up);
  void write_modulation(float alpha, float beta);
  // The injection cycle and the start estimate (its cycle and flip counts) start over.
  void reset_hfi_tracking();
  // The injection cycle starts over; the start estimate stays.
  void reset_hfi_cycle();
  // Injection helpers (foc_hfi.cpp).
  void hfi_adjust_angle(radian_t error, microsecond_t dt);
  // hfi_sense from the d axis (cos, sin) and hfi_sign.
  void set_hfi_sense(float cs, float sn);
  void restart_hfi_estimation();
  void send_hfi_plot();
  // The duty-cycle controller towards target; writes q.
  void duty_control(dutycycle_t target, float duty_now, float i_max, float i_min, microsecond_t dt,
                    float& q);
  void duty_pi(dutycycle_t target, float i_max, microsecond_t dt, float& q);
};

}  // namespace vela
