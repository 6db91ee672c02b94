// The application's start-up on a simulated device: the firmware threads, the device name, the
// boot argument, start-up faults and the configuration read from the store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "app_test_device.h"
#include "bootlink/boot_flag.h"
#include "mock/thread_sim.h"
#include "vela_mc/conf_store.h"
#include "vela_mc/sys_lock_scope.h"
#include "vela_mc/unique_id.h"
#include "vela_mc/flash_controller.h"

namespace vela_mc_test {
namespace {

using fault = vela::FaultType_wrapper_t;

std::vector<std::tuple<std::string, int>> thread_list() {
  std::vector<std::tuple<std::string, int>> list;
  for (thread_t* t = chRegFirstThread(); t != nullptr; t = chRegNextThread(t)) {
    const auto* record = static_cast<const mock::threads::sim_thread_t*>(t);
    list.emplace_back(record->name != nullptr ? record->name : "", static_cast<int>(record->priority));
  }
  return list;
}

TEST(VelaMcStartUp, ReachesInitDoneWithTheFirmwareThreads) {
  AppTestDevice device;
  device.boot();
  EXPECT_TRUE(device.read([] { return vela::init_sequence_done(); }));
  EXPECT_TRUE(device.read([] { return vela::vela_mc.is_init_done(); }));
  EXPECT_EQ(device.read([] { return vela::vela_mc.get_fault(); }), fault::NoFault);
  const auto threads = device.read([] { return thread_list(); });
  for (const auto& expected : std::vector<std::tuple<std::string, int>>{
           {"control::feed", NORMALPRIO}, {"control::checks", NORMALPRIO}, {"comm::leds", NORMALPRIO},
           {"control::foc", NORMALPRIO}, {"control::pid", NORMALPRIO}, {"control::hfi", NORMALPRIO},
           {"encoder::spi", NORMALPRIO}, {"comm::trace", NORMALPRIO - 1}}) {
    EXPECT_NE(std::find(threads.begin(), threads.end(), expected), threads.end()) << std::get<0>(expected);
  }
  // The feed has no period until a frequency is set (the record's default is 0 Hz).
  EXPECT_EQ(device.read([] { return vela::vela_mc.state_feed_period(); }), TIME_INFINITE);
}

TEST(VelaMcStartUp, NameIsMadeFromTheUniqueId) {
  AppTestDevice device;
  device.boot();
  std::string name;
  std::string id;
  device.on_thread([&] {
    name = std::string(vela::vela_mc_t::get_name(vela::vela_mc.conf));
    const std::uint8_t* bytes = hw::getSTM32_UUID();
    char digits[3];
    for (std::size_t i = 0; i < hw::kUniqueIdBytes; ++i) {
      std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
      id += digits;
    }
  });
  EXPECT_EQ(name, "vela_mc-" + id);
  EXPECT_EQ(name.size(), 32u);
}

TEST(VelaMcStartUp, ClearsTheBootArgumentAndKeepsTheFlag) {
  bootlink::set_boot_flag(bootlink::BootKey::update_app, 7);
  const std::uint32_t position = bootlink::get_flag_pos();
  AppTestDevice device;
  device.boot();
  EXPECT_EQ(bootlink::get_flag_arg(), 0);
  EXPECT_EQ(bootlink::get_flag_pos(), position);
}

}  // namespace
}  // namespace vela_mc_test

namespace vela_mc_test {
namespace {

TEST(VelaMcStartUp, CorruptedStoreIsRepairedAndTheDeviceStartsOnDefaults) {
  AppTestDevice device;
  for (const std::size_t sector : {4u, 5u}) {
    device.sectors[sector].assign(vela::mock::flash_sector_sizes_H72x[sector], std::byte{0x5A});
  }
  device.boot();
  EXPECT_TRUE(device.read([] { return vela::vela_mc.is_init_done(); }));
  EXPECT_EQ(device.read([] { return vela::vela_mc.get_fault(); }), fault::NoFault);
  EXPECT_TRUE(device.read([] { return vela::vela_mc.conf == vela::vela_mc_conf_t{}; }));
  EXPECT_NE(device.read([] { return vela::vela_mc.get_controller().conf; }), nullptr);
}

// Without a usable configuration the controller is never initialised; later commands, stops
// and deinit must leave it alone rather than end the simulation.
TEST(VelaMcStartUp, CommandsToAControllerThatNeverStartedDoNothing) {
  bool survived = false;
  AppTestDevice device("app", vela::VelaModel_wrapper_t::VELA_K_110, [&survived] {
    utils::sys_lock_scope_t::init();
    vela::vela_mc_t& mc = vela::vela_mc;
    mc.set_dutycycle(units::dutycycle_dim::dutycycle_t(0.2f));
    mc.set_speed_target(units::angular_velocity::rpm_t(100.0f));
    mc.set_position_target(units::angle::degree_t(10.0f));
    mc.release_motor();
    mc.stop_pwm_isr();
    mc.fault_stop(fault::OverCurrent);
    mc.deinit();
    survived = !mc.is_running() && mc.get_fault() == fault::OverCurrent;
    for (;;) chThdSleepMilliseconds(1000);
  });
  device.start();
  device.run(5ms);
  EXPECT_TRUE(survived);
}

}  // namespace
}  // namespace vela_mc_test

namespace vela_mc_test {
namespace {

// The control interrupt records through the application: an immediate request of 100 samples
// sent at the end gives 100 CollectSamples packets, slots 0 to 99, and ends the request.
TEST(VelaMcSampling, ImmediateRequestSentAtTheEnd) {
  AppTestDevice device;
  device.boot();
  device.on_thread([] {
    vela::vela_mc.stateSampler().start_sampling(vela::SamplingMode_wrapper_t::Immediate, 100, 1,
                                                vela::SampleSendMode_wrapper_t::AtEnd, false);
  });
  device.run(20ms);
  std::vector<std::vector<std::byte>> samples;
  for (const auto& packet : device.host.packets) {
    if (!packet.empty() && packet[0] == std::byte{19}) samples.push_back(packet);
  }
  ASSERT_EQ(samples.size(), 100u);
  device.on_thread([&] {
    const vela::StateSampler& sampler = vela::vela_mc.stateSampler();
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const auto expected = sampler.sample_packet(i);
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), samples[i].begin(), samples[i].end())) << i;
    }
    EXPECT_EQ(sampler.state().mode, vela::SamplingMode_wrapper_t::Off);
    EXPECT_EQ(sampler.state().write_index, 100u);
  });
}

}  // namespace
}  // namespace vela_mc_test
