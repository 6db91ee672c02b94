// Test and benchmark support: a motor-controller simulation made of the PWM timer, ADC and
// encoder-bus mocks, the motor physics of one product model and the field-oriented
// controller, with a small application around the controller in place of the firmware's
// application object (also the supervisor of the controller's bench routines, with a console
// that keeps its lines). Commands go in through run_custom_task; state is read while paused;
// blocking routines run on the firmware's own thread (start_routine).
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mock/ChibiOS/ch.h"
#include "mock/vela_mc/device_links.h"
#include "mock/vela_mc/bare_mc_simulation.h"
#include "mock/vela_mc/motor_model.h"
#include "vela_mc/adc_adapter.h"
#include "vela_mc/angle_math.h"
#include "vela_mc/chrono_timer.h"
#include "vela_mc/console_printf.h"
#include "vela_mc/current_limit_rules.h"
#include "vela_mc/encoder_adapter.h"
#include "vela_mc/foc_application.h"
#include "vela_mc/foc_controller.h"
#include "vela_mc/foc_supervisor.h"
#include "vela_mc/hwconf/vela_profiles.h"
#include "vela_mc/output_kinematics.h"
#include "vela_mc/printer.h"
#include "vela_mc/sys_lock_scope.h"
#include "vela_mc/vela_mc_conf.h"
#include "vela_comm/packet_interfaces.h"

namespace foc_test {

using namespace std::chrono_literals;

// The application around the controller: configuration, current limits from the configured
// phase and supply limits, output speed and position as the firmware computes them, and a
// record of the voltage vector against its limit at every control interrupt. As supervisor it
// counts input locks, heartbeat resets and sampler starts, keeps every configuration handed
// to it, and reports the fault the test sets.
class TestApplication : public vela::foc_application_t, public vela::foc_supervisor_t {
 public:
  vela::foc_controller_t& foc_instance() override { return controller; }
  vela::ADCAdapter& adc_adapter() override { return adc; }
  const vela::EncoderAdapter& encoder() const override { return sensor; }
  bool motor_model_connected() const override { return false; }
  const vela::motor_model_t& motor_model() const override { return *model; }
  const vela::current_limits_t& current_limits() const override { return limits; }
  float encoder_e_ratio(const vela::vela_mc_conf_t& c) const override {
    return vela::encoder_e_ratio(c);
  }
  float e_to_m_sign() const override { return vela::e_to_m_sign(conf); }
  units::angular_velocity::rpm_t get_output_speed() const override {
    return units::angular_velocity::rpm_t(controller.get_e_speed().value() /
                                          (static_cast<float>(conf.pole_pairs) * conf.gear_ratio));
  }
  units::angle::degree_t get_output_position(bool apply_zero) const override {
    return vela::output_position(conf, sensor.get_absolute_angle(), apply_zero);
  }
  units::temperature::celsius_t temp_motor_filtered() const override {
    return model->motor_temp;
  }
  void on_adc_interrupt(units::time::microsecond_t /*dt*/) override {
    ++control_interrupts;
    if (!controller.is_running()) return;
    float m = std::fabs(controller.max_modulation);
    m = std::fmin(std::fmax(m, 0.0f), conf.dutycycle_max.value());
    const float v_max = 0.57735026f * m * controller.v_supply.value();
    const float v = std::hypot(controller.vd_applied.value(), controller.vq_applied.value());
    worst_voltage_excess = std::fmax(worst_voltage_excess, v - v_max);
  }

  void send_hfi_L(std::uint8_t index, units::inductance::microhenry_t inductance) override {
    hfi_plot.emplace_back(index, inductance.value());
  }

  void enter_input_lock() override {
    ++input_locks;
    ++input_locks_taken;
  }
  void leave_input_lock() override { --input_locks; }
  vela::FaultType_wrapper_t::EnumType get_fault() const override { return fault; }
  units::voltage::volt_t get_input_voltage_filtered() const override {
    return controller.v_supply;
  }
  void set_configuration(const vela::vela_mc_conf_t& next) override {
    controller.apply_configuration(next);
    conf = next;
    ++configurations_set;
  }
  void reset_heartbeat() override { ++heartbeat_resets; }
  void start_sampling(vela::SamplingMode_wrapper_t::EnumType /*mode*/, std::int32_t /*count*/,
                      std::size_t decimation, vela::SampleSendMode_wrapper_t::EnumType /*send*/,
                      bool /*repeat*/) override {
    sampler_decimations.push_back(decimation);
  }

  void set_limits_from_configuration() { limits = vela::configured_current_limits(conf); }

  vela::vela_mc_conf_t conf;
  vela::current_limits_t limits;
  vela::ADCAdapter adc;
  vela::EncoderAdapter sensor;
  vela::foc_controller_t controller;
  const vela::motor_model_t* model = nullptr;
  long control_interrupts = 0;
  // The injection's plot points sent, (index, microhenries).
  std::vector<std::pair<std::uint8_t, float>> hfi_plot;
  // The most the applied voltage vector exceeded its limit while running (volts).
  float worst_voltage_excess = -1e9f;
  // Supervisor records.
  vela::FaultType_wrapper_t::EnumType fault = vela::FaultType_wrapper_t::NoFault;
  int input_locks = 0;
  int input_locks_taken = 0;
  int configurations_set = 0;
  int heartbeat_resets = 0;
  std::vector<std::size_t> sampler_decimations;
};

// The device console: every text packet's text, one entry per packet.
struct ConsoleLines : vela::PacketSender {
  bool send_packet(const std::byte* data, std::size_t size) override {
    if (size > 0) lines.emplace_back(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (!lines.empty() && !lines.back().empty() && lines.back().back() == '\0') {
      lines.back().pop_back();
    }
    return true;
  }
  bool contains(std::string_view text) const {
    for (const std::string& line : lines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> lines;
};

// One simulated actuator of the given model running the controller. The firmware starts the
// position sensor named by the configuration, then the controller, then idles.
class FocTestDevice : public vela::mock::BareMCSimulation {
 public:
  explicit FocTestDevice(vela::VelaModel type = vela::VelaModel_wrapper_t::VELA_K_110,
                         std::string_view name = "foc_test")
      : vela::mock::BareMCSimulation([this] { firmware(); }, name) {
    app.conf = vela::get_default_configuration(type, name);
    model.init(vela::get_defaults(type), vela::initial_state_t{}, vela::env_state_t{});
    app.model = &model;
  }
  ~FocTestDevice() override {
    try {
      stop();
    } catch (...) {  // the test has seen the error already
    }
  }

  vela::motor_model_t* get_motor_model() override { return &model; }
  vela::ADCAdapter& get_adc_adapter() const override { return app.adc; }
  const vela::vela_mc_conf_t* get_mc_configuration() const override { return &app.conf; }

  void sim_thread_local_init_hook() override {
    vela::mock::BareMCSimulation::sim_thread_local_init_hook();
    vela::mock::external_environment = &model.env;
    vela::foc_application = &app;
    vela::foc_supervisor = &app;
    vela::comm::set_console_printer(&printer);
  }
  void update_world(microseconds now, microseconds dt) override {
    vela::mock::BareMCSimulation::update_world(now, dt);
    model.run_motor_simulation(units::time::microsecond_t(static_cast<float>(dt.count())));
  }

  // Runs f on the simulation thread (a firmware command) and leaves the simulation paused.
  void command(const std::function<void()>& f) { run_custom_task("command", f, true, true); }
  // Runs the simulation for d of simulated time.
  void run_for(std::chrono::microseconds d) { run(d); }

  vela::foc_controller_t& controller() { return app.controller; }

  // Hands a blocking routine to the firmware's thread, which starts it within a millisecond.
  void start_routine(std::function<void()> f) {
    command([&] {
      routine = std::move(f);
      routine_done = false;
    });
  }
  // Runs until the routine has returned, at most limit; true when it has.
  bool run_routine_until_done(std::chrono::milliseconds limit) {
    for (auto t = 0ms; t < limit && !routine_done; t += 10ms) {
      run_for(10ms);
      rethrow_if_errored();
    }
    return routine_done;
  }

  mutable TestApplication app;
  vela::motor_model_t model;
  ConsoleLines console;
  comm::Printer printer{console};
  bool started_controller = false;
  std::function<void()> routine;
  bool routine_done = true;

 private:
  void firmware() {
    utils::sys_lock_scope_t::init();
    chrono_timer::init();
    app.set_limits_from_configuration();
    if (app.conf.position_sensor != vela::sensor_port_mode_wrapper_t::Sensorless) {
      app.sensor.init(app.conf.position_sensor, app.conf.icmu_config);
    }
    app.controller.init(&app.conf);
    started_controller = true;
    for (;;) {
      chThdSleepMilliseconds(1);
      if (routine) {
        const std::function<void()> f = std::move(routine);
        routine = nullptr;
        f();
        routine_done = true;
      }
    }
  }
};

}  // namespace foc_test
