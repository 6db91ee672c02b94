// The application object's construction, start-up sequence, firmware entry, status LEDs,
// device name, link status print and the virtual motor.
#include "vela_mc/vela_mc.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "app_utils/block_indent.h"
#include "app_utils/exception.h"
#include "app_utils/make_string.h"
#include "app_utils/saturating_cast.h"
#include "bootlink/boot_flag.h"
#include "mock/mcu_reset.h"
#include "mock/sim_log.h"
#include "mock/thread_sim.h"
#include "mock/vela_mc/watchdog.h"
#include "vela_mc/board_gpio.h"
#include "vela_mc/chrono_timer.h"
#include "vela_mc/conf_store.h"
#include "vela_mc/console_printf.h"
#include "vela_mc/current_limit_rules.h"
#include "vela_mc/device_name.h"
#include "vela_mc/foc_supervisor.h"
#include "mock/vela_mc/tim_registers.h"
#include "vela_mc/hw_timer.h"
#include "vela_mc/ledpwm.h"
#include "vela_mc/motor_model_params.h"
#include "vela_mc/power_stage.h"
#include "vela_mc/registered_handlers.h"
#include "vela_mc/sys_lock_scope.h"
#include "app_threads.h"

namespace vela {
namespace {

// A control thread whose application pointer is still null has been started by mistake.
void require_application(const vela_mc_t* mc) {
  if (mc == nullptr) THROW_APP_EXCEPTION("_vela_mc not set");
}

class control_feed_thread_t : public HybridThread {
 public:
  control_feed_thread_t() : HybridThread("control::feed", TIME_INFINITE) {}
  void run_inside_loop() override {
    require_application(_vela_mc);
    _vela_mc->run_feed(period_ticks != TIME_INFINITE);
  }
  vela_mc_t* _vela_mc = nullptr;
};

class control_check_thread_t : public PeriodicThread {
 public:
  control_check_thread_t() : PeriodicThread("control::checks", std::chrono::milliseconds(1)) {}
  void run_inside_loop() override {
    require_application(_vela_mc);
    _vela_mc->run_checks(microsecond_t(std::chrono::duration<float, std::micro>(period).count()));
  }
  vela_mc_t* _vela_mc = nullptr;

 private:
  using microsecond_t = units::time::microsecond_t;
};

class leds_thread_t : public PeriodicThread {
 public:
  leds_thread_t() : PeriodicThread("comm::leds", std::chrono::milliseconds(10)) {}
  void run_inside_loop() override { vela_mc.run_leds(); }
};

// The device's firmware state, built together on first use on a simulation thread: the
// components (the command handler takes the address of vela_mc, constructed right after),
// the application, then its threads.
thread_local vela_components_t components(vela_mc);

constinit thread_local bool m_init_sequence_done = false;

void motor_model_entry() { vela_mc.on_motor_model_interrupt(); }

}  // namespace

thread_local vela_mc_t vela_mc(components);

namespace {
thread_local control_feed_thread_t feed_thread;
thread_local control_check_thread_t checks_thread;
thread_local leds_thread_t leds_thread;
}  // namespace

namespace app_threads {
HybridThread& feed() { return feed_thread; }
LoopingThread& checks() { return checks_thread; }
LoopingThread& leds() { return leds_thread; }
}  // namespace app_threads

const vela_mc_t::feed_mask_t vela_mc_t::kDefaultFeedMask = [] {
  feed_mask_t mask;
  mask.set();
  // Bits of board_temp, input_current, dutycycle, speed, input_voltage, fault, position,
  // input_power and timestamp.
  for (const int carried : {0, 2, 3, 4, 5, 6, 7, 14, 21}) mask.reset(carried);
  return mask;
}();

namespace {
// The links keep only the handler's address; it is built after them.
vela::PacketProcessor& processor_at(CommandsHandler* handler) { return *handler; }
}  // namespace

vela_components_t::vela_components_t(vela_mc_t& mc)
    : usb(processor_at(&handler)),
      uart(processor_at(&handler)),
      can(processor_at(&handler), can_frames, can_buffers),
      handler(mc),
      printer(handler),
      sampler(adc) {}

vela_mc_t::vela_mc_t(vela_components_t& components)
    : fault_monitor_t(static_cast<fault_monitor_t::owner_t&>(*this)), components(components) {}

// ---- Start-up -----------------------------------------------------------------------------------

void vela_mc_t::init(bool load_conf, bool keep_offsets) {
  init_done = false;
  totals.reset();
  avg_motor_current = avg_input_current = avg_id = avg_iq = current_average_t{};
  cycles_running = 0;
  supply_fault_count = 0;
  current_unbalance = ampere_t(0.0f);
  mismatch_filter = 0.0f;
  foc_application = this;
  // The controller's bench routines (offset detection at start-up among them) are supervised
  // by this application.
  foc_supervisor = &application_foc_supervisor();
  vela::comm::set_console_printer(&components.printer);

  if (watchdog::had_reset()) {
    watchdog::clear_reset();
    record_fault(FaultType_wrapper_t::Watchdog);
  }

  bool usable = true;
  if (load_conf) {
    if (!conf_store::init()) {
      set_fault_state(FaultType_wrapper_t::EEPROMStorage);
      usable = false;
    } else if (!read_configuration(conf)) {
      usable = false;
    }
  }

  apply_configured_limits(conf);

  power_stage::init();
  chrono_timer::init();
  // The links start once: a re-run (virtual motor disconnected) keeps them running, since
  // bringing the CAN hardware up twice connects the node to its bus twice and a second UART
  // start adds a second receive task.
  if (!links_started) {
    components.usb.init();
    components.can.set_baudrate(conf.can_baudrate);
    components.can.init(conf.can_bus_id, true);
    if (conf.uart_baudrate != 0) components.uart.init(conf.uart_baudrate);
    links_started = true;
  }

  components.sampler.connect_trace(&components.handler, &heartbeat);
  components.sampler.init();

  if (!components.encoder.init(conf.position_sensor, conf.icmu_config)) {
    set_fault_state(FaultType_wrapper_t::Encoder);
  }

  if (usable) {
    components.foc.init(&conf);
    controller_started = true;
    load_phase_offsets(keep_offsets);
  }

  feed_thread._vela_mc = this;
  checks_thread._vela_mc = this;
  feed_thread.start(NORMALPRIO);
  checks_thread.start(NORMALPRIO);

  state.input_voltage = get_bus_voltage();
  // As the checks: without a controller no sample was converted, and the temperatures stay not
  // measured.
  if (controller_ready()) {
    state.mcu_temp = components.adc.read_MCU_temperature();
    state.board_temp = get_board_temperature();
    state.motor_temp = state.board_temp;
  }

  heartbeat.configure(app_utils::saturating_cast<std::int64_t>(conf.heartbeat_timeout.value()));

  init_done = true;
  if (fault != FaultType_wrapper_t::NoFault) notify_fault_state_change();

  set_state_feed_freq(conf.state_feed_freq);

  if (conf.encoder_e_offset.value() < 0.0f) {
    offset_detection_pending = true;
    // 16 PWM periods; nothing to wait for without a running controller.
    const float f = controller_started ? get_sampling_frequency_now().value() : 0.0f;
    holdoff = millisecond_t(f > 0.0f ? 16.0f / f * 1000.0f : 0.0f);
  }
}

void vela_mc_t::apply_configured_limits(const vela_mc_conf_t& configuration) {
  limits = configured_current_limits(configuration);
}

void vela_mc_t::load_phase_offsets(bool keep_offsets) {
  phase_adc_offsets_t& offsets = components.adc.phase_offsets;
  if (keep_offsets || !conf.adc_offsets_cal_on_boot) {
    for (std::size_t i = 0; i < 3; ++i) {
      offsets.offsets[i] = static_cast<std::uint16_t>(conf.phase_adc_offsets[i]);
    }
    offsets.reset();
    return;
  }
  components.adc.calibrate_phase_adc_offsets(kOffsetCalibrationPeriods);
  for (std::size_t i = 0; i < 3; ++i) conf.phase_adc_offsets[i] = offsets.offsets[i];
}

void vela_mc_t::deinit() {
  if (!controller_started) return;
  components.foc.deinit();
  controller_started = false;
}

void vela_mc_t::reboot() { NVIC_SystemReset(); }

void mc_init() {
  utils::sys_lock_scope_t::init();
  hw::init_gpio();
  ledpwm::init();
  vela_mc.init(true, false);
  leds_thread.start(NORMALPRIO);
  m_init_sequence_done = true;
}

bool init_sequence_done() { return m_init_sequence_done; }

// ---- Status LEDs --------------------------------------------------------------------------------

void vela_mc_t::run_leds() {
  using led = ledpwm::LedType_wrapper_t;
  ledpwm::set_intensity(led::Run, is_running() ? 1.0f : 0.2f);
  const FaultType present = fault;
  if (present != FaultType_wrapper_t::NoFault) {
    // The fault code as a count of 250 ms flashes.
    for (int i = 0; i < static_cast<int>(present); ++i) {
      ledpwm::set_intensity(led::Fault, 1.0f);
      chThdSleepMilliseconds(250);
      ledpwm::set_intensity(led::Fault, 0.0f);
      chThdSleepMilliseconds(250);
    }
    chThdSleepMilliseconds(500);
  } else if (components.can.has_fault()) {
    components.printer.print("CAN Fault:", components.can.get_can_fault());
    ledpwm::set_intensity(led::Fault, 0.1f);
    chThdSleepMilliseconds(500);
    ledpwm::set_intensity(led::Fault, 0.0f);
    chThdSleepMilliseconds(500);
  } else {
    ledpwm::set_intensity(led::Fault, 0.0f);
  }
}

// ---- Name, console ------------------------------------------------------------------------------

std::string_view vela_mc_t::get_name(const vela_mc_conf_t& configuration) {
  return get_device_name(configuration);
}

void vela_mc_t::print_comm_state() {
  // The registry is shared by every simulated device; only this device's links are printed.
  if (USBAdapter* usb = ::comm::registered_handlers.usb.load(); usb == &components.usb) {
    usb->print_status(&vela::comm::printf);
  }
  if (UARTAdapter* uart = ::comm::registered_handlers.uart.load(); uart == &components.uart) {
    uart->print_status(&vela::comm::printf);
  }
  CommandsHandler& handler = components.handler;
  const CANAdapter& can = components.can;
  handler.printf("CAN rx_frame_drop_count: %d", static_cast<int>(can.rx_frame_drop_count()));
  handler.printf("CAN rx_invalid_crc_count: %d", static_cast<int>(can.rx_invalid_crc_count()));
  handler.printf("CAN rx_multi_frame_drop_count: %d",
                 static_cast<int>(can.rx_multi_frame_drop_count()));
}

void vela_mc_t::print_control_state() { components.foc.print_state(); }

void vela_mc_t::send_hfi_L(std::uint8_t index, units::inductance::microhenry_t inductance) {
  components.handler.send_hfi_L(index, inductance);
}

void vela_mc_t::set_reply_sender(PacketSender& sender) { components.handler.set_sender(&sender); }

// ---- Virtual motor ------------------------------------------------------------------------------

void vela_mc_t::motor_model_connect() {
  if (model_connected) return;
  release_motor();
  update_motor_model_params(conf);
  saved_adc_regular_handler = hw::adc::m_adc_regular_handler;
  saved_adc_injected_handler = hw::adc::m_adc_injected_handler;
  const bool timer_was_running = hw::timer::is_started();
  if (timer_was_running) hw::timer::stop();
  hw::adc::set_adc_interrupt_handlers(&motor_model_entry, saved_adc_injected_handler);
  components.motor_model.set_phase(units::angle::radian_t(components.foc.get_phase()));
  if (conf.e_angle_sensor_mode == sensor_mode_t_wrapper_t::ENCODER) components.encoder.deinit();
  swap_adc_readings();
  update_adc_mock();
  model_connected = true;
  if (timer_was_running) hw::timer::start();
}

void vela_mc_t::motor_model_disconnect() {
  release_motor();
  model_connected = false;
  model_failure.reset();
  if (hw::timer::is_started()) hw::timer::stop();
  swap_adc_readings();
  init(false, true);
}

void vela_mc_t::swap_adc_readings() {
  for (std::size_t i = 0; i < 3; ++i) {
    std::swap(components.adc.phase_readings(i), components.model_adc_readings[i]);
  }
}

void vela_mc_t::update_motor_model_params(const vela_mc_conf_t& configuration) {
  vela::update_motor_model_params(configuration, components.motor_model.hw);
}

void vela_mc_t::on_motor_model_interrupt() {
  update_motor_model();
  if (saved_adc_regular_handler != nullptr) saved_adc_regular_handler();
  if (saved_adc_injected_handler != nullptr) saved_adc_injected_handler();
}

void vela_mc_t::update_motor_model() {
  if (model_failure.has_value()) return;
  // The legs as the timer drives them: the board's outputs stay off while the virtual motor
  // is connected, so its duties come from the compare and top registers (controller's
  // duties), with every leg driven while the controller runs.
  motor_model_t& model = components.motor_model;
  const TIM_TypeDef& pwm = *hw::timer::TIM_PWM;
  const bool driven = components.foc.pwm_started || is_running();
  for (std::size_t i = 0; i < 3; ++i) {
    const float duty = pwm.top_active == 0 ? 0.5f
                                           : static_cast<float>(pwm.compare_active[i]) /
                                                 static_cast<float>(pwm.top_active);
    model.duty[i] = driven ? duty : motor_model_state_t::kFloating;
    model.bridge_enable[i] = driven ? 1.0f : 0.0f;
  }
  try {
    model.run_motor_simulation(hw::timer::get_pwm_period());
  } catch (const app_utils::Exception& failure) {
    // A load the model integrates beyond the float range, or parameters it cannot step with,
    // must not end the device: as on a fault, the bridge stops in the interrupt, and the
    // readings show a motor at rest until the checks thread has disconnected the model. Only
    // this path allocates (the model's error, once): keeping it shares the error's text.
    model_failure = failure;
    model.rest();
    stop_pwm_isr();
  }
  update_adc_mock();
}

void vela_mc_t::disconnect_failed_motor_model() {
  const std::atomic<std::int32_t>* const verbosity = mock::log::verbosity_level_ptr;
  if (verbosity != nullptr && verbosity->load() > 0) {
    std::string_view reason = app_utils::stripTrace(model_failure->what());
    reason.remove_prefix(std::min(reason.size(), reason.find_first_not_of(" \n")));
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
        mock::threads::ThreadSimulationContext::instance().timeNow().time_since_epoch());
    const app_utils::BlockIndent line(app_utils::make_string(
        mock::log::sim_context_name, "virtual motor disconnected after a failed step:", reason, "@", now));
  }
  motor_model_disconnect();
}

void vela_mc_t::update_adc_mock() { hw::adc::update_mock_values(components.adc, components.motor_model); }

}  // namespace vela

void vela_mc_main() {
  vela::mc_init();
  bootlink::set_boot_arg(0);
  for (;;) {
    chThdSleep(1000);
    const utils::sys_lock_scope_t critical;
    static_cast<void>(chVTGetTimeStampI());
  }
}
