// The motor controller's firmware application: the object that holds the firmware's
// components together (links, command handler, console printer, ADC and position-sensor
// adapters, field-oriented controller, virtual motor), owns the configuration, the fault state
// and history, the current limits, the energy and charge totals, the heartbeat and the state
// feed, and runs the per-interrupt work of the device. One instance per simulated device
// (thread-local `vela::vela_mc`), started by the firmware entry `vela_mc_main`.
//
// Threads of the application: "control::feed" (state feed and fault reports), "control::checks"
// (every 1 ms: heartbeat, link time-outs, temperatures, current limits, fault hold-off,
// phase-current balance) and "comm::leds" (status LEDs every 10 ms); the state sampler's
// "comm::trace" sends samples.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <string_view>

#include "app_utils/exception.h"
#include "app_utils/record_enums.h"
#include "app_utils/reflexio_view.h"
#include "app_utils/units.h"
#include "mock/ChibiOS/ch.h"
#include "mock/vela_mc/motor_model.h"
#include "vela_mc/adc_adapter.h"
#include "vela_mc/can_adapter.h"
#include "vela_mc/can_frame.h"
#include "vela_mc/current_average.h"
#include "vela_mc/current_limits.h"
#include "vela_mc/encoder_adapter.h"
#include "vela_mc/energy_totals.h"
#include "vela_mc/fault_monitor.h"
#include "vela_mc/feed_state.h"
#include "vela_mc/foc_application.h"
#include "vela_mc/foc_controller.h"
#include "vela_mc/heartbeat.h"
#include "vela_mc/hw_adc.h"
#include "vela_mc/mc_commands_handler.h"
#include "vela_mc/printer.h"
#include "vela_mc/state_sampler.h"
#include "vela_mc/uart_adapter.h"
#include "vela_mc/usb_adapter.h"
#include "vela_mc/vela_mc_conf.h"

namespace vela {

class vela_mc_t;

// The firmware's components, built in this order (the links before the command handler they
// deliver to: they keep only its address; the sampler after the ADC adapter it reads).
struct vela_components_t {
  // The ADC groups' readings while the virtual motor feeds them, swapped with the groups'
  // own while it is connected.
  using adc_readings_t = std::array<std::uint16_t, 4>;

  explicit vela_components_t(vela_mc_t& mc);
  vela_components_t(const vela_components_t&) = delete;
  vela_components_t& operator=(const vela_components_t&) = delete;

  USBAdapter usb;
  UARTAdapter uart;
  std::array<::comm::can::rx_can_frame_t, 64> can_frames{};
  std::array<::comm::can::multi_frame_rx_buffer_t, 1> can_buffers{};
  CANAdapter can;
  CommandsHandler handler;
  ::comm::Printer printer;
  std::array<adc_readings_t, 3> model_adc_readings{};
  ADCAdapter adc;
  EncoderAdapter encoder;
  foc_controller_t foc;
  motor_model_t motor_model;
  StateSampler sampler;
};

class vela_mc_t : public foc_application_t, private fault_monitor_t::owner_t, public fault_monitor_t {
 public:
  using FaultType = vela::FaultType;
  using ampere_t = units::current::ampere_t;
  using volt_t = units::voltage::volt_t;
  using degree_t = units::angle::degree_t;
  using rpm_t = units::angular_velocity::rpm_t;
  using dutycycle_t = units::dutycycle_dim::dutycycle_t;
  using microsecond_t = units::time::microsecond_t;
  using millisecond_t = units::time::millisecond_t;
  using second_t = units::time::second_t;
  using hertz_t = units::frequency::hertz_t;
  using celsius_t = units::temperature::celsius_t;
  using feed_mask_t = std::bitset<22>;

  // Every state member left out of the feed but board_temp, input_current, dutycycle, speed,
  // input_voltage, fault, position, input_power and timestamp.
  static const feed_mask_t kDefaultFeedMask;
  // First-order filters of the fed bus voltage (per interrupt) and temperatures (per check).
  static constexpr float kInputVoltageFilter = 0.02f;
  static constexpr float kTemperatureFilter = 0.1f;
  // Phase-offset measurement at start-up, in PWM periods.
  static constexpr std::uint64_t kOffsetCalibrationPeriods = 4000;
  // The state feed's period while an input lock holds and no periodic feed runs, in ticks:
  // 50 Hz, the rate a client's feed starts at.
  static constexpr sysinterval_t kLockedFeedPeriod = CH_CFG_ST_FREQUENCY / 50;

  // Scope of an input lock: motion inputs are refused and the heartbeat is widened to one
  // minute while it lives. Locks nest (calibrations, stores, sample sends may overlap): inputs
  // stay locked and the heartbeat wide until the last one ends. Without a periodic feed, the
  // state goes out at kLockedFeedPeriod while a lock holds (see follow_input_locks).
  class InputLock {
   public:
    explicit InputLock(vela_mc_t& mc);
    ~InputLock();
    InputLock(const InputLock&) = delete;
    InputLock& operator=(const InputLock&) = delete;

   private:
    vela_mc_t& mc;
  };

  explicit vela_mc_t(vela_components_t& components);
  vela_mc_t(const vela_mc_t&) = delete;
  vela_mc_t& operator=(const vela_mc_t&) = delete;
  ~vela_mc_t() override = default;

  // ---- Start-up and life cycle (on a firmware thread) -----------------------------------------
  // The start-up sequence: counters, watchdog record, configuration (from the store when
  // load_conf), limits, links, sensor, controller and phase offsets (stored ones when
  // keep_offsets or not calibrating on boot), control threads, first measurements, heartbeat,
  // feed rate, offset detection.
  void init(bool load_conf, bool keep_offsets);
  // Stops the controller; nothing when it never started.
  void deinit();
  // A simulated MCU reset; does not return.
  [[noreturn]] void reboot();
  bool is_init_done() const { return init_done; }

  // The configured name, else "vela_mc-" and the unique id's 24 upper-case hex digits.
  static std::string_view get_name(const vela_mc_conf_t& conf);
  // Each registered link's counters, then the CAN receive counters, as console text.
  void print_comm_state();
  void print_control_state();
  void send_hfi_L(std::uint8_t index, units::inductance::microhenry_t inductance) override;
  // The board has no beeper.
  void say_bip(hertz_t /*frequency*/, millisecond_t /*duration*/, float /*duty*/) {}
  void set_reply_sender(PacketSender& sender);

  // ---- Virtual motor ------------------------------------------------------------------------------
  // Feeds the ADC from the firmware's own motor model, run from the PWM outputs in the ADC
  // interrupt; nothing when already connected.
  void motor_model_connect();
  // Back to the board's readings, then init(false, true).
  void motor_model_disconnect();
  // The model's pole pairs, resistance, flux linkage and inductances from the configuration.
  void update_motor_model_params(const vela_mc_conf_t& configuration);
  // The ADC regular handler while connected: model step, then the handlers it replaced.
  void on_motor_model_interrupt();
  // One model step from the PWM outputs. A step the model fails (its state beyond the float
  // range, parameters it cannot step with) rests the model and releases the motor; the model
  // is not stepped again, and the checks thread disconnects it.
  void update_motor_model();
  void update_adc_mock();

  // ---- Components -----------------------------------------------------------------------------
  USBAdapter& usbAdapter() { return components.usb; }
  UARTAdapter& uartAdapter() { return components.uart; }
  CANAdapter& canAdapter() { return components.can; }
  CommandsHandler& commandsHandler() { return components.handler; }
  ::comm::Printer& printer() { return components.printer; }
  ADCAdapter& adcAdapter() { return components.adc; }
  EncoderAdapter& encoder() { return components.encoder; }
  const EncoderAdapter& encoder() const override { return components.encoder; }
  foc_controller_t& foc_instance() override { return components.foc; }
  foc_controller_t& get_controller() { return components.foc; }
  motor_model_t& motor_model() { return components.motor_model; }
  StateSampler& stateSampler() { return components.sampler; }
  const motor_model_t& motor_model() const override { return components.motor_model; }
  ADCAdapter& adc_adapter() override { return components.adc; }
  bool motor_model_connected() const override { return model_connected; }

  // ---- Faults, checks, heartbeat ------------------------------------------------------------------
  // (record_fault, set_fault_state, notify_fault_state_change, clear_fault_state,
  // reset_encoder_fault, get_fault, get_fault_history and the fault members come from
  // fault_monitor_t.)
  // set_fault_state, and the bridge off when the fault is new (interrupt context).
  void fault_stop_isr(FaultType code);
  // fault_stop_isr inside the critical section; from threads.
  void fault_stop(FaultType code);
  // The application's part of every control interrupt.
  void on_adc_interrupt(microsecond_t dt) override;
  // One pass of the checks thread's measurements and faults, dt its nominal period.
  void periodic_checks_update(microsecond_t dt);
  // Brakes the running motor as configured when the heartbeat has expired.
  void check_heartbeat();
  // With a negative configured encoder_e_offset, starts the controller's HFI tracking.
  bool run_encoder_offset_detection();
  // The bus voltage and board temperature of the present ADC readings.
  volt_t get_bus_voltage() const;
  celsius_t get_board_temperature() const;

  // ---- Motion commands and input gating -----------------------------------------------------------
  float e_to_m_sign() const override;
  float encoder_e_ratio(const vela_mc_conf_t& configuration) const override;
  float encoder_e_ratio() const { return encoder_e_ratio(conf); }
  void set_dutycycle(dutycycle_t duty);
  void brake_now();
  void set_current(ampere_t current, ampere_t second);
  void set_current_rel(float relative);
  void set_speed_target(rpm_t speed);
  void set_e_speed_target(rpm_t e_speed);
  void set_position_target(degree_t angle);
  void set_brake_current(ampere_t current);
  void set_brake_current_rel(float relative);
  void set_lockbrake(ampere_t current);
  void set_lockbrake_rel(float relative);
  void release_motor();
  void stop_pwm_isr();
  bool is_running() const;
  // True once the controller stopped; false when timeout passed first.
  bool wait_for_motor_release(second_t timeout);
  // Marks an input event; false during a fault hold-off, an input lock (unless overridden)
  // and before start-up has finished.
  bool is_input_allowed();
  // Inputs pass despite input locks from now on.
  void lock_override_once() { lock_override = true; }

  // ---- Readings ---------------------------------------------------------------------------------------
  degree_t get_phase() const;
  degree_t get_phase_from_encoder() const;
  rpm_t get_e_speed() const;
  rpm_t get_output_speed() const override;
  rpm_t get_output_speed_from_encoder() const;
  degree_t get_output_position(bool apply_zero) const override;
  dutycycle_t get_dutycycle_target() const;
  dutycycle_t get_output_dutycycle() const;
  hertz_t get_sampling_frequency_now() const;
  ampere_t get_tot_current() const;
  ampere_t get_tot_current_filtered() const;
  ampere_t get_tot_current_in() const;
  ampere_t get_tot_current_in_filtered() const;
  ampere_t get_abs_motor_current_unbalance() const;
  ampere_t get_tot_current_directional() const;
  ampere_t get_tot_current_directional_filtered() const;
  microsecond_t get_last_adc_meas_duration() const;
  microsecond_t get_last_tim_update_duration() const;
  microsecond_t get_last_adc_isr_duration() const;
  volt_t get_input_voltage_filtered() const { return state.input_voltage; }
  celsius_t temp_fet_filtered() const { return state.board_temp; }
  celsius_t temp_motor_filtered() const override { return state.motor_temp; }
  celsius_t temp_mcu_filtered() const { return state.mcu_temp; }
  second_t get_uptime() const;
  ampere_t read_reset_avg_motor_current();
  ampere_t read_reset_avg_input_current();
  ampere_t read_reset_avg_id();
  ampere_t read_reset_avg_iq();
  units::charge::ampere_hour_t get_charge_drawn(bool reset);
  units::charge::ampere_hour_t get_charge_regened(bool reset);
  units::energy::watt_hour_t get_energy_drawn(bool reset);
  units::energy::watt_hour_t get_energy_regened(bool reset);
  // Fills limits from the configuration and the present temperatures, speed and bus voltage;
  // BoardOverheat or MotorOverheat above a hard temperature limit, else NoFault.
  FaultType update_current_limits(current_limits_t& limits) const;
  const current_limits_t& current_limits() const override { return limits; }

  // ---- State feed -------------------------------------------------------------------------------------
  // Above 1000 Hz: ignored; at most 0 Hz (or NaN): periodic feed off; else the period in
  // ticks and a wake-up.
  void set_state_feed_freq(hertz_t frequency);
  // One feed pass now (nothing while neither the periodic feed nor an input lock's runs).
  void upload_state_once();
  // The period of the periodic feed in RTOS ticks (TIME_INFINITE: none), as last set; an input
  // lock's feed does not show here.
  sysinterval_t state_feed_period() const;
  feed_state_t& refresh_mc_state();

  // ---- Configuration ----------------------------------------------------------------------------------
  vela_mc_conf_t& get_configuration() { return conf; }
  // Applies the view's whole record, restarting only what changed; sets conf_dirty. A record the
  // controller cannot run with (vela_mc/runnable_configuration.h) changes nothing.
  void set_configuration(const reflexio::reflexio_view<const vela_mc_conf_t>& view);
  // Stores the record (conf when null) with the motor released and inputs locked; a failure
  // sets EEPROMWrite. A stored conf clears conf_dirty.
  bool store_configuration(const vela_mc_conf_t* record);
  // A failure, or a stored record the controller cannot run with (vela_mc/runnable_configuration.h),
  // sets EEPROMRead; the record then holds the declared defaults.
  bool read_configuration(vela_mc_conf_t& record);
  // position_zero = the output angle before zero and direction; stored when asked.
  bool set_output_position_zero(bool store);
  // position_zero = angle (negated with invert_direction); stored when asked. A non-finite
  // angle changes nothing and gives false.
  bool set_output_position_zero(degree_t angle, bool store);

  // ---- Thread bodies ------------------------------------------------------------------------------------
  // One pass of "control::checks" (period: its nominal period).
  void run_checks(microsecond_t period);
  // One pass of "control::feed"; periodic says whether the feed runs periodically.
  void run_feed(bool periodic);
  // One pass of "comm::leds".
  void run_leds();

  // ---- State ----------------------------------------------------------------------------------------------
  vela_components_t& components;
  feed_state_t state;
  feed_mask_t feed_mask = kDefaultFeedMask;
  vela_mc_conf_t conf;
  std::uint32_t cycles_running = 0;
  std::int32_t supply_fault_count = 0;
  current_average_t avg_motor_current;
  current_average_t avg_input_current;
  current_average_t avg_id;
  current_average_t avg_iq;
  energy_totals_t totals;
  ampere_t current_unbalance{0.0f};
  float mismatch_filter = 0.0f;
  // Set by every input check, cleared by the next control interrupt (a sampler trigger).
  bool input_event = false;
  // The limits in force (the controller reads the first four).
  current_limits_t limits;
  bool init_done = false;
  // Input locks held now (they nest).
  int input_locked = 0;
  // The periodic feed's period as set (set_state_feed_freq); the feed thread's own period also
  // follows the input locks.
  sysinterval_t feed_period = TIME_INFINITE;
  // The feed thread's next pass is the wake-up that started an input lock's feed.
  bool locked_feed_starting = false;
  bool lock_override = false;
  bool offset_detection_pending = true;
  hw::adc::adc_handler_t saved_adc_regular_handler = nullptr;
  hw::adc::adc_handler_t saved_adc_injected_handler = nullptr;
  bool model_connected = false;
  // The error of the virtual motor's failed step until the model is disconnected.
  std::optional<app_utils::Exception> model_failure;
  heartbeat_t heartbeat;
  // Changed by set_configuration and not stored since.
  bool conf_dirty = false;

 private:
  // fault_monitor_t::owner_t
  void fill_fault_context(fault_context_t& entry) override;
  void wake_state_feed() override;
  millisecond_t fault_stop_time() const override { return conf.fault_stop_time; }

  // A procedure under an input lock holds the thread of the command that started it, so that
  // link answers no state request until it ends: without a periodic feed, the feed thread
  // sends the state at kLockedFeedPeriod while a lock holds, from one period after the first
  // lock on (a short lock sends none), and stops with the last lock.
  void follow_input_locks();
  void apply_configured_limits(const vela_mc_conf_t& configuration);
  void load_phase_offsets(bool keep_offsets);
  // Whether the controller was initialised: without it (unusable configuration) motion
  // commands, stops and deinit leave the controller alone.
  bool controller_ready() const { return controller_started; }
  void swap_adc_readings();
  // Logs the model's failure and disconnects it; on a thread, since disconnecting waits.
  void disconnect_failed_motor_model();

  bool controller_started = false;
  bool links_started = false;
};

// The application of the calling simulation thread, built on its first use there.
extern thread_local vela_mc_t vela_mc;

// Critical section, board, LEDs, the application's start-up, "comm::leds"; then
// init_sequence_done() is true.
void mc_init();
bool init_sequence_done();

}  // namespace vela

// The motor controller's firmware entry: mc_init, the boot argument cleared, then idles in
// 100 ms sleeps. Never returns; a simulated reset leaves it through the reboot exception.
[[noreturn]] void vela_mc_main();
