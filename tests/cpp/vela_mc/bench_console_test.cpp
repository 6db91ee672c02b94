// Bench routines started from the console of a simulated VELA_K_110 with its shipped
// heartbeat (1000 ms), in simulated time: the host's console keeps the link busy and sends
// no heartbeat while a routine runs, so the routines must neither trip the heartbeat nor,
// when something does stop the motor, report what the motor never did.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "../mock/mc_console_exchange.h"
#include "mock/ChibiOS/ch.h"
#include "test_support/record_fuzz.h"
#include "vela_mc/vela_mc.h"

namespace {

using namespace std::chrono_literals;
using mc_sim_test::ConsoleAnswer;
using mc_sim_test::Texts;
using units::angle::degree_t;

// The live offset before a detection; a failed one must leave it so.
constexpr float kConfiguredOffset = 123.0f;

float degrees_apart(float a, float b) { return std::fabs(std::remainder(a - b, 360.0f)); }

bool contains(const Texts& texts, const std::string& text) {
  for (const std::string& t : texts) {
    if (t == text) return true;
  }
  return false;
}

std::optional<float> number_after(const Texts& texts, const char* format) {
  for (const std::string& t : texts) {
    float value = 0.0f;
    if (std::sscanf(t.c_str(), format, &value) == 1) return value;
  }
  return std::nullopt;
}

class BenchConsole : public testing::Test {
 protected:
  // Boots the device with the motor's true sensor offset; the configuration is the shipped
  // one but for its (wrong) encoder offset.
  void boot(float true_offset) {
    sim.initial_sim_state.hardware.encoder_e_offset = degree_t(true_offset);
    mc_sim_test::boot(sim);
    vela::vela_mc_conf_t conf = *sim.copy_mc_configuration();
    ASSERT_EQ(conf.heartbeat_timeout.value(), 1000.0f) << "the shipped heartbeat";
    conf.encoder_e_offset = degree_t(kConfiguredOffset);
    // Stored: a routine that fails leaves no change to store.
    sim.set_configuration(conf, true);
  }

  ConsoleAnswer console(std::string_view input,
                        const std::function<void(const std::string&)>& on_text = {}) {
    ConsoleAnswer answer = mc_sim_test::console_exchange(sim, input, 200s, on_text);
    EXPECT_TRUE(answer.complete) << "no end of the answer to " << input;
    return answer;
  }

  // Dates the host's last heartbeat pulse back by `ago`. Idling that long costs minutes of
  // simulation under the thread sanitizer; the RTOS time is an unsigned tick count that wraps,
  // so a pulse dated before the start is the same state.
  void last_heartbeat_ago(std::chrono::seconds ago) {
    sim.run_custom_task(
        "backdate",
        [ago] {
          const auto ticks = static_cast<systime_t>(ago.count() * CH_CFG_ST_FREQUENCY);
          vela::vela_mc.heartbeat.last_pulse = chVTGetSystemTime() - ticks;
        },
        true, true);
  }

  template <class F>
  auto read(F f) {
    decltype(f()) value{};
    sim.run_custom_task("test", [&] { value = f(); }, true, true);
    return value;
  }

  // Stopped and handed back: no forced phase, no lock, the normal heartbeat again.
  void expect_motor_handed_back() {
    EXPECT_FALSE(read([] { return vela::vela_mc.is_running(); }));
    EXPECT_FALSE(read([] { return vela::vela_mc.foc_instance().calibration_active != 0; }));
    EXPECT_EQ(read([] { return vela::vela_mc.input_locked; }), 0);
    EXPECT_EQ(read([] { return vela::vela_mc.heartbeat.get_timeout(); }), 1000);
  }

  vela::MCSimulation sim{"bench", vela::VelaModel_wrapper_t::VELA_K_110};
};

// ---- Encoder offset detection -------------------------------------------------------------------

enum class Upset { None, HoldRotor, Fault };

struct DetectionCase {
  const char* name;
  float true_offset;
  Upset upset;
  // The text after which the upset happens; empty: before the command.
  const char* upset_after;
  // The text a failure ends with; null for a detection that succeeds.
  const char* failure;
};

void PrintTo(const DetectionCase& c, std::ostream* os) { *os << c.name; }

class EncoderDetectSet : public BenchConsole, public testing::WithParamInterface<DetectionCase> {
 protected:
  void upset(Upset u) {
    if (u == Upset::HoldRotor) {
      vela::env_state_t held_rotor = sim.get_env_input();
      held_rotor.stiction_torque = units::torque::newton_meter_t(100.0f);
      sim.set_env_input(held_rotor);
    } else if (u == Upset::Fault) {
      sim.force_fault(vela::FaultType_wrapper_t::OverCurrent);
    }
  }
};

TEST_P(EncoderDetectSet, StoresTheTrueOffsetOrReportsFailureAndWritesNothing) {
  const DetectionCase& c = GetParam();
  boot(c.true_offset);
  const std::vector<std::byte> before = vela_test::record_bytes(*sim.copy_mc_configuration());
  const std::string upset_after = c.upset_after;
  if (upset_after.empty()) upset(c.upset);
  bool upset_done = upset_after.empty();
  const ConsoleAnswer answer = console("encoder_detect_set 5", [&](const std::string& text) {
    if (!upset_done && text.starts_with(upset_after)) {
      upset(c.upset);
      upset_done = true;
    }
  });
  ASSERT_TRUE(upset_done) << "never printed " << upset_after;
  const float live = read([] { return vela::vela_mc.conf.encoder_e_offset.value(); });

  if (c.failure == nullptr) {
    ASSERT_GE(answer.texts.size(), 4u);
    const Texts tail(answer.texts.end() - 4, answer.texts.end());
    EXPECT_EQ(tail[0], "Ratio     : 1.00");
    const std::optional<float> found = number_after(tail, "Offset    : %f");
    ASSERT_TRUE(found.has_value()) << tail[1];
    EXPECT_LT(degrees_apart(*found, c.true_offset), 1.0f) << *found;
    EXPECT_NEAR(live, *found, 0.005f) << "the detected offset is the live one";
    EXPECT_EQ(console("faults").texts, (Texts{"No faults since startup\n"}));
  } else {
    EXPECT_TRUE(contains(answer.texts, c.failure)) << answer.texts.size() << " texts";
    EXPECT_FALSE(number_after(answer.texts, "Offset    : %f").has_value()) << "no offset reported";
    EXPECT_EQ(live, kConfiguredOffset);
    EXPECT_EQ(vela_test::record_bytes(*sim.copy_mc_configuration()), before) << "nothing written";
    EXPECT_FALSE(read([] { return vela::vela_mc.conf_dirty; })) << "the stored configuration is still the live one";
  }
  expect_motor_handed_back();
}

INSTANTIATE_TEST_SUITE_P(
    ShippedHeartbeat, EncoderDetectSet,
    testing::Values(DetectionCase{"TrueOffsetZero", 0.0f, Upset::None, "", nullptr},
                    DetectionCase{"TrueOffset40", 40.0f, Upset::None, "", nullptr},
                    DetectionCase{"RotorHeldThroughout", 0.0f, Upset::HoldRotor, "",
                                  "Encoder did not follow the phase"},
                    DetectionCase{"RotorHeldForTheOffsetStep", 0.0f, Upset::HoldRotor,
                                  "Detected ratio: ", "Encoder did not follow the phase"},
                    DetectionCase{"FaultDuringTheRatioStep", 0.0f, Upset::Fault, "iteration 2 ",
                                  "fault found: OverCurrent"},
                    DetectionCase{"FaultDuringTheOffsetStep", 0.0f, Upset::Fault, "Ovr: 120.00",
                                  "fault found: OverCurrent"}),
    [](const testing::TestParamInfo<DetectionCase>& info) { return info.param.name; });

// ---- Heartbeat window of a locked routine -------------------------------------------------------

// Each routine starts more than the widened time-out after the host's last heartbeat: the
// controller's own lock, then the console's lock around the detections.
TEST_F(BenchConsole, LockedRoutinesStartedLongAfterTheLastHeartbeatRun) {
  boot(0.0f);
  last_heartbeat_ago(61s);
  const ConsoleAnswer measured = console("measure_res 2");
  EXPECT_FALSE(contains(measured.texts, "fault found: Heartbeat"));
  const std::optional<float> r = number_after(measured.texts, "Measured R: %f");
  ASSERT_TRUE(r.has_value()) << measured.texts.size() << " texts";
  const float model_ohms = sim.initial_sim_state.hardware.res.value() / 1000.0f;
  EXPECT_NEAR(*r, model_ohms, 0.05f * model_ohms);
  expect_motor_handed_back();

  last_heartbeat_ago(61s);
  const ConsoleAnswer detected = console("encoder_detect_set 5");
  const std::optional<float> offset = number_after(detected.texts, "Offset    : %f");
  ASSERT_TRUE(offset.has_value()) << detected.texts.size() << " texts";
  EXPECT_LT(degrees_apart(*offset, 0.0f), 1.0f) << *offset;
  expect_motor_handed_back();
  EXPECT_EQ(console("faults").texts, (Texts{"No faults since startup\n"}));
}

}  // namespace
