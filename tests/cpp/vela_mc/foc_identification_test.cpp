// Motor identification on the simulated VELA_K_110 with a salient rotor (Lq/Ld = 1.2), in
// simulated time: resistance, inductance and the combined search against the motor model's
// parameters; failures reported instead of inf or NaN; bounded host counts and levels; and
// every routine leaving the configuration, the PWM and the input lock as it found them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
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

// Watches a routine millisecond by millisecond, per input lock it takes (one per measurement):
// the duty cycle the injection amplitude of its configuration copy stands for, and the peak
// of its current ramp.
struct RoutineWatch {
  std::vector<float> duties;
  std::vector<float> ramp_peaks;
};

RoutineWatch watch_routine(FocTestDevice& device, std::chrono::milliseconds limit) {
  RoutineWatch w;
  int seen = device.app.input_locks_taken;
  for (auto t = 0ms; t < limit && !device.routine_done; t += 1ms) {
    device.run_for(1ms);
    device.rethrow_if_errored();
    const vela::foc_controller_t& c = device.controller();
    if (device.app.input_locks_taken != seen) {
      seen = device.app.input_locks_taken;
      w.duties.push_back(0.0f);
      w.ramp_peaks.push_back(0.0f);
    }
    if (w.duties.empty()) continue;
    if (c.conf != &device.app.conf &&
        c.conf->e_angle_sensor_mode == vela::sensor_mode_t_wrapper_t::HFI) {
      const float amplitude = device.app.get_input_voltage_filtered().value() * 0.57735026f;
      w.duties.back() = c.conf->hfi_voltage_start.value() / amplitude;
    }
    w.ramp_peaks.back() = std::fmax(w.ramp_peaks.back(), std::fabs(c.current_cmd_d.value()));
  }
  return w;
}

TEST_F(FocIdentification, InductanceAtACurrentTriesDutiesUpToTheBound) {
  microhenry_t l(0.0f);
  device.start_routine([&] {
    l = device.controller().measure_inductance_current(ampere_t(1000.0f), 3, nullptr);
  });
  const RoutineWatch w = watch_routine(device, 5000ms);
  ASSERT_TRUE(device.routine_done);
  std::vector<float> expected;
  for (float d = 0.02f; d < 0.5f; d *= 1.5f) expected.push_back(d);
  expected.push_back(expected.back());  // the measurement itself
  ASSERT_EQ(w.duties.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(w.duties[i], expected[i], 1e-3f * expected[i]) << i;
  }
  EXPECT_NEAR(l.value(), 550.0f, 55.0f);
  expect_restored();
}

TEST_F(FocIdentification, TheCombinedSearchFallsBackToHalfTheMaximumCurrent) {
  device.model.hw.res = units::impedance::milliohm_t(200.0f);
  device.command([&] { device.app.conf.phase_current_max = ampere_t(5.0f); });
  saved = bytes_of(device.app.conf);
  ohm_t r(0.0f);
  microhenry_t l(0.0f);
  microhenry_t diff(0.0f);
  bool result = false;
  device.start_routine([&] { result = device.controller().measure_res_ind(r, l, &diff, 100); });
  const RoutineWatch w = watch_routine(device, 20000ms);
  ASSERT_TRUE(device.routine_done);
  EXPECT_TRUE(result);
  // The search, the measurement, then the inductance's duty search at no current.
  const std::vector<float> expected{0.5f, 0.75f, 1.125f, 1.6875f, 2.5f};
  ASSERT_GT(w.ramp_peaks.size(), expected.size());
  EXPECT_EQ(w.ramp_peaks[expected.size()], 0.0f);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(w.ramp_peaks[i], expected[i], 1e-4f) << i;
  }
  EXPECT_NEAR(r.value(), 0.2f, 0.01f);
  EXPECT_NEAR(l.value(), 550.0f, 55.0f);
  EXPECT_NEAR(diff.value(), 100.0f, 30.0f);
  EXPECT_TRUE(device.console.contains("measured resistance: 0.2"));
  expect_restored();
}

// With the search's fixed gains (kp 0.001 ohm, ki 1 ohm/s) the current settles with a time
// constant of about R / ki, 0.71 s on this motor's 0.71 ohm winding: longer than the ramp and
// the 500 ms pause, so no step reaches its current. The search fails as a whole and hands back
// no NaN as a result.
TEST_F(FocIdentification, TheCombinedSearchReportsAFailureAndNoNaN) {
  ohm_t r(1.0f);
  microhenry_t l(2.0f);
  microhenry_t diff(3.0f);
  bool result = true;
  run([&] { result = device.controller().measure_res_ind(r, l, &diff, 100); });
  EXPECT_FALSE(result);
  EXPECT_EQ(r.value(), 1.0f);
  EXPECT_EQ(l.value(), 2.0f);
  EXPECT_EQ(diff.value(), 3.0f);
  EXPECT_TRUE(device.console.contains("failed ramping current to 0.50 A"));
  EXPECT_TRUE(device.console.contains("resistance and inductance search failed"));
  for (const std::string& line : device.console.lines) {
    EXPECT_EQ(line.find("nan"), std::string::npos) << line;
  }
  expect_restored();
}

// Host requests that would size a loop beyond reason or divide by zero are refused before the
// motor is touched: no lock taken, nothing driven.
struct RefusedRequest {
  const char* name;
  std::function<float(vela::foc_controller_t&)> request;
  const char* message;
};

class FocIdentificationRefuses : public FocIdentification,
                                 public testing::WithParamInterface<RefusedRequest> {};

TEST_P(FocIdentificationRefuses, BeforeDrivingTheMotor) {
  float result = 0.0f;
  run([&] { result = GetParam().request(device.controller()); });
  EXPECT_TRUE(std::isnan(result));
  EXPECT_TRUE(device.console.contains(GetParam().message)) << device.console.lines.size();
  EXPECT_EQ(device.app.input_locks_taken, 0);
  expect_restored();
}

INSTANTIATE_TEST_SUITE_P(
    HostInput, FocIdentificationRefuses,
    testing::Values(
        RefusedRequest{"NoSamples",
                       [](vela::foc_controller_t& c) {
                         return c.measure_resistance(ampere_t(2.0f), 0).value();
                       },
                       "sample count 0 out of range"},
        RefusedRequest{"EndlessSamples",
                       [](vela::foc_controller_t& c) {
                         return c.measure_resistance(ampere_t(2.0f), ~std::uint64_t{0}).value();
                       },
                       "out of range"},
        RefusedRequest{"ZeroCurrent",
                       [](vela::foc_controller_t& c) {
                         return c.measure_resistance(ampere_t(0.0f), 10).value();
                       },
                       "current 0.00 A out of range"},
        RefusedRequest{"CurrentBeyondThePhaseLimit",
                       [](vela::foc_controller_t& c) {
                         return c.measure_resistance(ampere_t(1e6f), 10).value();
                       },
                       "out of range"},
        RefusedRequest{"NaNCurrent",
                       [](vela::foc_controller_t& c) {
                         return c.measure_resistance(ampere_t(std::nanf("")), 10).value();
                       },
                       "out of range"},
        RefusedRequest{"ZeroDuty",
                       [](vela::foc_controller_t& c) {
                         return c.measure_inductance(dutycycle_t(0.0f), 10, nullptr, nullptr)
                             .value();
                       },
                       "duty cycle 0.000 gives no injection"},
        RefusedRequest{"FullDuty",
                       [](vela::foc_controller_t& c) {
                         return c.measure_inductance(dutycycle_t(1.0f), 10, nullptr, nullptr)
                             .value();
                       },
                       "duty cycle 1.000 gives no injection"},
        RefusedRequest{"NoCycles",
                       [](vela::foc_controller_t& c) {
                         return c.measure_inductance(dutycycle_t(0.1f), 0, nullptr, nullptr)
                             .value();
                       },
                       "cycle count 0 out of range"}),
    [](const testing::TestParamInfo<RefusedRequest>& info) { return info.param.name; });

TEST_F(FocIdentification, AFaultEndsTheResistanceMeasurement) {
  device.app.fault = vela::FaultType_wrapper_t::OverCurrent;
  ohm_t r(0.0f);
  run([&] { r = device.controller().measure_resistance(ampere_t(2.0f), 100); });
  EXPECT_TRUE(std::isnan(r.value()));
  EXPECT_TRUE(device.console.contains("fault found: OverCurrent"));
  EXPECT_EQ(device.app.input_locks_taken, 1);
  expect_restored();
}

TEST_F(FocIdentification, AFaultEndsTheInductanceMeasurementSilently) {
  device.app.fault = vela::FaultType_wrapper_t::OverVoltage;
  microhenry_t l(0.0f);
  microhenry_t diff(0.0f);
  run([&] { l = device.controller().measure_inductance(dutycycle_t(0.1f), 5, nullptr, &diff); });
  EXPECT_TRUE(std::isnan(l.value()));
  EXPECT_TRUE(std::isnan(diff.value()));
  EXPECT_FALSE(device.console.contains("fault found"));
  expect_restored();
}

TEST_F(FocIdentification, ACurrentTheLoopCannotReachFails) {
  // Almost no integral action: the loop never builds the voltage for the current.
  device.command([&] {
    device.app.conf.current_ki = units::observer::ohm_per_second_t(0.0f);
    device.app.conf.current_kp = units::impedance::ohm_t(0.001f);
  });
  saved = bytes_of(device.app.conf);
  ohm_t r(0.0f);
  run([&] { r = device.controller().measure_resistance(ampere_t(2.0f), 50); });
  EXPECT_TRUE(std::isnan(r.value()));
  EXPECT_TRUE(device.console.contains("failed ramping current to 2.00 A: "));
  expect_restored();
}

TEST_F(FocIdentification, InductanceWithoutSaliencyReportsTheFailedInjection) {
  device.model.hw.ld = microhenry_t(550.0f);
  device.model.hw.lq = microhenry_t(550.0f);
  device.model.hw.mag_sat_frac = 0.0f;
  microhenry_t l(0.0f);
  run([&] { l = device.controller().measure_inductance(dutycycle_t(0.1f), 5, nullptr, nullptr); });
  EXPECT_TRUE(std::isnan(l.value()));
  EXPECT_TRUE(device.console.contains("failed HFI init"));
  expect_restored();
}

// An exception in the middle of a routine (here from the console) still hands the motor back.
TEST_F(FocIdentification, AnInterruptedRoutineStillRestoresEverything) {
  device.command([&] { vela::comm::set_console_printer(nullptr); });
  bool threw = false;
  run([&] {
    try {
      device.controller().measure_resistance(ampere_t(2.0f), 20);
    } catch (const std::exception&) {
      threw = true;
    }
  });
  EXPECT_TRUE(threw);
  expect_restored();
}

TEST_F(FocIdentification, WithoutASupervisorTheRoutinesSayWhatIsMissing) {
  device.command([] { vela::foc_supervisor = nullptr; });
  std::string message;
  run([&] {
    try {
      device.controller().measure_resistance(ampere_t(2.0f), 20);
    } catch (const std::exception& e) {
      message = e.what();
    }
  });
  EXPECT_NE(message.find("none is published on this thread"), std::string::npos) << message;
  EXPECT_EQ(device.controller().control_mode, mode::None);
}

}  // namespace
