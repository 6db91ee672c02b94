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
#include "mock/vela_mc/board_stubs.h"
#include "vela_mc/can_hardware.h"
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
// and deinit must leave it alone rather than end the simulation. Before start-up has started
// the control threads, wake-ups of the feed are skipped.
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
    // Wake-ups of threads that have not started are skipped.
    mc.set_state_feed_freq(units::frequency::hertz_t(100.0f));
    mc.upload_state_once();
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

namespace vela_mc_test {
namespace {

// The fault LED blinks the fault code: 4 flashes of 250 ms with 250 ms between them, then a
// 500 ms pause before the next 10 ms period.
TEST(VelaMcLeds, FaultCodeBlinksAsACount) {
  AppTestDevice device;
  device.boot();
  device.on_thread([] {
    vela::vela_mc.conf.fault_stop_time = units::time::millisecond_t(1e6f);  // never clears
    vela::vela_mc.set_fault_state(fault::OverCurrent);
  });
  std::vector<bool> lit;  // every 5 ms
  for (int i = 0; i < 1200; ++i) {
    device.run(5ms);
    lit.push_back(device.read([] { return hw::mock::fault_led.on; }));
  }
  // Lengths of the lit and dark runs in 5 ms steps, from the first group after a pause.
  std::vector<std::pair<bool, int>> all;
  for (const bool on : lit) {
    if (all.empty() || all.back().first != on) all.emplace_back(on, 0);
    ++all.back().second;
  }
  auto pause = std::find_if(all.begin(), all.end(), [](const auto& run) { return !run.first && run.second > 100; });
  ASSERT_NE(pause, all.end());
  const std::vector<std::pair<bool, int>> runs(pause + 1, all.end());
  ASSERT_GE(runs.size(), 9u);
  for (std::size_t r = 0; r < 8; ++r) {
    SCOPED_TRACE(r);
    const int expected = r == 7 ? 152 : 50;  // the last dark run: 250 + 500 + 10 ms
    EXPECT_NEAR(runs[r].second, expected, 2);
  }
  EXPECT_TRUE(runs[0].first);
  EXPECT_EQ(device.read([] { return vela::vela_mc.get_fault(); }), fault::OverCurrent);
}

}  // namespace
}  // namespace vela_mc_test

namespace vela_mc_test {
namespace {

// On a CAN bus: the re-run of the start-up at disconnection keeps the node on its bus.
TEST(VelaMcVirtualMotor, ConnectsOnceAndDisconnectsBackToTheBoard) {
  comm::can::CANBus bus;
  AppTestDevice device;
  device.can_bus = &bus;
  device.boot();
  hw::adc::adc_handler_t controller_handler = nullptr;
  device.on_thread([&] {
    vela::vela_mc_t& mc = vela::vela_mc;
    controller_handler = hw::adc::m_adc_regular_handler;
    mc.motor_model().env.v_supply = units::voltage::volt_t(30.0f);
    mc.motor_model_connect();
    mc.motor_model_connect();  // acts once: the controller's handler stays the saved one
    EXPECT_TRUE(mc.motor_model_connected());
    EXPECT_EQ(mc.saved_adc_regular_handler, controller_handler);
    EXPECT_NE(hw::adc::m_adc_regular_handler, controller_handler);
    EXPECT_EQ(mc.motor_model().hw.pole_pairs, mc.conf.pole_pairs);
  });
  device.run(10ms);
  device.on_thread([&] {
    vela::vela_mc_t& mc = vela::vela_mc;
    // The virtual motor's bus voltage reaches the firmware in place of the board's.
    EXPECT_NEAR(mc.get_bus_voltage().value(), 30.0f, 0.1f);
    mc.motor_model_disconnect();
    EXPECT_FALSE(mc.motor_model_connected());
    EXPECT_TRUE(mc.is_init_done());
    EXPECT_EQ(hw::adc::m_adc_regular_handler, controller_handler);
  });
  device.run(10ms);
  EXPECT_NEAR(device.read([] { return vela::vela_mc.get_bus_voltage().value(); }), 48.0f, 0.1f);
}

}  // namespace
}  // namespace vela_mc_test

namespace vela_mc_test {
namespace {

std::vector<std::string> texts(const CapturingSender& host) {
  std::vector<std::string> out;
  for (const auto& packet : host.packets) {
    if (!packet.empty() && packet[0] == std::byte{21}) {
      out.emplace_back(reinterpret_cast<const char*>(packet.data()) + 1, packet.size() - 1);
    }
  }
  return out;
}

TEST(VelaMcConsole, CommStateEndsWithTheCanCounters) {
  AppTestDevice device;
  device.boot();
  device.host.packets.clear();
  device.on_thread([] { vela::vela_mc.print_comm_state(); });
  const std::vector<std::string> lines = texts(device.host);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"CAN rx_frame_drop_count: 0", "CAN rx_invalid_crc_count: 0",
                                      "CAN rx_multi_frame_drop_count: 0"}));
  // The USB link, registered at start-up, prints its counters first.
  EXPECT_GT(lines.size(), 3u);
}

}  // namespace
}  // namespace vela_mc_test

namespace vela_mc_test {
namespace {

// A watchdog reset is only a history entry of the next start: the device runs without fault.
TEST(VelaMcStartUp, AWatchdogResetIsRecordedAtTheNextStart) {
  AppTestDevice device;
  device.boot();
  device.inject_custom_task([] { watchdog::mock::trigger_watchdog(); }, device.simulated_time() + 1ms);
  device.run(AppTestDevice::kStartUp);
  device.clear_injected_tasks();
  EXPECT_EQ(device.reboots.load(), 1);
  EXPECT_EQ(device.read([] { return vela::vela_mc.get_fault(); }), fault::NoFault);
  EXPECT_EQ(device.read([] { return vela::vela_mc.get_fault_history().count; }), 1u);
  EXPECT_EQ(device.read([] { return vela::vela_mc.get_fault_history().newest().fault; }), fault::Watchdog);
  EXPECT_TRUE(device.read([] { return vela::vela_mc.is_init_done(); }));
}

}  // namespace
}  // namespace vela_mc_test

namespace vela_mc_test {
namespace {

// A CAN layer that reports a bus fault, passing everything else to the simulated layer.
struct FaultyCanLayer : comm::can::CANHardware {
  FaultyCanLayer() : next(comm::can::install_hardware(this)) {}
  ~FaultyCanLayer() override { comm::can::install_hardware(next); }
  void init_hw(CANAdapter& adapter, bool autoretry) override { next->init_hw(adapter, autoretry); }
  void deinit_hw(CANAdapter& adapter) override { next->deinit_hw(adapter); }
  void set_baudrate(CANAdapter& adapter, CAN_Baudrate_wrapper_t::EnumType baudrate) override {
    next->set_baudrate(adapter, baudrate);
  }
  bool has_fault(const CANAdapter&) const override { return true; }
  std::string_view get_can_fault(const CANAdapter&) const override { return "bus off"; }
  void transmit_eid(std::uint32_t id, const std::byte* data, std::uint8_t length) override {
    next->transmit_eid(id, data, length);
  }
  void transmit_basic_frame() override { next->transmit_basic_frame(); }
  comm::can::CANHardware* next;
};

// Without a device fault, a CAN fault is printed once per LED pass (every 1 s and 10 ms).
TEST(VelaMcLeds, CanFaultIsPrintedEachPass) {
  FaultyCanLayer layer;
  AppTestDevice device;
  device.boot();
  device.host.packets.clear();
  device.run(2500ms);
  const std::vector<std::string> lines = texts(device.host);
  EXPECT_GE(lines.size(), 2u);
  EXPECT_LE(lines.size(), 3u);
  for (const std::string& line : lines) EXPECT_EQ(line, "CAN Fault:bus off");
}

}  // namespace
}  // namespace vela_mc_test
