// The motor-controller simulation around its firmware: construction and identity, the motor
// model and its environment across reboots and resets, the configuration written into a blank
// flash, configuration set and refresh through tasks, the command shortcuts, the sampler and
// the printed log lines.
#include "mock/vela_mc/mc_simulation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <optional>
#include <string>

#include "mc_simulation_device.h"
#include "test_support/eventually.h"
#include "test_support/finished.h"
#include "test_support/thrown_message.h"
#include "vela_mc/flash_controller.h"
#include "vela_mc/vela_mc.h"

namespace mc_sim_test {
namespace {

using vela_test::bytes;
using vela_test::thrown_message;
using FaultType = vela::FaultType_wrapper_t;

vela::vela_mc_conf_t named_configuration(std::string_view name) {
  vela::vela_mc_conf_t conf = vela::get_default_configuration(vela::VelaModel_wrapper_t::VELA_K_110, name);
  conf.state_feed_freq = units::frequency::hertz_t(0.0f);
  return conf;
}

std::string name_of(const vela::vela_mc_conf_t& conf) { return conf.vela_name.data(); }

// pause() only asks the running simulation to hold after its current step, which may still
// take a sample; a one-step run returns once the simulation holds.
void hold(vela::MCSimulation& sim) {
  sim.pause();
  sim.run(std::uint64_t{1});
}

// ---- Before the start -----------------------------------------------------------------------------

TEST(McSimulationConstruction, NamesIdentityAndNothingRunning) {
  vela::MCSimulation sim("m", vela::VelaModel_wrapper_t::VELA_K_110);
  EXPECT_EQ(sim.description(), "vela_mc: m");
  EXPECT_EQ(sim.usb_vid_pid(), "USB VID:PID=F055:F033");
  EXPECT_EQ(sim.get_motor_model(), nullptr);
  EXPECT_EQ(thrown_message([&] { sim.get_env_input(); }), "motor model is not set - was the simulation started?");
  EXPECT_EQ(thrown_message([&] { sim.get_vela_mc(); }), "vela_mc is not set - was the simulation started?");
  EXPECT_EQ(thrown_message([&] { sim.refresh_latest_state(); }), "vela_mc is not set - was the simulation started?");
  EXPECT_EQ(thrown_message([&] { sim.get_latest_state(); }), "vela_mc is not set - was the simulation started?");
  EXPECT_FALSE(sim.is_sim_init_done()) << "not started by it";
  EXPECT_EQ(thrown_message([] { vela::MCSimulation::get_tls_sim_handle(); }), "instance ptr not initialized");
  ASSERT_NE(sim.get_mc_configuration(), nullptr) << "the model's configuration waits for the flash";
  EXPECT_EQ(sim.get_sampling_capacity(), 10000u);
  EXPECT_FALSE(sim.has_usb());

  const vela::MCSimulation from_conf(named_configuration("conf_name"), [] {});
  EXPECT_EQ(from_conf.description(), "vela_mc: conf_name");
  EXPECT_EQ(vela::MCSimulation(vela::motor_hw_params_t{}).description(), "vela_mc: vela_mc");
  EXPECT_EQ(vela::MCSimulation(vela::motor_hw_params_t{}).get_mc_configuration(), nullptr);
}

TEST(McSimulationConstruction, ConfigurationSetBeforeTheStartOnlyWhenStored) {
  vela::MCSimulation sim(vela::motor_hw_params_t{});
  sim.set_configuration(named_configuration("kept"), false);
  EXPECT_EQ(sim.get_mc_configuration(), nullptr);
  sim.set_configuration(named_configuration("kept"), true);
  ASSERT_NE(sim.get_mc_configuration(), nullptr);
  boot(sim);
  EXPECT_EQ(name_of(*sim.get_mc_configuration()), "kept") << "the firmware read it from its flash";
}

TEST(McSimulationConstruction, TheStoredConfigurationKeepsItsAddress) {
  vela::MCSimulation sim{"m", vela::get_defaults(vela::VelaModel_wrapper_t::VELA_K_110), named_configuration("first")};
  const vela::vela_mc_conf_t* const stored = sim.get_mc_configuration();
  ASSERT_NE(stored, nullptr);
  sim.set_configuration(named_configuration("second"), true);
  EXPECT_EQ(sim.get_mc_configuration(), stored) << "a reader's pointer is not replaced under it";
  EXPECT_EQ(name_of(*stored), "second");
  ASSERT_TRUE(sim.get_stored_configuration().has_value());
  EXPECT_EQ(name_of(*sim.get_stored_configuration()), "second");
  EXPECT_FALSE(vela::MCSimulation(vela::motor_hw_params_t{}).get_stored_configuration().has_value());
}

// ---- Running ------------------------------------------------------------------------------------------

class McSimulationRunning : public testing::Test {
 protected:
  void SetUp() override {
    sim.get_reply_sender().print_log_texts = false;
    boot(sim);
  }
  vela::MCSimulation sim{"m", vela::get_defaults(vela::VelaModel_wrapper_t::VELA_K_110), named_configuration("m")};
};

TEST_F(McSimulationRunning, TheThreadFindsItsSimulationAndTheWaitNeedsALink) {
  vela::MCSimulation* handle = nullptr;
  sim.run_custom_task("handle", [&] { handle = vela::MCSimulation::get_tls_sim_handle(); }, true, true);
  EXPECT_EQ(handle, &sim);
  EXPECT_TRUE(sim.has_usb());
  EXPECT_TRUE(sim.has_can()) << "the firmware configures its CAN transport without a bus too";
  EXPECT_NO_THROW(sim.wait_messages_processed());
  sim.unplug_usb();
  EXPECT_EQ(thrown_message([&] { sim.wait_messages_processed(); }), "no serial connection found");
}

TEST_F(McSimulationRunning, SetConfigurationAppliesStoresAndKeepsTheRunState) {
  EXPECT_TRUE(sim.is_paused());
  sim.set_configuration(named_configuration("applied"), false);
  EXPECT_TRUE(sim.is_paused());
  EXPECT_EQ(name_of(*sim.get_mc_configuration()), "applied");

  sim.resume(false);
  sim.set_configuration(named_configuration("stored"), true);
  EXPECT_FALSE(sim.is_paused()) << "a running simulation keeps running";
  sim.pause();
  sim.reset();
  boot(sim);
  EXPECT_EQ(name_of(*sim.get_mc_configuration()), "stored") << "written again into the erased flash";
}

TEST_F(McSimulationRunning, AFailedStoreIsRaisedToTheCallerAndTheSimulationGoesOn) {
  // Pages that are neither erased nor valid can be neither read nor written.
  sim.run_custom_task("spoil", [] {
    for (const std::size_t sector : {4u, 5u}) {
      auto& bytes = vela::mock::get_flash_sector(sector);
      std::fill(bytes.begin(), bytes.begin() + 64, std::byte{0x5A});
    }
  }, true, true);
  sim.resume(false);
  EXPECT_EQ(thrown_message([&] { sim.set_configuration(named_configuration("lost"), true); }), "failed storing conf");
  EXPECT_FALSE(sim.is_paused()) << "still running, as before the call";
  sim.pause();
  EXPECT_FALSE(sim.had_exception());
  EXPECT_EQ(name_of(*sim.get_mc_configuration()), "lost") << "applied all the same";
  EXPECT_EQ(request_replies(sim, bytes({244})).size(), 1u) << "the device still answers";
}

// The configuration is handed over while a watchdog reset is on its way: its task is still
// pending when the firmware restarts, and waits until the new firmware has finished its
// start-up, so the store succeeds there. A command queued then waits as well.
TEST_F(McSimulationRunning, AConfigurationHandedOverAcrossARebootReachesTheNewFirmware) {
  sim.force_fault(FaultType::Watchdog);
  sim.run(std::uint64_t{1});  // hands the reset out; it runs once the simulation goes on
  EXPECT_NO_THROW(sim.set_configuration(named_configuration("after reboot"), true));
  EXPECT_EQ(sim.num_reboots(), 1u);
  EXPECT_TRUE(sim.is_paused()) << "paused before the call, paused after it";
  EXPECT_EQ(name_of(*sim.get_mc_configuration()), "after reboot");
  sim.force_fault(FaultType::Watchdog);
  sim.wait_num_reboots(2);
  EXPECT_EQ(name_of(*sim.get_mc_configuration()), "after reboot") << "the new firmware stored it";
  sim.force_fault(FaultType::Watchdog);
  sim.run_while([this] { return sim.num_reboots() < 3; });  // the next firmware is starting
  sim.force_fault(FaultType::Watchdog);
  sim.wait_num_reboots(4);
  EXPECT_FALSE(sim.had_exception());
}

// A reboot while the simulation runs: the call either reaches a firmware or says that it was
// lost to the restart, and the simulation goes on running either way.
TEST_F(McSimulationRunning, ACallRacingARebootKeepsTheSimulationRunning) {
  sim.resume(false);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::size_t reboots = sim.num_reboots();
    sim.force_fault(FaultType::Watchdog);
    try {
      sim.set_configuration(named_configuration("racing"), false);
    } catch (const app_utils::Exception& error) {
      EXPECT_EQ(vela_test::message_of(error), "simulation restarted before the task ran");
    }
    EXPECT_FALSE(sim.is_paused());
    ASSERT_TRUE(vela::testing::eventually([&] { return sim.num_reboots() != reboots; }))
        << "waited in vain for the reboot";
  }
  sim.pause();
  EXPECT_FALSE(sim.had_exception());
}

TEST_F(McSimulationRunning, RefreshLatestStateReadsTheFirmware) {
  const vela::feed_state_t& state = sim.refresh_latest_state();
  EXPECT_GT(state.uptime.value(), 0.0f);
  EXPECT_FLOAT_EQ(state.input_voltage.value(), sim.get_latest_state().input_voltage.value());
  EXPECT_NEAR(state.input_voltage.value(), 48.0f, 1.0f);
}

TEST_F(McSimulationRunning, EnvironmentReferenceOutlivesAReset) {
  const vela::env_state_t& env = sim.get_env_input();
  vela::env_state_t given = env;
  given.v_supply = units::voltage::volt_t(30.0f);
  sim.set_env_input(given);
  EXPECT_FLOAT_EQ(env.v_supply.value(), 30.0f) << "the record holds what was given";
  sim.run(20ms);
  EXPECT_NEAR(sim.refresh_latest_state().input_voltage.value(), 30.0f, 1.0f);
  sim.reset();
  EXPECT_EQ(sim.get_motor_model(), nullptr);
  EXPECT_EQ(sim.get_num_model_steps(), 0u);
  EXPECT_EQ(thrown_message([&] { sim.get_env_input(); }), "motor model is not set - was the simulation started?");
  boot(sim);
  EXPECT_EQ(&sim.get_env_input(), &env);
  EXPECT_FLOAT_EQ(env.v_supply.value(), 48.0f) << "rebuilt from the start-up data";
}

TEST_F(McSimulationRunning, WatchdogRebootKeepsTheMotorAndReportsTheFault) {
  vela::env_state_t frictionless = sim.get_env_input();
  frictionless.friction = units::torque::newton_meter_per_rpm_t(0.0f);
  sim.set_env_input(frictionless);
  const vela::motor_model_t* model = sim.get_motor_model();
  sim.get_motor_model()->set_motor_speed(units::angular_velocity::rpm_t(300.0f));
  sim.force_fault(FaultType::Watchdog);
  sim.wait_num_reboots(1);
  EXPECT_EQ(sim.get_motor_model(), model);
  EXPECT_NEAR(sim.get_motor_model()->rotor_speed.value(), 300.0f, 30.0f) << "the motor coasts on";
  vela::FaultType latest{};
  sim.run_custom_task("fault", [&] {
    const auto& history = vela::vela_mc.get_fault_history();
    latest = history.entries[(history.count - 1) % history.entries.size()].fault;
  }, true, true);
  EXPECT_EQ(latest, FaultType::Watchdog) << "the new instance records the watchdog reset";
}

TEST_F(McSimulationRunning, ForcedFaultIsSampledOncePerChange) {
  sim.start_sampling(0);
  sim.force_fault(FaultType::OverVoltage);
  sim.run(5ms);
  const auto faults = sim.get_sampled_faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].fault, FaultType::OverVoltage);
  EXPECT_GT(faults[0].time, 0.0f);
}

// The console's motor-model switch: the firmware then drives its own virtual motor from the PWM
// timer's compare and top registers, and the board's motor stays undriven.
TEST_F(McSimulationRunning, TheVirtualMotorTurnsWhileConnected) {
  sim.run_custom_task("connect", [] { vela::vela_mc.motor_model_connect(); }, true, true);
  sim.set_dutycycle(units::dutycycle_dim::dutycycle_t(0.3f));
  sim.run(200ms);
  float virtual_speed = 0.0f;
  sim.run_custom_task("read", [&] { virtual_speed = vela::vela_mc.motor_model().rotor_speed.value(); }, true, true);
  EXPECT_GT(std::abs(virtual_speed), 100.0f);
  EXPECT_LT(std::abs(sim.get_motor_model()->rotor_speed.value()), 1.0f);
}

// ---- Sampling -------------------------------------------------------------------------------------------

TEST_F(McSimulationRunning, SamplingCountsInStepWithThePwmInterrupt) {
  sim.start_sampling(5);
  sim.run(5ms);
  EXPECT_EQ(sim.num_state_samples(), 5u);

  sim.clear_samples();
  sim.start_sampling(0);
  const std::uint64_t steps = sim.simulated_steps();
  sim.run(2ms);
  const std::size_t taken = sim.num_state_samples();
  EXPECT_GT(taken, 10u);
  EXPECT_LT(taken, sim.simulated_steps() - steps) << "only after a PWM interrupt, not at every step";
  EXPECT_EQ(sim.get_sampled_currents().size(), taken);
  sim.visit_state_samples([](const circular_vector_t<vela::MCSimulation::state_sample_t>& samples) {
    EXPECT_LT(samples[0].time, samples[samples.size() - 1].time);
  });

  sim.stop_sampling();
  sim.run(1ms);
  EXPECT_EQ(sim.num_state_samples(), taken);
  sim.clear_samples();
  EXPECT_EQ(sim.num_state_samples(), 0u);
  EXPECT_TRUE(sim.get_sampled_currents().empty()) << "phase currents go with the other samples";
}

TEST_F(McSimulationRunning, LongStepsAreSplitIntoModelSteps) {
  const std::uint64_t steps = sim.simulated_steps();
  const std::uint64_t model_steps = sim.get_num_model_steps();
  sim.run(2ms);
  EXPECT_EQ(sim.get_num_model_steps() - model_steps, sim.simulated_steps() - steps) << "one model step per step";

  sim.max_model_step = std::chrono::microseconds(5);
  const std::uint64_t split_steps = sim.simulated_steps();
  const std::uint64_t split_model_steps = sim.get_num_model_steps();
  sim.run(2ms);
  EXPECT_GT(sim.get_num_model_steps() - split_model_steps, sim.simulated_steps() - split_steps);
  EXPECT_NEAR(static_cast<double>(sim.get_num_model_steps() - split_model_steps), 2000.0 / 5.0, 60.0)
      << "about one model step per 5 us";
}

TEST_F(McSimulationRunning, SampleRingKeepsItsCapacity) {
  sim.reset_sampling_buffer(4);
  sim.set_sampling(-3);
  sim.run(2ms);
  EXPECT_EQ(sim.get_sampling_capacity(), 4u);
  EXPECT_EQ(sim.num_state_samples(), 4u);
  EXPECT_EQ(sim.get_sampled_currents().size(), 4u);
}

TEST_F(McSimulationRunning, SamplesAreReadWhileTheSimulationRuns) {
  sim.start_sampling(0);
  sim.resume(false);
  // Readers race the sampler here unless the stores are guarded (the TSan run shows it).
  std::size_t currents = 0;
  const auto give_up = std::chrono::steady_clock::now() + vela::testing::kHangLimit;
  while (currents < 100 && std::chrono::steady_clock::now() < give_up) {
    currents = sim.get_sampled_currents().size();
    sim.visit_state_samples([&](const auto& samples) { EXPECT_LE(currents, samples.size()); });
  }
  hold(sim);
  ASSERT_GE(currents, 100u) << "waited in vain for 100 sampled currents";
  EXPECT_EQ(sim.num_state_samples(), sim.get_sampled_currents().size());
}

TEST_F(McSimulationRunning, TheLatestStateIsReadWhileTheSimulationRuns) {
  // Far more model steps than the firmware's input-voltage filter needs to pass 35 V.
  constexpr std::uint64_t kMostSteps = 2'000'000;
  vela::env_state_t lower_supply = sim.get_env_input();
  lower_supply.v_supply = units::voltage::volt_t(30.0f);
  sim.set_env_input(lower_supply);
  sim.resume(false);
  // The interrupt writes the record on every step: a reader racing it unless it gets the copy
  // the simulation keeps under its lock (the TSan run shows it).
  float voltage = 48.0f;
  auto reader = std::async(std::launch::async, [&] {
    while (voltage > 35.0f && sim.get_num_model_steps() < kMostSteps) {
      voltage = sim.get_latest_state().input_voltage.value();
    }
  });
  vela::testing::finished(reader, [&] { return sim.get_num_model_steps(); }, "the reader to see the input voltage fall");
  hold(sim);
  EXPECT_LE(voltage, 35.0f) << "the copies follow the firmware while it runs";
  const float paused = sim.get_latest_state().input_voltage.value();
  EXPECT_LT(paused, 36.0f);
  EXPECT_EQ(sim.get_latest_state().input_voltage.value(), paused) << "the paused simulation holds its record";
  sim.reset();
  EXPECT_EQ(thrown_message([&] { sim.get_latest_state(); }), "vela_mc is not set - was the simulation started?");
}

// The running firmware's configuration is copied on the simulation thread, so a reader on
// another thread never reads the record while the firmware changes it; without firmware the
// copy is the stored record.
TEST_F(McSimulationRunning, TheConfigurationIsCopiedFromTheRunningFirmware) {
  sim.set_configuration(named_configuration("applied"), false);
  sim.resume(false);
  std::optional<vela::vela_mc_conf_t> copy;
  copy = vela::testing::on_new_thread([&] { return sim.copy_mc_configuration(); }, "the other thread's copy");
  sim.pause();
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(name_of(*copy), "applied") << "the firmware's record, not the stored one";
  sim.reset();
  EXPECT_EQ(name_of(*sim.copy_mc_configuration()), "m") << "without firmware, the stored record";
}

// The stored configuration is set from two threads while a third reads it (before the start,
// so every set only stores): the TSan run shows a race unless it is guarded. A reader's pointer
// stays the same, and every copy is one of the records set, whole.
TEST(McSimulationThreads, StoredConfigurationIsSetAndReadFromSeveralThreads) {
  vela::MCSimulation sim{"m", vela::get_defaults(vela::VelaModel_wrapper_t::VELA_K_110), named_configuration("first")};
  const vela::vela_mc_conf_t* const stored = sim.get_mc_configuration();
  vela::testing::step_count sets;
  const auto set_many = [&sim, &sets](std::string_view name) {
    vela::vela_mc_conf_t conf = named_configuration(name);
    conf.can_bus_id = name == "even" ? 2 : 3;
    for (int i = 0; i < 2000; ++i, sets.step()) sim.set_configuration(conf, true);
  };
  std::atomic<bool> setting{true};
  auto reader = std::async(std::launch::async, [&] {
    while (setting.load()) {
      EXPECT_EQ(sim.get_mc_configuration(), stored);
      const vela::vela_mc_conf_t copy = *sim.get_stored_configuration();
      const std::string name = name_of(copy);
      if (name == "first") continue;
      EXPECT_EQ(copy.can_bus_id, name == "even" ? 2 : 3) << name;
    }
  });
  auto even = std::async(std::launch::async, [&] { set_many("even"); });
  auto odd = std::async(std::launch::async, [&] { set_many("odd"); });
  const auto progress = [&] { return sets.taken(); };
  vela::testing::finished(even, progress, "the sets of the even record");
  vela::testing::finished(odd, progress, "the sets of the odd record");
  setting = false;
  vela::testing::finished(reader, "the reader's last read");
  const std::string last = name_of(*sim.get_stored_configuration());
  EXPECT_TRUE(last == "even" || last == "odd") << last;
  boot(sim);
  EXPECT_EQ(name_of(*sim.get_mc_configuration()), last) << "a blank flash receives what was stored last";
}

// ---- Printed lines ------------------------------------------------------------------------------------

TEST(McSimulationLog, TextPacketsArePrinted) {
  vela::MCSimulation sim("m", vela::VelaModel_wrapper_t::VELA_K_110);
  testing::internal::CaptureStdout();
  const auto hello = text_packet("hello");
  sim.process_impl(hello.data(), hello.size());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "onboard log>> hello\n");

  ::mock::ReplySender sender;
  testing::internal::CaptureStdout();
  sender.send_packet(hello.data(), hello.size());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[vela sends:] hello\n");
  EXPECT_EQ(sender.last_log_text, "hello");
  EXPECT_EQ(sender.last_packet, hello);
  const auto state = bytes({235, 1});
  sender.send_packet(state.data(), state.size());
  sender.send_packet(state.data(), 0);
  EXPECT_EQ(sender.packet_counts[vela::VelaPacketID_wrapper_t::AsciiProtocol], 1u);
  EXPECT_EQ(sender.packet_counts[vela::VelaPacketID_wrapper_t::GetState], 1u);
  EXPECT_EQ(sender.last_packet, state) << "an empty packet changes nothing";
}

// The firmware's text packets are printed whichever serial link carries them, and still reach
// the link's host side.
TEST(McSimulationLog, TextPacketsOfBothSerialLinksArePrinted) {
  using Link = ConnectionType_wrapper_t;
  for (const auto link : {Link::USB, Link::UART}) {
    SCOPED_TRACE(link == Link::USB ? "USB" : "UART");
    vela::MCSimulation sim{"m", vela::get_defaults(vela::VelaModel_wrapper_t::VELA_K_110), named_configuration("m")};
    sim.get_reply_sender().print_log_texts = false;
    sim.start();
    sim.plug(link);  // before the firmware starts its links
    sim.run_until_init_done();
    sim.run(1ms);
    testing::internal::CaptureStdout();
    if (link == Link::USB) {
      sim.send_to_vela_USB(bytes({6}), true);
    } else {
      sim.send_to_vela_UART(bytes({6}), true);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "onboard log>> unsupported packet ID: <INVALID ENUM VALUE>\n");
    const auto answer = text_packet("unsupported packet ID: <INVALID ENUM VALUE>");
    if (link == Link::USB) {
      EXPECT_EQ(take_usb_payloads(sim), Packets{answer});
    } else {
      EXPECT_EQ(sim.num_sent_usb_payloads(), 0u);
      ASSERT_EQ(sim.num_sent_uart_payloads(), 1u);
      EXPECT_EQ(sim.pop_sent_uart_payloads(), answer);
    }
  }
}

}  // namespace
}  // namespace mc_sim_test
