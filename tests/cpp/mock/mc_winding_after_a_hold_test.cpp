// A hold of the motor model ends with the winding where the hold found it, whichever member of
// the environment caused the hold: a hot winding is as hot after a brief hold, and the firmware's
// thermal derating of the phase current stays as it was, for a controller alone or behind a
// gateway. Only a winding beyond the model's range starts again from within it, with a line.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>

#include "app_utils/make_string.h"
#include "mc_earlier_states.h"
#include "mc_recovery_controller.h"
#include "vela_mc/current_limit_rules.h"

namespace mc_sim_test {
namespace {

using units::temperature::celsius_t;
using units::torque::newton_meter_t;

const std::string kHeldLine = "motor model held at rest after a failed step, until its environment changes";

// A winding that starts hot is the same to the thermal step as one its currents heated there
// (only the temperature carries over from step to step), and takes no simulated minute to heat.
enum class Winding { Cold, Heated };

std::string name_of(Winding winding) { return winding == Winding::Cold ? "Cold" : "Heated"; }
void PrintTo(Winding winding, std::ostream* out) { *out << name_of(winding); }
std::string name_of(Model model) { return model == vela::VelaModel_wrapper_t::VELA_K_110 ? "K110" : "K330"; }

// Where a heated winding starts: the firmware derates the motoring phase current from its full
// value at 71.75 degC to none at 80.25 degC (the defaults' soft and hard limits, 80 and 90 degC,
// moved a share of 0.15 towards 25 degC), and faults from 90 degC. Near the band's top: a group
// runs freely for a while as it starts, and a winding cools by about 1.5 degC a second here.
constexpr float kHeatedCelsius = 78.0f;

vela::initial_state_t motor_with(Winding winding) {
  vela::initial_state_t motor;
  if (winding == Winding::Heated) motor.init_temp = celsius_t(kHeatedCelsius);
  return motor;
}

// The moments: a hold of 20 ms, and the reading 20 ms after the good value.
constexpr milliseconds kHeld{20};
constexpr milliseconds kAfterTheGoodValue{20};
// Long enough for the firmware's filtered temperature to follow the winding's.
constexpr milliseconds kSettled{300};
// Over the reading's 20 ms the winding cools by a few hundredths of a degree, which the
// derating's slope (near 2 A per degree on a K_330) turns into less than a tenth of an ampere.
constexpr float kCelsiusTolerance = 0.1f;
constexpr float kAmpereTolerance = 0.2f;

// A value the model can only judge while it runs, given until the model is held at rest on it.
struct Hold {
  const char* name;
  void (*bring_about)(Controller&);
};

void PrintTo(const Hold& hold, std::ostream* out) { *out << hold.name; }

void give(Controller& controller, void (*change)(vela::env_state_t&)) {
  controller.change_environment(change);
  controller.run(kHeld);
}

const Hold kHolds[] = {
    // The rotor at rest under it takes a speed beyond the model in its first step.
    {"ExternalLoad",
     [](Controller& controller) {
       give(controller, [](vela::env_state_t& env) { env.external_load = newton_meter_t(1e30f); });
     }},
    // The winding's first step under it leaves the float range.
    {"AmbientTemp",
     [](Controller& controller) {
       give(controller, [](vela::env_state_t& env) { env.ambient_temp = celsius_t(3.4e38f); });
     }},
    // A brake that pushes fails a driven step only: the turning motor's, which leaves the model at
    // rest and the motor released, then that of the next command from rest, in the same environment.
    {"BrakeTorque",
     [](Controller& controller) {
       command_speed(controller);
       controller.run(milliseconds{100});
       give(controller, [](vela::env_state_t& env) { env.brake_torque = newton_meter_t(-1e30f); });
       command_speed(controller);
       controller.run(kHeld);
     }},
};

using Row = std::tuple<Model, Placement, Hold, Winding>;

class WindingAfterAHold : public testing::TestWithParam<Row> {
 protected:
  std::unique_ptr<Controller> controller = controller_at(
      std::get<Placement>(GetParam()), std::get<Model>(GetParam()), motor_with(std::get<Winding>(GetParam())));
};

TEST_P(WindingAfterAHold, StaysWhereTheHoldFoundItAndSoDoesTheDerating) {
  const Hold& hold = std::get<Hold>(GetParam());
  controller->run(kSettled);
  vela::env_state_t good;
  controller->change_environment([&](vela::env_state_t& env) { good = env; });
  auto configured = std::make_shared<vela::current_limits_t>();
  controller->on_firmware([configured](vela::MCSimulation&) {
    *configured = vela::configured_current_limits(vela::vela_mc.get_configuration());
  });

  testing::internal::CaptureStdout();
  hold.bring_about(*controller);
  const std::string held_log = testing::internal::GetCapturedStdout();
  if (HasFatalFailure()) return;
  ASSERT_NE(held_log.find(kHeldLine), std::string::npos) << held_log;
  const float held_celsius = controller->winding_celsius();
  const vela::current_limits_t held = controller->current_limits();
  if (std::get<Winding>(GetParam()) == Winding::Heated) {
    ASSERT_LT(held.phase_max.value(), 0.9f * configured->phase_max.value())
        << "the firmware derates the phase current of a winding at " << held_celsius << " degC";
  } else {
    ASSERT_EQ(held.phase_max, configured->phase_max) << "no derating at " << held_celsius << " degC";
  }

  controller->change_environment([&](vela::env_state_t& env) { env = good; });
  controller->run(kAfterTheGoodValue);
  const vela::current_limits_t after = controller->current_limits();
  EXPECT_NEAR(controller->winding_celsius(), held_celsius, kCelsiusTolerance)
      << "the winding " << kAfterTheGoodValue.count() << " ms after a hold on " << hold.name;
  EXPECT_NEAR(after.phase_max.value(), held.phase_max.value(), kAmpereTolerance)
      << "the motoring phase current limit (configured " << configured->phase_max << ")";
  EXPECT_NEAR(after.phase_min.value(), held.phase_min.value(), kAmpereTolerance)
      << "the braking phase current limit (configured " << configured->phase_min << ")";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WindingAfterAHold,
    testing::Combine(testing::Values(vela::VelaModel_wrapper_t::VELA_K_110, vela::VelaModel_wrapper_t::VELA_K_330),
                     testing::Values(Placement::Lone, Placement::InGroup), testing::ValuesIn(kHolds),
                     testing::Values(Winding::Heated, Winding::Cold)),
    [](const testing::TestParamInfo<Row>& info) {
      return name_of(std::get<Model>(info.param)) + name_of(std::get<Placement>(info.param)) +
             std::get<Hold>(info.param).name + name_of(std::get<Winding>(info.param));
    });

// ---- A winding beyond the model's range as the hold ends ----------------------------------------

struct BeyondRow {
  const char* name;
  float ambient_at_the_end;  // degC, as the hold ends
  float starts_at;           // degC
};

void PrintTo(const BeyondRow& row, std::ostream* out) { *out << row.name; }

class WindingBeyondItsRange : public testing::TestWithParam<BeyondRow> {
 protected:
  LoneController controller;
};

// The model never leaves a winding there (a failed step goes back to where it began): the test
// puts it there while the model is held, then ends the hold by the load alone.
TEST_P(WindingBeyondItsRange, StartsAgainFromWithinItWithALine) {
  const BeyondRow& row = GetParam();
  give(controller, [](vela::env_state_t& env) { env.external_load = newton_meter_t(1e30f); });
  controller.between_steps([](vela::MCSimulation& sim) { sim.get_motor_model()->motor_temp = celsius_t(2000.0f); });
  testing::internal::CaptureStdout();
  controller.change_environment([&](vela::env_state_t& env) {
    env.external_load = newton_meter_t(0.0f);
    env.ambient_temp = celsius_t(row.ambient_at_the_end);
  });
  controller.run(milliseconds{1});
  const std::string log = testing::internal::GetCapturedStdout();
  const std::string line = app_utils::make_string("vela_mc: m motor model winding at", celsius_t(2000.0f),
                                                  "lay beyond its range from", celsius_t(-273.15f), "to",
                                                  celsius_t(1085.0f), "as its hold ended; it starts again from",
                                                  celsius_t(row.starts_at));
  EXPECT_NE(log.find(line), std::string::npos) << "expected: " << line << "\nlog:\n" << log;
  EXPECT_NEAR(controller.winding_celsius(), row.starts_at, 1.0f);
}

INSTANTIATE_TEST_SUITE_P(Rows, WindingBeyondItsRange,
                         testing::Values(BeyondRow{"AtTheAmbient", 25.0f, 25.0f},
                                         BeyondRow{"AtTheRangesEndNearestAnAmbientBeyondIt", 3.4e38f, 1085.0f}),
                         [](const testing::TestParamInfo<BeyondRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mc_sim_test
