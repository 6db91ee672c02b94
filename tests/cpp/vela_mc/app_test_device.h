// Test helper: a motor controller running the whole firmware (vela_mc_main) on its simulation
// thread over the hardware mocks and the motor physics of one product model, with its flash
// kept across simulated resets. Tests reach the firmware through on_thread, which runs on the
// simulation thread while the simulation holds; a reply sender captures what the device sends.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <string_view>
#include <utility>

#include "capturing_sender.h"
#include "mock/vela/can_bus.h"
#include "mock/vela_mc/can_hw.h"
#include "mock/vela_mc/device_links.h"
#include "mock/vela_mc/bare_mc_simulation.h"
#include "mock/vela_mc/motor_model.h"
#include "mock/vela_mc/watchdog.h"
#include "test_support/reboot_filter.h"
#include "test_support/thread_can_bus.h"
#include "vela_mc/hwconf/vela_profiles.h"
#include "vela_mc/vela_mc.h"

namespace vela_mc_test {

using namespace std::chrono_literals;

class AppTestDevice : public vela::mock::BareMCSimulation {
 public:
  // Start-up (offset calibration over 4000 PWM periods, controller, threads) takes about
  // 70 ms of simulated time.
  static constexpr std::chrono::microseconds kStartUp = 200ms;

  explicit AppTestDevice(std::string_view name = "app",
                         vela::VelaModel type = vela::VelaModel_wrapper_t::VELA_K_110,
                         std::function<void()> firmware = [] { vela_mc_main(); })
      : vela::mock::BareMCSimulation(std::move(firmware), name) {
    model.init(vela::get_defaults(type), vela::initial_state_t{}, vela::env_state_t{});
  }
  ~AppTestDevice() override {
    try {
      stop();
    } catch (...) {  // the test has seen the error already
    }
  }

  vela::motor_model_t* get_motor_model() override { return &model; }
  // Only on the simulation thread (the mocks call it there).
  vela::ADCAdapter& get_adc_adapter() const override { return vela::vela_mc.adcAdapter(); }
  const vela::vela_mc_conf_t* get_mc_configuration() const override { return &vela::vela_mc.conf; }

  void sim_thread_local_init_hook() override {
    vela::mock::BareMCSimulation::sim_thread_local_init_hook();
    vela::mock::external_environment = &model.env;
    if (watchdog_reset_pending) {
      watchdog::mock::set_was_triggered();
      watchdog_reset_pending = false;
    }
    // Naming the bus also links the simulated CAN hardware layer in.
    vela::mock::plugged_can_bus = can_bus;
  }
  // The adapter of this thread dies with it: it must leave the bus first.
  void sim_thread_local_deinit_hook() override {
    vela_test::leave_plugged_can_bus(can_bus);
    vela::mock::BareMCSimulation::sim_thread_local_deinit_hook();
  }
  void update_world(microseconds now, microseconds dt) override {
    vela::mock::BareMCSimulation::update_world(now, dt);
    model.run_motor_simulation(units::time::microsecond_t(static_cast<float>(dt.count())));
  }
  bool filter_out_error(const std::exception_ptr& error) override {
    if (!vela_test::is_reboot(error)) return false;
    ++reboots;
    // The next start reports the watchdog reset, as the device simulation does.
    watchdog_reset_pending = watchdog::had_reset();
    return true;
  }

  // Starts the firmware and runs it through its start-up; replies go to `host`.
  void boot() {
    start();
    run(kStartUp);
    on_thread([this] { vela::vela_mc.set_reply_sender(host); });
  }
  // Runs f on the simulation thread now; the simulation holds afterwards.
  void on_thread(std::function<void()> f) { run_custom_task("test", std::move(f), true, true); }
  // Reads a value on the simulation thread.
  template <class F>
  auto read(F f) {
    decltype(f()) value{};
    on_thread([&] { value = f(); });
    return value;
  }

  vela::motor_model_t model;
  // The bus the device's CAN transport joins at start; none by default.
  comm::can::CANBus* can_bus = nullptr;
  CapturingSender host;
  std::atomic<int> reboots{0};
  bool watchdog_reset_pending = false;
};

}  // namespace vela_mc_test
