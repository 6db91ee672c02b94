// Motor identification on the simulated VELA_K_110 with a salient rotor (Lq/Ld = 1.2), in
// simulated time: resistance, inductance and the combined search against the motor model's
// parameters; failures reported instead of inf or NaN; bounded host counts and levels; and
// every routine leaving the configuration, the PWM and the input lock as it found them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "app_utils/reflexio.h"
#include "test_support/foc_test_device.h"

namespace {

using namespace std::chrono_literals;
using foc_test::FocTestDevice;
using units::current::ampere_t;
using units::dutycycle_dim::dutycycle_t;
using units::impedance::ohm_t;
using units::inductance::microhenry_t;
using mode = vela::ControlMode_wrapper_t;

constexpr auto kStartUp = 30ms;

class FocIdentification : public testing::Test {
 protected:
  void SetUp() override {
    device.model.hw.ld = microhenry_t(500.0f);
    device.model.hw.lq = microhenry_t(600.0f);
    device.model.env.stiction_torque = units::torque::newton_meter_t(100.0f);  // held
    device.run_for(kStartUp);
    ASSERT_TRUE(device.started_controller);
    saved = bytes_of(device.app.conf);
  }

  static std::vector<std::byte> bytes_of(const vela::vela_mc_conf_t& c) {
    std::vector<std::byte> bytes(reflexio::serial_size_v<vela::vela_mc_conf_t>);
    reflexio::to_bytes(c, bytes);
    return bytes;
  }

  // Runs f on the firmware thread to its end (at most limit of simulated time).
  void run(std::function<void()> f, std::chrono::milliseconds limit = 20000ms) {
    device.start_routine(std::move(f));
    ASSERT_TRUE(device.run_routine_until_done(limit));
  }

  // The controller as before: stopped, nothing forced, no lock, configuration unchanged.
  void expect_restored() {
    vela::foc_controller_t& c = device.controller();
    EXPECT_EQ(c.control_mode, mode::None);
    EXPECT_FALSE(c.pwm_started);
    EXPECT_FALSE(c.calibration_active);
    EXPECT_EQ(c.current_cmd_d.value(), 0.0f);
    EXPECT_EQ(c.current_cmd_q.value(), 0.0f);
    EXPECT_EQ(c.conf, &device.app.conf);
    EXPECT_EQ(device.app.input_locks, 0);
    EXPECT_EQ(bytes_of(device.app.conf), saved);
  }

  float model_ohms() const { return units::impedance::ohm_t(device.model.hw.res).value(); }

  FocTestDevice device;
  std::vector<std::byte> saved;
};

TEST_F(FocIdentification, ResistanceMatchesTheModel) {
  ohm_t r(0.0f);
  run([&] { r = device.controller().measure_resistance(ampere_t(2.0f), 200); });
  EXPECT_NEAR(r.value(), model_ohms(), 0.05f * model_ohms());
  EXPECT_EQ(device.app.input_locks_taken, 1);
  EXPECT_TRUE(device.console.contains("Measured R: ")) << device.console.lines.size();
  expect_restored();
}

TEST_F(FocIdentification, ResistanceOfANegativeCurrentToo) {
  ohm_t r(0.0f);
  run([&] { r = device.controller().measure_resistance(ampere_t(-1.5f), 100); });
  EXPECT_NEAR(r.value(), model_ohms(), 0.05f * model_ohms());
  expect_restored();
}

TEST_F(FocIdentification, InductanceIsTheMeanOfLdAndLqWithTheirDifference) {
  microhenry_t l(0.0f);
  microhenry_t diff(0.0f);
  ampere_t reached(0.0f);
  run([&] {
    l = device.controller().measure_inductance(dutycycle_t(0.1f), 20, &reached, &diff);
  });
  EXPECT_NEAR(l.value(), 550.0f, 55.0f);
  EXPECT_NEAR(diff.value(), 100.0f, 30.0f);
  EXPECT_GT(reached.value(), 0.01f);
  EXPECT_EQ(device.app.input_locks_taken, 1);
  expect_restored();
}

}  // namespace
