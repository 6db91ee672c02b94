// The firmware's own virtual motor when its model cannot take the next step: a load it runs at
// rest but not driven, a load put straight into it, a configuration without inductance. The
// device rests the model, releases the motor and disconnects the model with a log line; it keeps
// answering, and the next speed command turns the actuator.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iostream>
#include <limits>
#include <string>

#include "app_utils/serial_buffer.h"
#include "mc_turns.h"
#include "test_support/bytes.h"

namespace mc_test {
namespace {

using app_utils::serial::make_buffer;
using vela_test::bytes;
using u8 = std::uint8_t;
using conf_t = vela::vela_mc_conf_t;

// Connects the virtual motor over the console, answered as a valid environment is.
void activate(McFirmwareDevice& mc, const char* line) {
  EXPECT_EQ(mc.exchange(text_packet(line), 20ms), Packets{text_packet("virtual motor connected")});
}

// What the device logs at verbosity 1 while work runs, from the standard output. Test failures
// are reported there too: they are written out again, and so is the output before an error of
// the simulation passes on.
std::string log_at_verbosity_1(McFirmwareDevice& mc, const std::function<void()>& work) {
  mc.set_verbose(1);
  testing::internal::CaptureStdout();
  const auto end_capture = [&mc](bool write_out) {
    mc.set_verbose(0);
    std::string log = testing::internal::GetCapturedStdout();
    if (write_out || testing::Test::HasFailure()) std::cout << log;
    return log;
  };
  try {
    work();
  } catch (...) {
    end_capture(true);
    throw;
  }
  return end_capture(false);
}

struct FailureCase {
  const char* name;
  // Connects a virtual motor whose step fails at rest or driven.
  std::function<void(McFirmwareDevice&)> connect;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class FailingVirtualMotor : public testing::TestWithParam<FailureCase> {};

TEST_P(FailingVirtualMotor, IsRestedAndDisconnectedAndTheActuatorTurnsOnTheNextSpeedCommand) {
  McFirmwareDevice mc;
  // The step fails at rest, or once a speed command drives the virtual motor.
  const std::string log = log_at_verbosity_1(mc, [&] {
    GetParam().connect(mc);
    mc.send(make_buffer(u8{232}, kCommandedRpm, kAcknowledge), 100ms);
  });
  EXPECT_THAT(log, testing::HasSubstr("virtual motor disconnected after a failed step: motor model"));
  EXPECT_FALSE(mc.read([] { return vela::vela_mc.motor_model_connected(); }));
  mc.on_thread([] {
    const vela::motor_model_t& model = vela::vela_mc.motor_model();
    EXPECT_EQ(model.id.value(), 0.0f);
    EXPECT_EQ(model.iq.value(), 0.0f);
    EXPECT_EQ(model.rotor_speed.value(), 0.0f);
    EXPECT_TRUE(std::isfinite(model.e_angle.value())) << model.e_angle;
    EXPECT_TRUE(std::isfinite(model.motor_temp.value())) << model.motor_temp;
  });
  expect_it_turns(mc);
}

INSTANTIATE_TEST_SUITE_P(
    Model, FailingVirtualMotor,
    testing::Values(
        // At rest the speed settles near 1e33 rpm against the friction; driven, the currents at
        // that speed would need more sub-steps than the model takes.
        FailureCase{"LoadItRunsOnlyAtRest", [](McFirmwareDevice& mc) { activate(mc, "activate_motor_model 1e30"); }},
        FailureCase{"LoadPutStraightIn",
                    [](McFirmwareDevice& mc) {
                      activate(mc, "activate_motor_model 0");
                      mc.on_thread([] {
                        vela::vela_mc.motor_model().env.external_load =
                            units::torque::newton_meter_t(std::numeric_limits<float>::max());
                      });
                    }},
        // The controller runs with a motor_phase_l of 0; the model divides by it.
        FailureCase{"ConfigurationWithoutInductance",
                    [](McFirmwareDevice& mc) {
                      conf_t conf = live_configuration(mc);
                      conf.motor_phase_l = units::inductance::millihenry_t(0.0f);
                      EXPECT_EQ(mc.exchange(joined(bytes({13, 0, 0}), members_of(conf))), Packets{bytes({13, 0})});
                      activate(mc, "activate_motor_model 0");
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mc_test
