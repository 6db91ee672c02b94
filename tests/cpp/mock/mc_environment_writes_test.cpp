// Environment values given from another thread at random moments while the simulation runs free
// and speed commands come: good and bad values, one member at a time, in pairs and in quick
// flips. Whatever the writes met in the model's steps, once every member is good again the next
// speed command turns the motor; writes of good values alone are the control. Seeded: the
// default run takes forty short rounds, VELA_FUZZ_SCALE multiplies them.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include "mc_simulation_device.h"
#include "test_support/finished.h"
#include "test_support/fuzz.h"

namespace mc_sim_test {
namespace {

using units::torque::newton_meter_t;

// A member of the environment with values the model runs with and values it cannot follow (a
// load or brake that drives the rotor beyond the model's reach in a step, an inertia too small
// for the drive's torque). Good values are offsets from the start value, so that writes of good
// values change the record too; bad values stand for themselves.
struct Member {
  float (*get)(const vela::env_state_t& env);
  void (*set)(vela::env_state_t& env, float value);
  std::span<const float> good;
  std::span<const float> bad;
};

template <auto Pointer>
Member member(std::span<const float> good, std::span<const float> bad) {
  return {[](const vela::env_state_t& env) { return (env.*Pointer).value(); },
          [](vela::env_state_t& env, float value) {
            env.*Pointer = std::remove_cvref_t<decltype(env.*Pointer)>(value);
          },
          good, bad};
}

constexpr std::array kLoadGood{0.0f, 0.05f, -0.05f};
constexpr std::array kLoadBad{1e4f, -1e4f, 1e30f, -1e30f, 3.4e38f};
constexpr std::array kBrakeGood{0.0f, 0.01f};
constexpr std::array kBrakeBad{-1e30f};
constexpr std::array kInertiaGood{0.0f, 10.0f};
constexpr std::array kInertiaBad{1e-3f, 3e-4f};
constexpr std::array kMcuGood{0.0f, 0.001f, 5.0f};

const std::array kMembers{
    member<&vela::env_state_t::external_load>(kLoadGood, kLoadBad),
    member<&vela::env_state_t::brake_torque>(kBrakeGood, kBrakeBad),
    member<&vela::env_state_t::inertia>(kInertiaGood, kInertiaBad),
    member<&vela::env_state_t::mcu_temp>(kMcuGood, {}),
};

constexpr float kCommandedRpm = 300.0f;
constexpr std::size_t kRounds = 40;
constexpr std::size_t kWritesPerRound = 30;
// The most simulated time between two writes, or two commands.
constexpr std::int64_t kMostPauseUs = 3000;
// A quick flip: a bad value and the good one given back, this many times without a pause; at the
// end of a round, up to kMostFlipsBack times.
constexpr std::size_t kMostFlips = 8;
constexpr std::size_t kMostFlipsBack = 400;
// The check after a round: a speed command, given again while a fault stop (a current spike of
// the motion a value left) holds it off, within this much simulated time.
constexpr std::chrono::milliseconds kTurnBound{2000};
constexpr std::chrono::milliseconds kSlice{20};
constexpr std::chrono::milliseconds kCommandAgain{500};

bool turns_by_the_command(float rpm) { return rpm > 0.1f * kCommandedRpm && rpm < 1.5f * kCommandedRpm; }

// Whether the writes give bad values among the good ones; good ones only are the control.
enum class Values { GoodAndBad, GoodOnly };

class EnvironmentWrites : public testing::TestWithParam<Values> {
 protected:
  void SetUp() override {
    sim.get_reply_sender().print_log_texts = false;
    boot(sim);
    // The simulation runs free, so the firmware's watch of a host's heartbeat would end the
    // commands: no host sends one here.
    std::optional<vela::vela_mc_conf_t> conf = sim.copy_mc_configuration();
    ASSERT_TRUE(conf.has_value());
    conf->heartbeat_timeout = units::time::millisecond_t(0.0f);
    sim.set_configuration(*conf, false);
    start = sim.get_env_input();
  }

  // Sleeps until the running simulation has moved on by up to kMostPauseUs (or its clock has
  // stood still for a while: a moment as random).
  void pause_at_random(vela_test::FuzzRng& rng) {
    sim.sleep_for(std::chrono::microseconds(rng.uniform(0, kMostPauseUs)));
  }

  // One member's value, good or bad (as far as the row gives bad values), in the record.
  void change(vela::env_state_t& env, vela_test::FuzzRng& rng, bool bad) {
    const Member& member = kMembers[rng.uniform(0, kMembers.size() - 1)];
    if (bad && GetParam() == Values::GoodAndBad && !member.bad.empty()) {
      member.set(env, member.bad[rng.uniform(0, member.bad.size() - 1)]);
    } else {
      member.set(env, member.get(start) + member.good[rng.uniform(0, member.good.size() - 1)]);
    }
  }

  // The writes of one round, on the calling thread; the last ones give every member back its
  // start value, one by one, or in quick flips of a bad value and the start values.
  void write_round(vela_test::FuzzRng& rng) {
    vela::env_state_t env = start;
    for (std::size_t write = 0; write < kWritesPerRound; ++write) {
      pause_at_random(rng);
      switch (rng.uniform(0, 3)) {
        case 0:  // one member
          change(env, rng, rng.one_in(2));
          sim.set_env_input(env);
          break;
        case 1:  // a pair, one after the other
          change(env, rng, rng.one_in(2));
          sim.set_env_input(env);
          change(env, rng, rng.one_in(2));
          sim.set_env_input(env);
          break;
        case 2:  // a pair in one record
          change(env, rng, rng.one_in(2));
          change(env, rng, rng.one_in(2));
          sim.set_env_input(env);
          break;
        default: {  // quick flips of a bad value and the value before it
          const vela::env_state_t before = env;
          for (std::size_t flip = rng.uniform(1, kMostFlips); flip > 0; --flip) {
            change(env, rng, true);
            sim.set_env_input(env);
            env = before;
            sim.set_env_input(env);
          }
          break;
        }
      }
    }
    if (rng.one_in(2)) {
      for (const Member& member : kMembers) {
        member.set(env, member.get(start));
        sim.set_env_input(env);
      }
      return;
    }
    for (std::size_t flip = rng.uniform(1, kMostFlipsBack); flip > 0; --flip) {
      env = start;
      change(env, rng, true);
      sim.set_env_input(env);
      sim.set_env_input(start);
    }
  }

  // Speed commands at random moments until the writer is done.
  void command_while(const std::future<void>& writer, vela_test::FuzzRng& rng) {
    while (!vela::testing::has_returned(writer)) {
      if (rng.one_in(8)) {
        sim.release_motor();
      } else {
        sim.set_speed(units::angular_velocity::rpm_t(kCommandedRpm));
      }
      pause_at_random(rng);
    }
  }

  // On the held simulation: the output's speed once it turns by a speed command, or the last
  // one read at the bound.
  float rpm_after_a_speed_command() {
    float rpm = 0.0f;
    for (std::chrono::milliseconds into{0}; into < kTurnBound && !turns_by_the_command(rpm); into += kSlice) {
      if (into % kCommandAgain == std::chrono::milliseconds{0}) {
        sim.set_speed(units::angular_velocity::rpm_t(kCommandedRpm));
      }
      sim.run(kSlice);
      rpm = sim.get_motor_model()->get_output_shaft_speed().value();
    }
    return rpm;
  }

  vela::MCSimulation sim{"m", vela::VelaModel_wrapper_t::VELA_K_330};
  vela::env_state_t start;
};

TEST_P(EnvironmentWrites, OnceEveryMemberIsGoodTheNextSpeedCommandTurnsTheMotor) {
  const std::size_t rounds = vela_test::fuzz_rounds(kRounds);
  for (std::size_t round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    vela_test::FuzzRng writes(1000 + round);
    vela_test::FuzzRng commands(2000 + round);
    sim.resume(false);
    std::future<void> writer = std::async(std::launch::async, [&] { write_round(writes); });
    command_while(writer, commands);
    vela::testing::finished(writer, "the writer's round");
    sim.pause();
    sim.run(std::uint64_t{1});  // held once the step under way has ended

    const float rpm = rpm_after_a_speed_command();
    ASSERT_TRUE(turns_by_the_command(rpm))
        << "every member good again, the output turns at " << rpm << " rpm " << kTurnBound.count()
        << " ms into a " << kCommandedRpm << " rpm command";
  }
}

INSTANTIATE_TEST_SUITE_P(Values, EnvironmentWrites, testing::Values(Values::GoodAndBad, Values::GoodOnly),
                         [](const testing::TestParamInfo<Values>& info) {
                           return info.param == Values::GoodAndBad ? "GoodAndBad" : "GoodOnly";
                         });

}  // namespace
}  // namespace mc_sim_test
