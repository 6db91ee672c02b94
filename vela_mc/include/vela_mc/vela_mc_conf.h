// The motor controller's configuration: limits and fault thresholds, loop gains, observers,
// high-frequency injection, open-loop start, motor parameters, position sensor and its
// calibration, CAN and UART settings, heartbeat and name. 129 described members.
#pragma once

#include <array>
#include <cstdint>

#include "app_utils/record_enums.h"
#include "app_utils/reflexio.h"
#include "app_utils/units.h"
#include "vela_mc/icmu_calib_configuration.h"

namespace vela {

// Half scale of the 12-bit phase-current ADCs: what a channel reads at zero current before
// its offset is calibrated.
inline constexpr std::array<int, 3> uncalibrated_phase_adc_offsets{2048, 2048, 2048};

// Members keep their place, bytes and names (duty_dowmramp_* included) because stored
// configurations, YAML files and scripts know them: the _deprecated_* members are retired but
// still travel in every form of the record. The undescribed fields fix the in-memory image
// (612 bytes, the byte form being 484): no descriptor covers them, they are only copied with
// the record.
struct vela_mc_conf_t : reflexio::ReflexioStructBase<vela_mc_conf_t, 129> {
  // Each entry gives type, name, default, description and then optional bounds, lower before
  // upper. A single bound is therefore a minimum, as in pole_pairs with 1, and an entry limited
  // only from above must fill the lower slot with reflexio::no_bound, as phase_current_min does to
  // end at 0. A type containing a comma, such as std::array<char, 32>, needs its own parentheses,
  // or the preprocessor would split it into two macro arguments. Retired entries like these four
  // still count towards the 129 in the base class, so adding or removing a described member means
  // changing that number too.
  REFLEXIO_MEMBER_VAR(DeprecatedT_wrapper_t::EnumType, _deprecated_place_holder_1,
                      DeprecatedT_wrapper_t::Deprecated, "")
  REFLEXIO_MEMBER_VAR(DeprecatedT_wrapper_t::EnumType, _deprecated_place_holder_12,
                      DeprecatedT_wrapper_t::Deprecated, "")
  REFLEXIO_MEMBER_VAR(DeprecatedT_wrapper_t::EnumType, _deprecated_place_holder_13,
                      DeprecatedT_wrapper_t::Deprecated, "")
  REFLEXIO_MEMBER_VAR(DeprecatedT_wrapper_t::EnumType, _deprecated_place_holder_14,
                      DeprecatedT_wrapper_t::Deprecated, "")
  REFLEXIO_MEMBER_VAR(units::current::ampere_t, phase_current_max, 5.0f,
                      "maximum phase current beyond which to limit performance", 0.0f)
  REFLEXIO_MEMBER_VAR(units::current::ampere_t, phase_current_min, -5.0f,
                      "minimum phase current beyond which to limit performance (max regen)", reflexio::no_bound, 0.0f)
  REFLEXIO_MEMBER_VAR(units::current::ampere_t, supply_current_max, 5.0f,
                      "maximum power-supply current beyond which to limit performance", 0.0f)
  REFLEXIO_MEMBER_VAR(units::current::ampere_t, supply_current_min, -5.0f,
                      "minimum power-supply current beyond which to limit performance (max regen)",
                      reflexio::no_bound, 0.0f)
  REFLEXIO_MEMBER_VAR(units::current::ampere_t, phase_current_fault, 9.0f,
                      "fault threshold on the absolute motor current magnitude", 0.0f)
  REFLEXIO_MEMBER_VAR(units::angular_velocity::rpm_t, motor_speed_min, -100000.0f, "min motor e-speed limit")
  REFLEXIO_MEMBER_VAR(units::angular_velocity::rpm_t, motor_speed_max, 100000.0f, "max motor e-speed limit")
  REFLEXIO_MEMBER_VAR(float, speed_limit_start, 0.8f, "Fraction of full speed where current limiting starts")
  REFLEXIO_MEMBER_VAR(float, _deprecated_10, 0.0f, "")
  REFLEXIO_MEMBER_VAR(float, _deprecated_11, 0.0f, "")
  REFLEXIO_MEMBER_VAR(units::voltage::volt_t, supply_voltage_min, 8.0f,
                      "low-side fault threshold on the input voltage", 0.0f, 52.0f)
  REFLEXIO_MEMBER_VAR(units::voltage::volt_t, supply_voltage_max, 52.0f,
                      "high-side fault threshold on the input voltage", 0.0f, 52.0f)
  REFLEXIO_MEMBER_VAR(units::voltage::volt_t, supply_limit_soft, 10.0f,
                      "start limiting supply current under this voltage")
  REFLEXIO_MEMBER_VAR(units::voltage::volt_t, supply_limit_hard, 8.0f,
                      "under this value, no current can be drawn from supply")
  REFLEXIO_MEMBER_VAR(bool, filter_max_current, true,
                      "if true, checks phase_current_max limit against filtered current (slower response but less "
                      "noisy)")
  REFLEXIO_MEMBER_VAR(units::temperature::celsius_t, board_temp_limit_soft, 80.0f,
                      "board temperature beyond which current limit starts getting lowered (at "
                      "accel_temp_limit_dec_rate rate)")
  REFLEXIO_MEMBER_VAR(units::temperature::celsius_t, board_temp_limit_hard, 90.0f,
                      "board temperature beyond which a fault is triggered")
  REFLEXIO_MEMBER_VAR(units::temperature::celsius_t, motor_temp_limit_soft, 80.0f,
                      "motor temperature beyond which current limit starts getting lowered (at "
                      "accel_temp_limit_dec_rate rate)")
  REFLEXIO_MEMBER_VAR(units::temperature::celsius_t, motor_temp_limit_hard, 90.0f,
                      "motor temperature beyond which a fault is triggered")
  REFLEXIO_MEMBER_VAR(units::temperature::celsius_t, accel_temp_limit_dec_rate, 0.15f,
                      "rate at which current limit is lowered between temperature limit start and end values")
  REFLEXIO_MEMBER_VAR(units::dutycycle_dim::dutycycle_t, dutycycle_min, 0.005f,
                      "minimum settable duty - a lower duty will result in a stop", 0.0f, 1.0f)
  REFLEXIO_MEMBER_VAR(units::dutycycle_dim::dutycycle_t, dutycycle_max, 0.95f, "maximum settable duty", 0.0f, 1.0f)
  REFLEXIO_MEMBER_VAR(units::power::watt_t, max_motor_power, 150.0f,
                      "maximum power consumed by the motor before current gets limited", 0.0f)
  REFLEXIO_MEMBER_VAR(units::power::watt_t, max_regen_power, 150.0f,
                      "maximum power regenerated by the motor before current gets limited", 0.0f)
  REFLEXIO_MEMBER_VAR(float, current_scale_max, 1.0f, "", 0.0f, 1.0f)
  REFLEXIO_MEMBER_VAR(float, current_scale_min, 1.0f, "", 0.0f, 1.0f)
  REFLEXIO_UNDESCRIBED_VAR(std::uint32_t, _reserved_word, 0)  // storage that no descriptor covers
  REFLEXIO_MEMBER_VAR(float, _deprecated_60, 0.0f, "")
  REFLEXIO_MEMBER_VAR(float, _deprecated_70, 0.0f, "")
  REFLEXIO_MEMBER_VAR(float, _deprecated_80, 0.0f, "")
  REFLEXIO_MEMBER_VAR(float, _deprecated_81, 0.0f, "")
  REFLEXIO_MEMBER_VAR(float, _deprecated_82, 0.0f, "")
  REFLEXIO_MEMBER_VAR(float, _deprecated_90, 0.0f, "")
  REFLEXIO_MEMBER_VAR(float, _deprecated_100, 0.0f,
                      "Roughly describes how much of the input voltage is seen on the BEMF at low modulation. "
                      "Compensating for that at low speed helps the startup a lot.")
  REFLEXIO_MEMBER_VAR(float, d_gain_scale_start, 0.9f,
                      "Start reducing D axis current controller gain at this modulation")
  REFLEXIO_MEMBER_VAR(float, d_gain_scale_max_mod, 0.2f, "D axis current controller gain at maximum modulation")
  REFLEXIO_MEMBER_VAR(float, _deprecated_hybrid_speed_threshold, 0.0f, "")
  REFLEXIO_MEMBER_VAR(units::impedance::ohm_t, current_kp, 0.03f, "inner current control loop proportional coef")
  REFLEXIO_MEMBER_VAR(units::observer::ohm_per_second_t, current_ki, 5.0f, "inner current control loop integral coef")
  REFLEXIO_MEMBER_VAR(units::frequency::hertz_t, foc_loop_freq, 30000.0f, "low-level control loop frequency")
  REFLEXIO_MEMBER_VAR(units::time::microsecond_t, pwm_deadtime, 0.08f, "pwm dead-time compensation")
  REFLEXIO_MEMBER_VAR(bool, encoder_flipped, false,
                      "whether encoder-read angle increases for a ccw rotation of the shaft it is mounted on")
  REFLEXIO_MEMBER_VAR(units::angle::degree_t, encoder_e_offset, 0.0f,
                      "e-angle between the rotor and the encoder zero-position")
  REFLEXIO_MEMBER_VAR(float, encoder_on_rotor, 0.0f, "whether the encoder is mounted on the rotor or the output shaft")
  REFLEXIO_MEMBER_VAR(units::voltage::volt_t, hfi_voltage_start, 20.0f, "HFI voltage at start when resolving ambiguity")
  REFLEXIO_MEMBER_VAR(units::voltage::volt_t, hfi_voltage_run, 4.0f, "HFI voltage during tracking")
  REFLEXIO_MEMBER_VAR(units::voltage::volt_t, hfi_voltage_max, 10.0f, "HFI voltage during tracking at max current")
  REFLEXIO_MEMBER_VAR(units::angular_velocity::rpm_t, hfi_speed_threshold, 100000.0f,
                      "e-speed above which HFI mode switches to using the observer")
  REFLEXIO_MEMBER_VAR(float, openloop_speed_min_frac, 0.0f, "Fraction of openloop_speed at minimum motor current")
  REFLEXIO_MEMBER_VAR(sensor_mode_t_wrapper_t::EnumType, e_angle_sensor_mode, sensor_mode_t_wrapper_t::ENCODER,
                      "source of FOC e-angle")
  REFLEXIO_MEMBER_VAR(units::frequency::hertz_t, e_speed_obs_kp, 2000.0f, "kp for e-speed observer")
  REFLEXIO_MEMBER_VAR(units::angular_velocity::inv_sec_2_t, e_speed_obs_ki, 40000.0f, "ki for e-speed observer")
  REFLEXIO_MEMBER_VAR(units::inductance::millihenry_t, motor_phase_l, 0.494f, "motor phase inductance")
  REFLEXIO_MEMBER_VAR(units::impedance::ohm_t, motor_phase_r, 0.14f, "motor phase resistance")
  REFLEXIO_MEMBER_VAR(units::magnetic_flux::weber_t, motor_flux_linkage, 0.1f, "motor flux linkage")
  REFLEXIO_MEMBER_VAR(units::observer::hertz_per_weber_square_t, e_angle_obs_gain, 90000000.0f, "e-angle observer gain")
  REFLEXIO_MEMBER_VAR(float, e_angle_obs_gain_slow, 0.3f, "e-angle observer gain scaling at minimum duty cycle")
  REFLEXIO_MEMBER_VAR(float, duty_dowmramp_kp, 10.0f, "PI controller for duty control when decreasing the duty")
  REFLEXIO_MEMBER_VAR(units::frequency::hertz_t, duty_dowmramp_ki, 200.0f,
                      "PI controller for duty control when decreasing the duty")
  REFLEXIO_MEMBER_VAR(units::angular_velocity::rpm_t, openloop_speed, 400.0f, "openloop electrical speed")
  REFLEXIO_MEMBER_VAR(units::time::second_t, openloop_speed_hyst, 0.1f, "Time below min speed to activate openloop")
  REFLEXIO_MEMBER_VAR(units::time::second_t, openloop_time, 0.1f, "Time to remain in openloop")
  REFLEXIO_MEMBER_VAR(units::time::second_t, openloop_lock_time, 0.0f,
                      "Time to lock motor in beginning of open loop sequence")
  REFLEXIO_MEMBER_VAR(units::time::second_t, openloop_ramp_time, 0.1f, "Time to ramp up motor to openloop e-speed")
  REFLEXIO_MEMBER_VAR(dq_decoupling_mode_t_wrapper_t::EnumType, dq_decoupling, dq_decoupling_mode_t_wrapper_t::DISABLED,
                      "Current controller decoupling")
  REFLEXIO_MEMBER_VAR(units::inductance::millihenry_t, motor_phase_lq_ld_diff, 0.0f, "")
  REFLEXIO_MEMBER_VAR(units::angular_velocity::rpm_t, enc_speed_threshold, 100000.0f,
                      "e-speed above which encoder mode switches to using the observer")
  REFLEXIO_MEMBER_VAR(bool, run_control_in_v7, true, "Run control loop in both v0 and v7 (requires phase shunts)")
  REFLEXIO_MEMBER_VAR(bool, use_encoder_speed_extrap, true, "use encoder speed estimate to smooth out encoder readings")
  REFLEXIO_MEMBER_VAR(float, stator_sat_comp, 0.0f, "Stator saturation compensation")
  REFLEXIO_MEMBER_VAR(bool, res_temp_comp, false, "Motor resistance temperature compensation")
  REFLEXIO_MEMBER_VAR(units::temperature::celsius_t, res_temp_comp_base_temp, 25.0f,
                      "Motor resistance temperature compensation base temperature")
  REFLEXIO_MEMBER_VAR(float, current_filter_constant, 0.1f, "Currents filter constant")
  // Zero-current offsets of the three phase-current ADC channels: measured at start when
  // adc_offsets_cal_on_boot is true, used as stored otherwise.
  REFLEXIO_UNDESCRIBED_VAR((std::array<int, 3>), phase_adc_offsets, uncalibrated_phase_adc_offsets)
  // Further storage that no descriptor covers; only its initial values are fixed.
  REFLEXIO_UNDESCRIBED_VAR((std::array<std::uint32_t, 6>), _reserved_words, {})
  REFLEXIO_UNDESCRIBED_VAR(bool, _reserved_flag, true)
  REFLEXIO_UNDESCRIBED_VAR((std::array<std::uint8_t, 3>), _reserved_bytes, {})
  REFLEXIO_UNDESCRIBED_VAR(float, _reserved_value, 4000.0f)
  REFLEXIO_UNDESCRIBED_VAR(std::uint32_t, _reserved_tail, 0)
  REFLEXIO_MEMBER_VAR(float, speed_kp, 0.05f, "output speed PID kp")
  REFLEXIO_MEMBER_VAR(units::frequency::hertz_t, speed_ki, 0.021f, "output speed PID ki")
  REFLEXIO_MEMBER_VAR(units::time::second_t, speed_kd, 0.0001f, "output speed PID kd")
  REFLEXIO_MEMBER_VAR(float, speed_kd_filter, 0.2f, "Derivative term low-pass filter")
  REFLEXIO_MEMBER_VAR(units::angular_velocity::rpm_t, speed_pid_min, 1.0f,
                      "minimum speed in speed control mode - brakes below that threshold")
  REFLEXIO_MEMBER_VAR(bool, speed_pid_has_braking, true,
                      "Allow braking in speed control mode (i.e. inject current to oppose movement and slow-down as "
                      "opposed to free-wheel)")
  REFLEXIO_MEMBER_VAR(float, position_kp, 0.005f, "output position PID kp")
  REFLEXIO_MEMBER_VAR(units::frequency::hertz_t, position_ki, 0.0f, "output position PID ki")
  REFLEXIO_MEMBER_VAR(units::time::second_t, position_kd, 0.0004f, "output position PID kd")
  REFLEXIO_MEMBER_VAR(float, position_kd_filter, 0.2f, "Derivative term low-pass filter")
  REFLEXIO_MEMBER_VAR(float, position_gain_divider, 1.0f,
                      "divide PID gain by this value when error is below position_gain_scaling")
  REFLEXIO_MEMBER_VAR(float, _deprecated_placeholder_0, 0.0f, "")
  REFLEXIO_MEMBER_VAR(units::current::ampere_t, cc_min_current, 0.1f, "")
  REFLEXIO_MEMBER_VAR(float, _deprecated_placeholder_01, 0.0f, "")
  REFLEXIO_MEMBER_VAR(float, _deprecated_placeholder_02, 0.0f, "")
  REFLEXIO_MEMBER_VAR(units::time::millisecond_t, fault_stop_time, 500.0f,
                      "Ignore commands for this duration when faults occur")
  REFLEXIO_MEMBER_VAR(float, _deprecated_placeholder_20, 0.0f, "")
  REFLEXIO_MEMBER_VAR(float, _deprecated_placeholder_200, 0.0f, "")
  REFLEXIO_MEMBER_VAR(units::current::ampere_t, model_current_extrap, 0.0f,
                      "phase currents beyond which to use model currents")
  REFLEXIO_MEMBER_VAR(sensor_port_mode_wrapper_t::EnumType, position_sensor, sensor_port_mode_wrapper_t::iCMU_SPI,
                      "position sensor mode")
  REFLEXIO_MEMBER_VAR(bool, invert_direction, false, "invert the rotation convention")
  REFLEXIO_MEMBER_VAR(DeprecatedT_wrapper_t::EnumType, _deprecated_placeholder_2, DeprecatedT_wrapper_t::Deprecated, "")
  REFLEXIO_MEMBER_VAR(mc_hfi_style_wrapper_t::EnumType, hfi_flavor, mc_hfi_style_wrapper_t::HFI_ab, "")
  REFLEXIO_MEMBER_VAR(units::frequency::kilohertz_t, hfi_freq_start, 20.0f, "hfi initial frequency")
  REFLEXIO_MEMBER_VAR(units::frequency::hertz_t, state_feed_freq, 0.0f,
                      "frequency at which state is uploaded", 0.0f, 10000.0f)
  REFLEXIO_MEMBER_VAR(units::frequency::hertz_t, pid_control_freq, 1000.0f, "frequency at which the PID control runs")
  REFLEXIO_MEMBER_VAR(float, ntc_motor_beta, 3380.0f, "")
  REFLEXIO_MEMBER_VAR(MTPA_mode_wrapper_t::EnumType, mtpa_mode, MTPA_mode_wrapper_t::OFF,
                      "Maximum Torque Per Ampere algorithm mode")
  REFLEXIO_MEMBER_VAR(std::uint8_t, pole_pairs, 7, "rotor pole pair count", 1)
  REFLEXIO_MEMBER_VAR(float, gear_ratio, 1.0f,
                      "number of e-rev per output shaft rev; a negative value indicates the gear inverts the rotation "
                      "direction")
  REFLEXIO_MEMBER_VAR(float, _deprecated_placeholder_5, 0.0f, "")
  REFLEXIO_MEMBER_VAR(DeprecatedT_wrapper_t::EnumType, _deprecated_placeholder_3, DeprecatedT_wrapper_t::Deprecated, "")
  REFLEXIO_MEMBER_VAR(units::angular_velocity::rpm_per_second_t, speed_pid_max_accel, 1000.0f,
                      "maximum acceleration in speed control mode")
  REFLEXIO_MEMBER_VAR(e_angle_observer_t_wrapper_t::EnumType, e_angle_observer_type,
                      e_angle_observer_t_wrapper_t::OBSERVER_LR,
                      "Position observer type for sensorless control")
  REFLEXIO_MEMBER_VAR(icmu_calib_configuration, icmu_config, {}, "icmu calibration parameters")
  REFLEXIO_MEMBER_VAR(bool, use_multi_turn_position, false, "keep track of position outside of 0-360 deg")
  REFLEXIO_MEMBER_VAR((std::array<char, 32>), vela_name, {}, "user-friendly actuator name - if empty uses device UUID")
  REFLEXIO_MEMBER_VAR(units::angle::degree_t, encoder_offset_reverse, 0.0f, "")
  REFLEXIO_MEMBER_VAR(units::time::millisecond_t, heartbeat_timeout, 1000.0f,
                      "time since the reception of the last heartbeat message after which vela stops (as a safety "
                      "measure)")
  REFLEXIO_MEMBER_VAR(units::current::ampere_t, heartbeat_brake_current, 0.0f,
                      "brake current in the case of a missed heartbeat stop event")
  REFLEXIO_MEMBER_VAR(std::uint8_t, can_bus_id, 1, "CAN bus identifier")
  REFLEXIO_MEMBER_VAR(CAN_Baudrate_wrapper_t::EnumType, can_baudrate, CAN_Baudrate_wrapper_t::_1M, "")
  REFLEXIO_MEMBER_VAR(std::uint32_t, uart_baudrate, 115200, "")
  REFLEXIO_MEMBER_VAR(units::angle::degree_t, position_zero, 0.0f, "user-defined offset of the zero position")
  REFLEXIO_MEMBER_VAR(bool, adc_offsets_cal_on_boot, true,
                      "Measure offsets every boot - otherwise use values from config")
  REFLEXIO_MEMBER_VAR(hfi_sample_t_wrapper_t::EnumType, hfi_samples, hfi_sample_t_wrapper_t::_32,
                      "Samples per e-revolution for HFI")
  REFLEXIO_MEMBER_VAR(std::uint16_t, hfi_start_samples, 65,
                      "Number of HFI cycles used at start to resolve 180 deg ambiguity")
  REFLEXIO_MEMBER_VAR(units::time::second_t, hfi_obs_ovr_sec, 0.0f,
                      "Continue using observer for this long when entering HFI speed")
  REFLEXIO_MEMBER_VAR(units::frequency::hertz_t, hfi_gain, 0.3f, "HFI angle Correction gain")
  REFLEXIO_MEMBER_VAR(units::current::ampere_t, hfi_45deg_hyst, 0.0f,
                      "Sense vector offset hysteresis in 45deg HFI mode")
  REFLEXIO_MEMBER_VAR(units::time::second_t, position_kd_proc, 0.00035f, "position kd process")
  REFLEXIO_MEMBER_VAR(units::angle::radian_t, position_gain_scaling, 0.0f,
                      "Decrease PID-gains by position_gain_divider when the error is below this value")
  REFLEXIO_MEMBER_VAR(bool, swap_motor_phases, false,
                      "whether the phase wiring results in clock-wise rotation for a positive iq current")
};

// Stored configurations and packets depend on these sizes.
static_assert(sizeof(vela_mc_conf_t) == 612);
// Both sizes are checked because either can change alone: a small described member that lands in
// alignment padding leaves sizeof at 612 but lengthens the byte form, while a new undescribed
// field can enlarge only the memory image. The undescribed fields take 4 + 12 + 24 + 1 + 3 + 4 + 4
// = 52 of the 128 bytes between the two forms, so the byte form cannot be produced by copying the
// struct's memory. Neither check notices two members of equal size and alignment trading places,
// which would compile yet make stored values load into the wrong member.
static_assert(reflexio::serial_size_v<vela_mc_conf_t> == 484);

}  // namespace vela
