// Test helper: a motor-controller device for the tests of the hardware mocks. It fills the
// bare motor-controller simulation (vela::mock::BareMCSimulation) with a motor model that stands still unless a
// test moves it, an ADC adapter and a configuration; its firmware is the test's function.
// Everything the firmware records is written on the simulation thread and read by the test
// after the run.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <utility>

#include "mock/ChibiOS/ch.h"
#include "mock/thread_sim.h"
#include "mock/vela_mc/device_links.h"
#include "mock/vela_mc/bare_mc_simulation.h"
#include "mock/vela_mc/motor_model.h"
#include "vela_mc/adc_adapter.h"
#include "vela_mc/sys_lock_scope.h"
#include "vela_mc/vela_mc_conf.h"

namespace mock_test {

using namespace std::chrono_literals;

// Simulated time since zero on the calling simulation thread.
inline std::chrono::microseconds sim_time_now() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
      mock::threads::ThreadSimulationContext::instance().timeNow().time_since_epoch());
}

class TestMcDevice : public vela::mock::BareMCSimulation {
 public:
  // firmware runs once the simulation runs; the run ends when it returns, unless it idles.
  explicit TestMcDevice(std::function<void()> firmware, std::string_view name = "test_mc")
      : vela::mock::BareMCSimulation(
            [this, firmware = std::move(firmware)] {
              utils::sys_lock_scope_t::init();
              firmware();
            },
            name) {
    model.init(vela::motor_hw_params_t{}, vela::initial_state_t{}, vela::env_state_t{});
  }

  // The firmware of a device that keeps running: sleeps until the simulation stops.
  static void idle() {
    for (;;) chThdSleepMilliseconds(1000);
  }

  ~TestMcDevice() override {
    try {
      stop();
    } catch (...) {  // the test has seen the error already, or does not care
    }
  }

  vela::motor_model_t* get_motor_model() override { return has_model ? &model : nullptr; }
  vela::ADCAdapter& get_adc_adapter() const override { return adc; }
  const vela::vela_mc_conf_t* get_mc_configuration() const override {
    return has_configuration ? &configuration : nullptr;
  }

  void sim_thread_local_init_hook() override {
    vela::mock::BareMCSimulation::sim_thread_local_init_hook();
    vela::mock::external_environment = &model.env;
  }

  bool is_sample_ready() const { return sample_ready; }
  void clear_sample_ready() { sample_ready = false; }
  bool is_sync_sampling_with_isr() const { return sync_sampling_with_isr; }

  vela::motor_model_t model;
  bool has_model = true;
  mutable vela::ADCAdapter adc;
  vela::vela_mc_conf_t configuration;
  bool has_configuration = true;
};

}  // namespace mock_test
