// The environment read and given from one thread, through the calls Python's env_inputs makes,
// while another thread resets and starts the simulation again and again, each start with its
// own environment and gear ratio: every read is one record whole, every write is taken or
// refused as before a start, and once a start has returned the environment is the start's
// until a write after it, which the model takes. Refusals follow the gear ratio of the latest
// start. Under ThreadSanitizer the threads must not race.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <future>

#include "app_utils/exception.h"
#include "mc_simulation_device.h"
#include "test_support/eventually.h"
#include "test_support/finished.h"
#include "test_support/thrown_message.h"

namespace mc_sim_test {
namespace {

constexpr auto kK330 = vela::VelaModel_wrapper_t::VELA_K_330;
constexpr std::size_t kRestarts = 60;
constexpr const char* kNotStarted = "motor model is not set - was the simulation started?";

// An environment whose supply, ambient and MCU temperatures all hold tag: a read that mixes two
// records shows members that differ. Starts give whole tags, the writer halves.
vela::env_state_t tagged(float tag) {
  vela::env_state_t env;
  env.v_supply = units::voltage::volt_t(tag);
  env.ambient_temp = units::temperature::celsius_t(tag);
  env.mcu_temp = units::temperature::celsius_t(tag);
  return env;
}

float start_tag(std::size_t restart) { return 10.0f + static_cast<float>(restart % 40); }
float written_tag(std::uint64_t write) { return 10.5f + static_cast<float>(write % 40); }

// The tag of a whole record; NaN for one whose tagged members differ. (A start raises the
// inertia to the rotor's, so the other members are the model's.)
float tag_of(const vela::env_state_t& env) {
  const float tag = env.v_supply.value();
  return env.ambient_temp.value() == tag && env.mcu_temp.value() == tag ? tag : NAN;
}

// What the thread beside the restarts does, as Python does through env_inputs: reads of the
// record, or writes of whole records.
enum class Use { Reads, Writes };

class EnvironmentBesideRestarts : public testing::TestWithParam<Use> {
 protected:
  void SetUp() override {
    sim.get_reply_sender().print_log_texts = false;
    default_gear_ratio = sim.initial_sim_state.hardware.gear_ratio;
  }

  // A fresh start with the tagged environment and, on odd restarts, another gear ratio.
  void restart(std::size_t restart, float tag) {
    sim.reset();
    sim.initial_sim_state.environment = tagged(tag);
    sim.initial_sim_state.hardware.gear_ratio = default_gear_ratio * (restart % 2 == 0 ? 1.0f : 2.0f);
    sim.start();
  }

  // Restarts the simulation again and again; after each start, waits until the other thread
  // has used the environment once more, so that every start meets its use.
  void restart_beside_use() {
    for (std::size_t round = 0; round < kRestarts; ++round) {
      restart(round, start_tag(round));
      const std::uint64_t before = uses.taken();
      ASSERT_TRUE(vela::testing::eventually([&] { return uses.taken() > before; }))
          << "no use of the environment after restart " << round;
    }
  }

  // Reads until the restarts are done: each read is the environment of a start, whole. The
  // uses go on after a wrong one, which the restarts wait for.
  void read_until(const std::future<void>& restarts) {
    while (!vela::testing::has_returned(restarts)) {
      const float tag = tag_of(sim.copy_env_input());
      if (!(tag == std::floor(tag) && tag >= start_tag(0)) && wrong_uses++ == 0) {
        ADD_FAILURE() << "read " << tag << ", not a start's environment";
      }
      uses.step();
    }
  }

  // Writes until the restarts are done: each write is taken, or refused as before a start.
  void write_until(const std::future<void>& restarts) {
    for (std::uint64_t write = 0; !vela::testing::has_returned(restarts); ++write) {
      try {
        sim.set_env_input(tagged(written_tag(write)));
      } catch (const app_utils::Exception& refusal) {
        if (vela_test::message_of(refusal) != kNotStarted && wrong_uses++ == 0) {
          ADD_FAILURE() << "write refused: " << vela_test::message_of(refusal);
        }
      }
      uses.step();
    }
  }

  vela::MCSimulation sim{"m", kK330};
  float default_gear_ratio = 0.0f;
  vela::testing::step_count uses;
  std::uint64_t wrong_uses = 0;  // the using thread's
};

TEST_P(EnvironmentBesideRestarts, EachReadIsWholeAndTheLatestStartOrWriteIsTaken) {
  restart(0, start_tag(0));
  std::future<void> restarts = std::async(std::launch::async, [&] { restart_beside_use(); });
  if (GetParam() == Use::Reads) {
    read_until(restarts);
  } else {
    write_until(restarts);
  }
  vela::testing::finished(restarts, [&] { return uses.taken(); }, "the restarts");
  EXPECT_EQ(wrong_uses, 0u);

  constexpr float kLastStart = 42.0f;
  restart(1, kLastStart);
  EXPECT_EQ(tag_of(sim.copy_env_input()), kLastStart) << "the start's environment";
  EXPECT_EQ(tag_of(sim.get_env_input()), kLastStart);
  constexpr float kAfterStart = 43.5f;
  sim.set_env_input(tagged(kAfterStart));
  sim.run(std::uint64_t{1});
  EXPECT_EQ(tag_of(sim.copy_env_input()), kAfterStart) << "a write after the start";
  EXPECT_EQ(tag_of(sim.get_motor_model()->env), kAfterStart) << "the model takes the write";
}

INSTANTIATE_TEST_SUITE_P(Uses, EnvironmentBesideRestarts, testing::Values(Use::Reads, Use::Writes),
                         [](const testing::TestParamInfo<Use>& info) {
                           return info.param == Use::Reads ? "Reads" : "Writes";
                         });

// An inertia the model follows with one gear ratio and not with a far smaller one: whether a
// write is refused is judged with the gear ratio of the latest start.
TEST(EnvironmentAfterRestarts, RefusalsFollowTheGearRatioOfTheLatestStart) {
  vela::MCSimulation sim{"m", kK330};
  sim.get_reply_sender().print_log_texts = false;
  const float default_gear_ratio = sim.initial_sim_state.hardware.gear_ratio;
  vela::env_state_t light = tagged(24.0f);
  light.inertia = units::mechanics::gram_cm2_t(1e-20f);
  for (const float gear_ratio : {1e-20f, default_gear_ratio, 1e-20f}) {
    SCOPED_TRACE(testing::Message() << "gear ratio " << gear_ratio);
    sim.reset();
    sim.initial_sim_state.environment = tagged(30.0f);
    sim.initial_sim_state.hardware.gear_ratio = gear_ratio;
    sim.start();
    if (gear_ratio == default_gear_ratio) {
      sim.set_env_input(light);
      EXPECT_EQ(sim.copy_env_input(), light);
    } else {
      EXPECT_TRUE(vela_test::thrown_message([&] { sim.set_env_input(light); })
                      .starts_with("the environment member inertia must be large enough with hardware.gear_ratio"));
      EXPECT_EQ(tag_of(sim.copy_env_input()), 30.0f) << "the start's environment stays";
    }
  }
}

// Before the first start there is no environment to read or give; a reset keeps the record
// for readers that refer to it, and only a start makes it writable again.
TEST(EnvironmentAfterRestarts, BeforeTheFirstStartNothingIsReadOrGiven) {
  vela::MCSimulation sim{"m", kK330};
  sim.get_reply_sender().print_log_texts = false;
  EXPECT_EQ(vela_test::thrown_message([&] { sim.get_env_input(); }), kNotStarted);
  EXPECT_EQ(vela_test::thrown_message([&] { sim.copy_env_input(); }), kNotStarted);
  EXPECT_EQ(vela_test::thrown_message([&] { sim.set_env_input(tagged(24.0f)); }), kNotStarted);
  sim.start();
  sim.set_env_input(tagged(24.5f));
  sim.reset();
  EXPECT_EQ(tag_of(sim.copy_env_input()), 24.5f) << "the record as it stood";
  EXPECT_EQ(vela_test::thrown_message([&] { sim.set_env_input(tagged(25.5f)); }), kNotStarted);
}

}  // namespace
}  // namespace mc_sim_test
