// Test helper: whether the actuator of a firmware device still turns on a speed command, the
// check that a value, however it got in, left the controller able to move.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "app_utils/serial_buffer.h"
#include "mc_firmware_device.h"
#include "test_support/bytes.h"

namespace mc_test {

inline constexpr std::uint8_t kAcknowledge = 1;
inline constexpr float kCommandedRpm = 300.0f;

// The output speed 400 ms after an acknowledged speed command of 300 rpm (the loop ramps the
// set-point at 1000 rpm/s).
inline float speed_after_a_speed_command(McFirmwareDevice& mc) {
  EXPECT_EQ(mc.exchange(app_utils::serial::make_buffer(std::uint8_t{232}, kCommandedRpm, kAcknowledge)),
            Packets{vela_test::bytes({232, 0})});
  mc.run(400ms);
  return mc.read([] { return vela::vela_mc.get_output_speed().value(); });
}

inline bool near_the_commanded_speed(float rpm) { return rpm > 0.5f * kCommandedRpm && rpm < 1.5f * kCommandedRpm; }

inline void expect_it_turns(McFirmwareDevice& mc) {
  const float rpm = speed_after_a_speed_command(mc);
  EXPECT_GT(rpm, 0.5f * kCommandedRpm) << "the actuator does not turn on a speed command";
  EXPECT_LT(rpm, 1.5f * kCommandedRpm);
}

// As expect_it_turns, for a motor that may still coast from an earlier drive when the command
// comes: the speed gets near the commanded one within 3 s, heartbeats pulsed as a host does.
inline void expect_it_comes_up_to_speed(McFirmwareDevice& mc) {
  float rpm = speed_after_a_speed_command(mc);
  for (int step = 0; step < 26 && !near_the_commanded_speed(rpm); ++step) {
    mc.send(vela_test::bytes({238}), 100ms);
    rpm = mc.read([] { return vela::vela_mc.get_output_speed().value(); });
  }
  EXPECT_TRUE(near_the_commanded_speed(rpm)) << "the actuator does not come up to speed: " << rpm << " rpm";
}

}  // namespace mc_test
