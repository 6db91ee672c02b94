// The calibration procedures on the whole motor-controller firmware of a simulated VELA_K_110
// with its motor physics, in simulated time: the flux linkage against the model's, the
// configuration each procedure leaves exactly as it found it, the input lock released, the
// motor released, failures instead of inf or NaN, bounded host requests, the state sent while
// the motor turns, and the iC-MU run streaming the sensor's recorded raw table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "app_test_device.h"
#include "fed_states.h"
#include "app_utils/reflexio.h"
#include "mock/ChibiOS/ch.h"
#include "mock/vela_mc/encoder_bus.h"
#include "vela_mc/console_printf.h"
#include "vela_mc/feed_state.h"
#include "vela_mc/foc_supervisor.h"
#include "vela_mc/mc_calib.h"

namespace {

using namespace std::chrono_literals;
using units::current::ampere_t;
using units::magnetic_flux::milliweber_t;
using vela_mc_test::AppTestDevice;
using vela_mc_test::fed_states;

std::vector<std::byte> bytes_of(const vela::vela_mc_conf_t& c) {
  std::vector<std::byte> bytes(reflexio::serial_size_v<vela::vela_mc_conf_t>);
  reflexio::to_bytes(c, bytes);
  return bytes;
}

// A procedure run on a firmware thread of its own, as the console runs it.
struct Procedure {
  std::function<void()> body;
  bool done = false;
};

void procedure_main(void* argument) {
  auto* procedure = static_cast<Procedure*>(argument);
  procedure->body();
  procedure->done = true;
  chThdRelease(chThdGetSelfX());
}

class McCalib : public testing::Test {
 protected:
  void SetUp() override {
    // Little load: the duty-cycle run settles at speed with a small current.
    device.model.env.friction = units::torque::newton_meter_per_rpm_t(1e-5f);
    device.boot();
    // The application as the controller's supervisor (its start-up does not publish it yet).
    device.on_thread([] { vela::foc_supervisor = &vela::application_foc_supervisor(); });
    // The motor's own resistance, as identified before.
    device.on_thread([this] {
      vela::vela_mc_conf_t next = vela::vela_mc.conf;
      next.motor_phase_r = units::impedance::ohm_t(device.model.hw.res);
      vela::vela_mc.set_configuration(
          reflexio::reflexio_view<const vela::vela_mc_conf_t>{{}, &next});
    });
    saved = device.read([] { return bytes_of(vela::vela_mc.conf); });
  }

  void run(std::function<void()> f, std::chrono::milliseconds limit = 40000ms) {
    Procedure procedure{std::move(f)};
    device.on_thread([&] {
      chThdCreateStatic(nullptr, 0, NORMALPRIO, procedure_main, &procedure);
    });
    for (auto t = 0ms; t < limit && !procedure.done; t += 10ms) {
      device.run(10ms);
      device.rethrow_if_errored();
    }
    ASSERT_TRUE(procedure.done);
  }

  bool console_has(const std::string& text) const {
    for (const auto& packet : device.host.packets) {
      if (packet.empty() || packet[0] != std::byte{21}) continue;
      const std::string line(reinterpret_cast<const char*>(packet.data()) + 1, packet.size() - 1);
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The configuration as found, no input lock, the motor released.
  void expect_restored() {
    EXPECT_EQ(device.read([] { return bytes_of(vela::vela_mc.conf); }), saved);
    EXPECT_EQ(device.read([] { return vela::vela_mc.input_locked; }), 0);
    EXPECT_FALSE(device.read([] { return vela::vela_mc.is_running(); }));
  }

  float model_milliwebers() const { return milliweber_t(device.model.hw.flux_linkage).value(); }

  // The open-loop procedure at this current, duty 0.3 and 3000 erpm/s, with the model's own
  // resistance and mean inductance.
  struct openloop_result_t {
    bool result = false;
    milliweber_t linkage{0.0f};
    milliweber_t undriven{-1.0f};
    std::uint64_t samples = 0;
  };
  openloop_result_t measure_openloop(ampere_t current) {
    openloop_result_t out;
    const auto r = units::impedance::ohm_t(device.model.hw.res);
    const auto l = (device.model.hw.ld + device.model.hw.lq) / 2;
    run([&] {
      out.result = vela::mc_calib::measure_flux_linkage_openloop(current, 0.3f, 3000.0f, r, l, out.linkage,
                                                                 out.undriven, out.samples);
    });
    return out;
  }

  AppTestDevice device;
  std::vector<std::byte> saved;
};

TEST_F(McCalib, NoFaultNeedsNoWait) {
  bool clear = false;
  run([&] { clear = vela::mc_calib::wait_until_no_fault(100.0f); });
  EXPECT_TRUE(clear);
}

TEST_F(McCalib, FluxLinkageAtADutyCycleMatchesTheModel) {
  milliweber_t linkage(0.0f);
  float duty_after = 0.0f;
  run([&] {
    // The console's own thread watches the duty the procedure left before it released.
    linkage = vela::mc_calib::measure_flux_linkage(0.2f);
    duty_after = vela::vela_mc.get_controller().duty_target.value();
  });
  EXPECT_NEAR(linkage.value(), model_milliwebers(), 0.05f * model_milliwebers());
  // The ramp's last step.
  EXPECT_NEAR(duty_after, 0.198f, 1e-6f);
  expect_restored();
}

TEST_F(McCalib, FluxLinkageOfAHeldMotorIsAFailureNotInfinity) {
  device.model.env.stiction_torque = units::torque::newton_meter_t(100.0f);
  milliweber_t linkage(0.0f);
  run([&] { linkage = vela::mc_calib::measure_flux_linkage(0.05f); });
  EXPECT_TRUE(std::isnan(linkage.value()));
  EXPECT_TRUE(console_has("linkage measure error - motor not turning"));
  expect_restored();
}

// An exception inside the procedure (here: its console line without a console) still unlocks,
// releases and restores.
TEST_F(McCalib, AnInterruptedProcedureStillRestoresEverything) {
  device.model.env.stiction_torque = units::torque::newton_meter_t(100.0f);
  device.on_thread([] { vela::comm::set_console_printer(nullptr); });
  bool threw = false;
  run([&] {
    try {
      vela::mc_calib::measure_flux_linkage(0.05f);
    } catch (const std::exception&) {
      threw = true;
    }
  });
  EXPECT_TRUE(threw);
  expect_restored();
}

TEST_F(McCalib, FluxLinkageRefusesADutyOutOfRange) {
  for (const float duty : {0.0f, 1.5f, std::nanf("")}) {
    milliweber_t linkage(0.0f);
    run([&] { linkage = vela::mc_calib::measure_flux_linkage(duty); });
    EXPECT_TRUE(std::isnan(linkage.value())) << duty;
  }
  EXPECT_TRUE(console_has("linkage measure error - duty 1.500 out of range"));
  expect_restored();
}

// Whatever the spin-up gives, the procedure ends on the configuration it found, unlocked and
// released, and never hands on a linkage the observer gain cannot divide by.
TEST_F(McCalib, OpenLoopLeavesTheConfigurationAsItFoundIt) {
  const openloop_result_t measured = measure_openloop(ampere_t(2.0f));
  if (measured.result) {
    EXPECT_GT(measured.linkage.value(), 0.0f);
    EXPECT_TRUE(std::isfinite(measured.linkage.value()));
  } else {
    EXPECT_TRUE(console_has("linkage measure error - "));
  }
  expect_restored();
}

// On a healthy motor the open-loop field carries the rotor up to the duty target, and the
// linkage comes out close to the motor's own. The procedure subtracts the resistive drop from
// the voltage magnitude as if both were in line, which reads low by about R I / speed
// (0.36 mWb here); a small current keeps that inside the tolerance. The coasting motor's
// back-EMF over its speed has no such term: it comes out closer still.
TEST_F(McCalib, OpenLoopSpinUpMeasuresTheModelsFluxLinkage) {
  const openloop_result_t measured = measure_openloop(ampere_t(0.5f));
  EXPECT_TRUE(measured.result);
  EXPECT_FALSE(console_has("failed spin-up"));
  EXPECT_NEAR(measured.linkage.value(), model_milliwebers(), 0.1f * model_milliwebers());
  EXPECT_GT(measured.samples, 100u);
  EXPECT_NEAR(measured.undriven.value(), model_milliwebers(), 0.03f * model_milliwebers());
  expect_restored();
}

// A procedure holds the thread of the command that started it, so the device answers no state
// request while the motor turns under it: without a feed of the host's, the state goes out
// anyway, every 20 ms, with the speed the motor turns at.
struct TurningProcedure {
  const char* name;
  void (*body)(const vela::motor_model_t& model);
  float fastest_rpm;  // the output speed it drives the lightly loaded motor to
};

class McCalibState : public McCalib, public testing::WithParamInterface<TurningProcedure> {};

TEST_P(McCalibState, GoesOutWhileTheMotorTurnsWithoutAFeed) {
  ASSERT_EQ(device.read([] { return vela::vela_mc.state_feed_period(); }), TIME_INFINITE);
  device.host.packets.clear();
  run([this] { GetParam().body(device.model); });
  const std::vector<vela::feed_state_t> states = fed_states(device.host.packets);
  ASSERT_GT(states.size(), 50u) << "no state while the procedure ran";
  float fastest = 0.0f;
  for (std::size_t i = 0; i < states.size(); ++i) {
    ASSERT_TRUE(std::isfinite(states[i].speed.value())) << "state " << i;
    fastest = std::max(fastest, std::fabs(states[i].speed.value()));
    if (i > 0) {
      EXPECT_EQ(states[i].timestamp - states[i - 1].timestamp, 20u) << "state " << i;
    }
  }
  EXPECT_NEAR(fastest, GetParam().fastest_rpm, 0.1f * GetParam().fastest_rpm);
  // Over with the procedure.
  device.host.packets.clear();
  device.run(100ms);
  EXPECT_TRUE(fed_states(device.host.packets).empty());
  expect_restored();
}

INSTANTIATE_TEST_SUITE_P(
    Procedures, McCalibState,
    testing::Values(TurningProcedure{"FluxLinkageAtADutyCycle",
                                     [](const vela::motor_model_t&) { vela::mc_calib::measure_flux_linkage(0.1f); },
                                     450.0f},
                    TurningProcedure{"FluxLinkageFromAnOpenLoopSpinUp",
                                     [](const vela::motor_model_t& model) {
                                       milliweber_t linkage(0.0f);
                                       milliweber_t undriven(0.0f);
                                       std::uint64_t samples = 0;
                                       vela::mc_calib::measure_flux_linkage_openloop(
                                           ampere_t(0.5f), 0.3f, 3000.0f, units::impedance::ohm_t(model.hw.res),
                                           (model.hw.ld + model.hw.lq) / 2, linkage, undriven, samples);
                                     },
                                     1350.0f}),
    [](const testing::TestParamInfo<TurningProcedure>& info) { return info.param.name; });

struct OpenloopRequest {
  const char* name;
  float current;
  float duty;
  float acceleration;
  float ohms;
  float microhenries;
};

class McCalibOpenloopRefuses : public McCalib,
                               public testing::WithParamInterface<OpenloopRequest> {};

TEST_P(McCalibOpenloopRefuses, BeforeTouchingTheMotorOrTheConfiguration) {
  const OpenloopRequest& q = GetParam();
  milliweber_t linkage(5.0f);
  milliweber_t undriven(6.0f);
  std::uint64_t n = 7;
  bool result = true;
  run([&] {
    result = vela::mc_calib::measure_flux_linkage_openloop(
        ampere_t(q.current), q.duty, q.acceleration, units::impedance::ohm_t(q.ohms),
        units::inductance::microhenry_t(q.microhenries), linkage, undriven, n);
  });
  EXPECT_FALSE(result);
  EXPECT_TRUE(console_has("linkage measure error - request out of range"));
  EXPECT_EQ(linkage.value(), 5.0f);
  EXPECT_EQ(undriven.value(), 6.0f);
  EXPECT_EQ(n, 7u);
  expect_restored();
}

INSTANTIATE_TEST_SUITE_P(
    HostInput, McCalibOpenloopRefuses,
    testing::Values(OpenloopRequest{"NoCurrent", 0.0f, 0.3f, 3000.0f, 0.7f, 750.0f},
                    OpenloopRequest{"CurrentBeyondThePhaseLimit", 1e6f, 0.3f, 3000.0f, 0.7f, 750.0f},
                    OpenloopRequest{"NoAcceleration", 2.0f, 0.3f, 0.0f, 0.7f, 750.0f},
                    OpenloopRequest{"NaNAcceleration", 2.0f, 0.3f, std::nanf(""), 0.7f, 750.0f},
                    OpenloopRequest{"DutyBeyondOne", 2.0f, 1.5f, 3000.0f, 0.7f, 750.0f},
                    OpenloopRequest{"NegativeResistance", 2.0f, 0.3f, 3000.0f, -1.0f, 750.0f},
                    OpenloopRequest{"InfiniteInductance", 2.0f, 0.3f, 3000.0f, 0.7f,
                                    std::numeric_limits<float>::infinity()}),
    [](const testing::TestParamInfo<OpenloopRequest>& info) { return info.param.name; });

TEST_F(McCalib, EncoderRunStreamsTheRecordedRawTable) {
  device.on_thread([] {
    vela::vela_mc_conf_t next = vela::vela_mc.conf;
    next.position_sensor = vela::sensor_port_mode_wrapper_t::iCMU_SPI;
    vela::vela_mc.set_configuration(reflexio::reflexio_view<const vela::vela_mc_conf_t>{{}, &next});
  });
  saved = device.read([] { return bytes_of(vela::vela_mc.conf); });
  device.host.packets.clear();
  bool result = false;
  run([&] { result = vela::mc_calib::calibrate_encoder(50); });
  EXPECT_TRUE(result);
  std::vector<std::pair<std::uint16_t, std::uint16_t>> raw;
  for (const auto& p : device.host.packets) {
    if (p.size() == 5 && p[0] == std::byte{248}) {
      raw.emplace_back(std::to_integer<std::uint16_t>(p[1]) | std::to_integer<std::uint16_t>(p[2]) << 8,
                       std::to_integer<std::uint16_t>(p[3]) | std::to_integer<std::uint16_t>(p[4]) << 8);
    }
  }
  ASSERT_EQ(raw.size(), 50u);
  // Consecutive entries of the sensor's recorded tracks, from wherever the recording stood.
  const auto& leading = vela::mock::icmu_raw_leading;
  const auto& trailing = vela::mock::icmu_raw_trailing;
  std::size_t start = 0;
  while (start < leading.size() &&
         !(trailing[start] == raw[0].first && leading[start] == raw[0].second)) {
    ++start;
  }
  ASSERT_LT(start, leading.size());
  for (std::size_t k = 0; k < raw.size(); ++k) {
    const std::size_t i = (start + k) % leading.size();
    EXPECT_EQ(raw[k].first, trailing[i]) << k;
    EXPECT_EQ(raw[k].second, leading[i]) << k;
    EXPECT_NE(raw[k].first, 0u);
  }
  expect_restored();

}

// The controller's identification through the application: its input lock, fault state and
// sampler.
TEST_F(McCalib, ResistanceThroughTheApplicationMatchesTheModel) {
  device.model.env.stiction_torque = units::torque::newton_meter_t(100.0f);
  // The product's own configuration (dead time, current gains) rather than the record's.
  device.on_thread([] {
    const vela::vela_mc_conf_t product =
        vela::get_default_configuration(vela::VelaModel_wrapper_t::VELA_K_110, "app");
    vela::vela_mc.set_configuration(
        reflexio::reflexio_view<const vela::vela_mc_conf_t>{{}, &product});
  });
  saved = device.read([] { return bytes_of(vela::vela_mc.conf); });
  int locks_during = 0;
  units::impedance::ohm_t r(0.0f);
  run([&] {
    r = vela::vela_mc.get_controller().measure_resistance(ampere_t(2.0f), 100);
    locks_during = vela::vela_mc.input_locked;
  });
  const float model = units::impedance::ohm_t(device.model.hw.res).value();
  EXPECT_NEAR(r.value(), model, 0.05f * model);
  EXPECT_EQ(locks_during, 0);
  EXPECT_TRUE(console_has("Measured R: "));
  expect_restored();
}

TEST_F(McCalib, EncoderRunWithoutASensorChangesNoConfiguration) {
  bool result = false;
  run([&] { result = vela::mc_calib::calibrate_encoder(5); });
  EXPECT_TRUE(result);
  expect_restored();
}

TEST_F(McCalib, EncoderRunRefusesAnEndlessCount) {
  bool result = true;
  run([&] { result = vela::mc_calib::calibrate_encoder(~std::uint32_t{0}); });
  EXPECT_FALSE(result);
  EXPECT_TRUE(console_has("out of range"));
  expect_restored();
}

}  // namespace
