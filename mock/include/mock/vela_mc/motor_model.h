// The physics of one simulated motor controller's world: the three-phase bridge driven by the
// PWM timer, the permanent-magnet motor in the rotor's d-q frame, the rotor with gear, load,
// brake, stiction and friction, the bus powers and the winding temperature.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "app_utils/units.h"
#include "vela_mc/simulation_records.h"

namespace vela {

// The model's state, the leading part of motor_model_t; the device simulation copies it into
// every state sample. Phase arrays are in the order U, V, W of the timer's drive inputs.
struct motor_model_state_t {
  units::current::ampere_t id{0.0f};
  units::current::ampere_t iq{0.0f};
  units::current::ampere_t i_alpha{0.0f};
  units::current::ampere_t i_beta{0.0f};
  // Supply current: the sum of the phase currents, each times its own phase's duty.
  units::current::ampere_t i_bus{0.0f};
  units::angle::radian_t e_angle{0.0f};
  units::angular_velocity::radian_per_second_t e_speed{0.0f};
  // Mechanical angle, counted over many turns.
  units::angle::radian_t rotor_angle{0.0f};
  units::angular_velocity::rpm_t rotor_speed{0.0f};
  units::torque::newton_meter_t torque{0.0f};
  // 1.5 times the Clarke transform of the three duty inputs.
  float duty_alpha{0.0f};
  float duty_beta{0.0f};
  units::voltage::volt_t v_alpha{0.0f};
  units::voltage::volt_t v_beta{0.0f};
  units::voltage::volt_t v_bus{0.0f};
  std::array<units::voltage::volt_t, 3> v_phase{};
  // The phase-node voltages as the ADC sees them.
  std::array<units::voltage::volt_t, 3> v_phase_sensed{};
  units::voltage::volt_t bemf{0.0f};
  // Drive inputs of the timer mock: duty cycles 0 to 1, NaN for a phase that is not driven.
  std::array<float, 3> duty{kFloating, kFloating, kFloating};
  // Bridge enables of the timer mock (1.0 or 0.0); the equations do not use them.
  std::array<float, 3> bridge_enable{};
  units::voltage::volt_t vd{0.0f};
  units::voltage::volt_t vq{0.0f};
  units::voltage::volt_t v_neutral{0.0f};
  // Length of the last electrical and mechanical sub-step.
  units::time::microsecond_t step_dt{0.0f};
  units::power::watt_t p_elec{0.0f};
  units::power::watt_t p_mech{0.0f};
  // Copper loss as the thermal model takes it: each phase's loss weighted by its duty.
  units::power::watt_t p_loss{0.0f};
  // p_mech of the previous step over p_elec.
  float efficiency{0.0f};
  units::temperature::celsius_t motor_temp{0.0f};
  // Follows 0.9 of every change of motor_temp.
  units::temperature::celsius_t motor_temp_b{0.0f};
  std::array<units::current::ampere_t, 3> i_phase{};

  // The drive input of a phase that floats.
  static constexpr float kFloating = std::numeric_limits<float>::quiet_NaN();
};

static_assert(std::is_standard_layout_v<motor_model_state_t>);
static_assert(std::is_trivially_copyable_v<motor_model_state_t>);
static_assert(sizeof(motor_model_state_t) == 41 * sizeof(float));

// Compensated (Kahan) summation into an angle held elsewhere, so that the many small steps of
// a long run are not lost to the rounding of a large sum. Holds only the compensation, so a
// copied model never writes into the angle of the model it was copied from.
struct compensated_angle_sum_t {
  units::angle::radian_t compensation{0.0f};

  void add(units::angle::radian_t& sum, units::angle::radian_t term);
};

// One simulated motor with its power stage. Built with the member defaults, then init(); the
// timer mock writes duty and bridge_enable, the device simulation or the firmware's
// virtual-motor mode calls run_motor_simulation once per interval. Used on its device's
// simulation thread only; allocates nothing.
//
// Internally the phases are in the motor's own order: with direct_rotation false the V and W
// drive inputs reach the motor's second and third phase exchanged (two motor cables
// swapped). Every result in motor_model_state_t is back in the drive order after a step.
struct motor_model_t : motor_model_state_t {
  // Switching state of one interval in switching-cycle mode: the number of phases connected
  // to the bus voltage.
  enum class SwitchSequence : std::uint8_t {
    none_high = 0,
    one_high = 1,
    two_high = 2,
    all_high = 3,
  };

  // Voltage the averaged power stage applies, in the stationary frame.
  units::voltage::volt_t v_applied_alpha{0.0f};
  units::voltage::volt_t v_applied_beta{0.0f};
  // (cos, sin) of e_angle.
  std::complex<float> e_sincos{1.0f, 0.0f};
  compensated_angle_sum_t rotor_angle_sum;
  motor_hw_params_t hw;
  // Changed live by the simulation's users.
  env_state_t env;
  // Averaged mode: 1 or more fixes the number of sub-steps per interval; otherwise every
  // whole volt the applied voltage changed adds (1 - substep_factor) sub-steps. Sub-steps
  // are added beyond that whenever the motor's speed would make the explicit step unstable, and
  // where that would take more than speed_substeps, the currents take exact steps instead.
  std::int32_t substep_factor{0};
  // true: averaged power stage; false: each interval is a switching cycle of the bridge.
  bool averaged{true};

  // Copies the parameters (the environment's inertia raised to at least the rotor's) and sets
  // the initial position, speed and temperatures.
  void init(const motor_hw_params_t& hardware, const initial_state_t& initial,
            const env_state_t& environment);

  // Advances the model by one interval, reading the PWM timer's counting direction
  // (hw::timer::is_counting_down) when the phases are driven.
  void run_motor_simulation(units::time::microsecond_t dt);
  // The same with the counting direction given; it is ignored while a phase floats.
  // Throws app_utils::Exception when a parameter the equations divide by is not usable
  // (zero gear ratio, non-positive inductance, resistance, inertia or thermal capacity,
  // no pole pairs), for an infinite interval or drive input, when the interval would need
  // more than kMaxSubsteps sub-steps, or more than speed_substeps for its speed, when the
  // step has left the state non-finite (parameters too stiff for the interval) or the winding's
  // temperature out of its range, or when it raised the speed beyond what a driven interval as
  // long follows within speed_substeps (a torque too large for the model). A step that
  // fails leaves the angles and temperatures where it began.
  void run_motor_simulation(units::time::microsecond_t dt, bool counting_down);

  // Back at rest after a step that failed: no current, voltage, power, torque or speed, every
  // phase floating; the angles and temperatures stay where they are finite (0 and the ambient
  // temperature where not). Parameters and environment are kept.
  void rest();
  // No current and no speed: a step that fails from here fails on the environment, not on what
  // the motor did before.
  bool at_rest() const;

  void set_motor_position(units::angle::degree_t angle);
  // Sets the electrical angle; the rotor angle follows from it, pole pairs and encoder offset.
  void set_phase(units::angle::radian_t e);
  void set_motor_speed(units::angular_velocity::rpm_t speed);
  void set_e_speed(units::angular_velocity::radian_per_second_t speed);

  units::angular_velocity::rpm_t get_motor_speed() const;
  units::angular_velocity::rpm_t get_output_shaft_speed() const;
  units::angle::radian_t get_phase() const;
  // The electrical speed in electrical rpm.
  units::angular_velocity::rpm_t get_e_speed() const;
  units::angle::degree_t get_motor_pos() const;
  units::angle::degree_t get_output_shaft_pos() const;
  // What the encoder reads: the rotor or the output shaft, negated when flipped; not
  // normalised.
  units::angle::degree_t get_absolute_angle() const;
  // The d-axis inductance for the present sign of id (saturation lowers it for id >= 0).
  units::inductance::microhenry_t calc_effective_ld() const;
  // The rotor's change of speed that torque on the output shaft gives over h, through gear_ratio
  // into inertia, as a mechanics step computes it: infinite where that step leaves the float
  // range.
  static units::angular_velocity::rpm_t speed_change(units::torque::newton_meter_t torque,
                                                     units::time::microsecond_t h, float gear_ratio,
                                                     units::mechanics::gram_cm2_t inertia);

  // Phase and stationary-frame values, bus current and electrical power from the d-q state.
  void calc_phase_values_from_dq();
  // One explicit Euler step of the d-q currents, of the rotor and of the winding temperature
  // (an exact one where the explicit step of the temperature, or of the rotor's speed against
  // its friction, would overshoot).
  void run_electrical_dq(units::time::microsecond_t h);
  void run_mechanics(units::time::microsecond_t h);
  void run_thermal(units::time::microsecond_t h);
  // The d-q currents' exact solution over h for the speed, inductances and applied voltage at
  // its start: stable at any speed and resistance, lossless windings included.
  void run_electrical_dq_exact(units::time::microsecond_t h);
  // One switching cycle of the bridge over dt; duties in the motor's phase order. Counting
  // down each phase starts at the bus voltage, counting up at 0 V, and is at 0 V for its duty
  // times dt.
  void run_3_phase_pwm_cycle(units::time::microsecond_t dt, bool counting_down, float a,
                             float b, float c);
  // One interval of one switching state; a, b, c are phase indices (motor order).
  void run_3_phase_sequence(units::time::microsecond_t duration, SwitchSequence n,
                            std::size_t a, std::size_t b, std::size_t c);

  // The most sub-steps one interval may take; a run-away speed or interval ends in an error
  // instead of a hang.
  static constexpr int kMaxSubsteps = 1'000'000;
  // The most sub-steps the rotor's speed may ask of an interval of up to kReachInterval. The
  // explicit step of the currents is stable only while the winding's resistance damps what each
  // step adds at speed, so its sub-steps grow with the speed squared over the resistance: a
  // K_330 needs a few at its no-load speed on the highest supply its controller takes and this
  // many beyond three times that speed; a winding of a few milliohms needs it near its no-load
  // speed, lossless windings soon after standstill. Where the explicit step needs more, the
  // currents take exact steps, each as long as the rotor turns by kExactSubstepAngle: a K_330
  // reaches this beyond 12 times its no-load speed, about 65,000 rpm. A faster rotor is beyond
  // what the model follows at a small multiple of its ordinary cost, and a simulated second
  // would crawl.
  static constexpr int kMaxSpeedSubsteps = 64;
  // The interval those sub-steps are counted in: one period of the firmware's control loop at
  // its usual 30 kHz. A longer interval (a coasting rotor while the firmware is down steps in
  // tens of milliseconds, a slower loop) may take as many per such period, so that which speeds
  // the model follows is a matter of the motor and its speed, not of how long its intervals are.
  static constexpr double kReachInterval = 1e6 / 30000.0;
  // The sub-steps an interval of dt may take for its speed: kMaxSpeedSubsteps up to
  // kReachInterval, in proportion beyond it (whole ones).
  static double speed_substeps(units::time::microsecond_t dt);
  // The electrical angle the rotor turns by within one exact sub-step, over which the applied
  // voltage holds its direction in the rotor's frame.
  static constexpr double kExactSubstepAngle = 0.05;
  // The winding's temperature lies between absolute zero and the melting point of copper;
  // beyond them the thermal model no longer describes a winding.
  static constexpr float kAbsoluteZeroCelsius = -273.15f;
  static constexpr float kMaxWindingCelsius = 1085.0f;

  // Throws app_utils::Exception "motor model parameter <name> must ..." for a parameter the
  // equations divide by that is not usable (see run_motor_simulation).
  void check_parameters() const;

 private:
  // Throws app_utils::Exception for an infinite drive input.
  void check_drive_inputs() const;
  // Where a step began: a step that fails goes back there, so that the model rests at angles
  // and temperatures it can run from, not at those the failing step drove out of range.
  struct step_start_t {
    units::angle::radian_t e_angle;
    units::angle::radian_t rotor_angle;
    units::angle::radian_t rotor_angle_compensation;
    units::temperature::celsius_t motor_temp;
    units::temperature::celsius_t motor_temp_b;
  };
  step_start_t step_start() const;
  void return_to(const step_start_t& start);
  // The interval itself, once the interval, parameters and drive inputs are known usable.
  void step(units::time::microsecond_t dt, bool counting_down);
  // Throws app_utils::Exception once a step has left the state non-finite, or the winding's
  // temperature out of its range.
  void check_state(units::time::microsecond_t dt) const;
  // Throws app_utils::Exception when the step raised the electrical speed from speed_before to
  // one that a driven interval of dt could not follow within speed_substeps.
  void check_speed_followed(units::time::microsecond_t dt,
                            units::angular_velocity::radian_per_second_t speed_before) const;
  // The drive inputs in the motor's phase order.
  std::array<float, 3> motor_order_duty() const;
  void coast(units::time::microsecond_t dt);
  void run_averaged(units::time::microsecond_t dt, bool counting_down, float a, float b,
                    float c);
  struct substeps_t {
    int count;
    // The currents take exact steps, not explicit ones.
    bool exact;
  };
  substeps_t substep_count(units::time::microsecond_t dt, units::voltage::volt_t delta_alpha,
                           units::voltage::volt_t delta_beta) const;
  // At least n: the sub-steps of dt at the present electrical speed that keep the explicit step
  // of the currents stable.
  double stable_substeps(units::time::microsecond_t dt, double n) const;
  // The exact sub-steps of dt in which the rotor turns by at most kExactSubstepAngle.
  double exact_substeps(units::time::microsecond_t dt) const;
  void exchange_v_and_w();
};

}  // namespace vela
