// Configuration apply and storage on a running device: only what changed restarts, the changed
// flag, the store that survives a reset, and the position zero.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app_test_device.h"
#include "app_utils/make_string.h"
#include "vela_mc/can_hardware.h"

namespace vela_mc_test {
namespace {

using units::angle::degree_t;
using units::dutycycle_dim::dutycycle_t;
using units::frequency::hertz_t;

// Records the CAN hardware calls of every device and passes them on to the simulated layer.
struct RecordingCanLayer : comm::can::CANHardware {
  // install_hardware returns the layer it replaces, which becomes the target of the forwarding.
  // The destructor puts it back, so these objects have to be destroyed in the reverse order of
  // their creation. calls is declared before next and therefore exists by the time the layer is
  // installed.
  RecordingCanLayer() : next(comm::can::install_hardware(this)) {}
  ~RecordingCanLayer() override { comm::can::install_hardware(next); }

  void init_hw(CANAdapter& adapter, bool autoretry) override {
    calls.push_back("init_hw");
    next->init_hw(adapter, autoretry);
  }
  void deinit_hw(CANAdapter& adapter) override {
    calls.push_back("deinit_hw");
    next->deinit_hw(adapter);
  }
  void set_baudrate(CANAdapter& adapter, CAN_Baudrate_wrapper_t::EnumType baudrate) override {
    // The rate goes into the entry as the number of its enum value; the expected list is built
    // with the same make_string call, so both sides have the same format.
    calls.push_back(app_utils::make_string("set_baudrate", static_cast<int>(baudrate)));
    next->set_baudrate(adapter, baudrate);
  }
  // Fault queries and transmissions are forwarded without an entry, which keeps ordinary traffic
  // out of the list that the tests compare.
  bool has_fault(const CANAdapter& adapter) const override { return next->has_fault(adapter); }
  std::string_view get_can_fault(const CANAdapter& adapter) const override { return next->get_can_fault(adapter); }
  void transmit_eid(std::uint32_t id, const std::byte* data, std::uint8_t length) override {
    next->transmit_eid(id, data, length);
  }
  void transmit_basic_frame() override { next->transmit_basic_frame(); }

  std::vector<std::string> calls;
  comm::can::CANHardware* next;
};

// The view points at the caller's record, which has to live until the call returns. The tests
// start from a copy of the live configuration, so that just the edited members differ from it.
void apply(const vela::vela_mc_conf_t& next) {
  vela::vela_mc.set_configuration(reflexio::reflexio_view<const vela::vela_mc_conf_t>{{}, &next});
}

class VelaMcConfiguration : public testing::Test {
 protected:
  void SetUp() override { device.boot(); }

  // Declared before the device, so the recorder is installed before the device is built and
  // removed after it is gone.
  RecordingCanLayer can_layer;
  AppTestDevice device;
};

TEST_F(VelaMcConfiguration, ANewNodeIdRestartsNothing) {
  // Drops the calls recorded while booting, so that an empty list at the end speaks for the new
  // node id alone.
  can_layer.calls.clear();
  const void* uart_thread = nullptr;
  const void* sensor_thread = nullptr;
  device.on_thread([&] {
    uart_thread = comm::uart::packet_process_thread().thread;
    sensor_thread = vela::encoder_pos_reader.thread;
    EXPECT_FALSE(vela::vela_mc.conf_dirty);
    vela::vela_mc_conf_t next = vela::vela_mc.conf;
    next.can_bus_id = 42;
    apply(next);
  });
  // Gives work that the change might have set off time to run before the threads and the CAN calls
  // are compared.
  device.run(5ms);
  device.on_thread([&] {
    EXPECT_EQ(vela::vela_mc.canAdapter().get_node_id(), 42);
    EXPECT_EQ(vela::vela_mc.conf.can_bus_id, 42);
    EXPECT_TRUE(vela::vela_mc.conf_dirty);
    EXPECT_EQ(comm::uart::packet_process_thread().thread, uart_thread);
    EXPECT_EQ(vela::encoder_pos_reader.thread, sensor_thread);
  });
  EXPECT_TRUE(can_layer.calls.empty());
}

TEST_F(VelaMcConfiguration, ANewBitRateRestartsTheCanHardwareOnly) {
  can_layer.calls.clear();
  device.on_thread([] {
    vela::vela_mc_conf_t next = vela::vela_mc.conf;
    next.can_baudrate = CAN_Baudrate_wrapper_t::_500K;
    apply(next);
    // conf already equals next here, so the three calls expected below come from the first apply.
    // Their order matters too: the rate is set between stopping and starting the hardware.
    apply(next);  // the same record again restarts nothing
  });
  EXPECT_EQ(can_layer.calls,
            (std::vector<std::string>{"deinit_hw",
                                      app_utils::make_string("set_baudrate", static_cast<int>(CAN_Baudrate_wrapper_t::_500K)),
                                      "init_hw"}));
}

TEST_F(VelaMcConfiguration, ANewFeedFrequencyTakesEffectAtOnce) {
  device.on_thread([] {
    vela::vela_mc_conf_t next = vela::vela_mc.conf;
    next.state_feed_freq = hertz_t(50.0f);
    apply(next);
  });
  // The system clock counts 10,000 ticks per second, so 50 Hz gives 10,000 / 50 = 200 ticks. No
  // simulated time is run in between.
  EXPECT_EQ(device.read([] { return vela::vela_mc.state_feed_period(); }), 200u);
}

TEST_F(VelaMcConfiguration, StoreReleasesTheMotorAndClearsTheChangedFlag) {
  device.on_thread([] {
    vela::vela_mc_conf_t next = vela::vela_mc.conf;
    next.heartbeat_timeout = units::time::millisecond_t(2500.0f);
    apply(next);
    vela::vela_mc.set_dutycycle(dutycycle_t(0.05f));
  });
  device.run(5ms);
  device.on_thread([] {
    vela::vela_mc_t& mc = vela::vela_mc;
    ASSERT_TRUE(mc.is_running());
    EXPECT_EQ(mc.heartbeat.get_timeout(), 2500);
    EXPECT_TRUE(mc.store_configuration(nullptr));
    EXPECT_FALSE(mc.is_running());
    EXPECT_FALSE(mc.conf_dirty);
    // An input lock raises the time-out while it is held; after the store the newly configured
    // 2500 has to be back, and the lock count at zero.
    EXPECT_EQ(mc.heartbeat.get_timeout(), 2500);
    EXPECT_EQ(mc.input_locked, 0);
  });
}

TEST_F(VelaMcConfiguration, StoredConfigurationIsReadBackAfterAReset) {
  std::vector<std::byte> stored(sizeof(vela::vela_mc_conf_t));
  device.on_thread([&] {
    vela::vela_mc_conf_t next = vela::vela_mc.conf;
    next.can_bus_id = 9;
    // With calibration at boot turned off, the stored offsets are the ones in use after the reset,
    // which makes the 2040 below predictable.
    next.adc_offsets_cal_on_boot = false;
    next.phase_adc_offsets = {2040, 2050, 2060};
    next.gear_ratio = -12.5f;
    const std::string name = "stored-name";
    std::memcpy(next.vela_name.data(), name.data(), name.size());
    apply(next);
    EXPECT_TRUE(vela::vela_mc.store_configuration(nullptr));
    // The whole memory image is kept, because the byte form would leave out the phase ADC offsets.
    std::memcpy(stored.data(), &vela::vela_mc.conf, stored.size());
  });
  // The reset is queued one millisecond ahead of the simulated clock; the run that follows then
  // covers both it and the new start-up.
  device.inject_custom_task([] { vela::vela_mc.reboot(); }, device.simulated_time() + 1ms);
  device.run(AppTestDevice::kStartUp);
  EXPECT_EQ(device.reboots.load(), 1);
  std::vector<std::byte> read_back(sizeof(vela::vela_mc_conf_t));
  std::string name;
  std::uint16_t offset_u = 0;
  device.on_thread([&] {
    std::memcpy(read_back.data(), &vela::vela_mc.conf, read_back.size());
    name = std::string(vela::vela_mc_t::get_name(vela::vela_mc.conf));
    offset_u = vela::vela_mc.adcAdapter().phase_offsets.offsets[0];
  });
  EXPECT_EQ(read_back, stored);
  EXPECT_EQ(name, "stored-name");
  EXPECT_EQ(offset_u, 2040);
}

TEST_F(VelaMcConfiguration, PositionZero) {
  device.on_thread([] {
    vela::vela_mc_t& mc = vela::vela_mc;
    mc.conf.invert_direction = true;
    EXPECT_TRUE(mc.set_output_position_zero(degree_t(30.0f), false));
    // With the direction inverted, 30 degrees at the output is stored as -30.
    EXPECT_FLOAT_EQ(mc.conf.position_zero.value(), -30.0f);
    EXPECT_FALSE(mc.conf_dirty);
    mc.conf.invert_direction = false;
    EXPECT_TRUE(mc.set_output_position_zero(false));
    // Without an angle the present position becomes the zero. get_output_position(false) reports
    // the position without the zero applied, and with true the same position reads about 0.
    EXPECT_FLOAT_EQ(mc.conf.position_zero.value(), mc.get_output_position(false).value());
    EXPECT_NEAR(mc.get_output_position(true).value(), 0.0f, 1e-3f);
  });
}

}  // namespace
}  // namespace vela_mc_test
