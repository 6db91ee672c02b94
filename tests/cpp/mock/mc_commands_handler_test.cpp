// The motor controller's packet dispatch on a running firmware, driven over its USB link: the
// id table as request bytes and reply bytes, the input gate and heartbeat of motion commands,
// state uploads and their mask, the identity replies, text packets, gateway wrapping and
// malformed packets that the device drops while it keeps answering.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "app_utils/reflexio.h"
#include "app_utils/serial_buffer.h"
#include "common/build_info.h"
#include "mc_firmware_device.h"
#include "test_support/bytes.h"

namespace mc_test {
namespace {

using app_utils::serial::make_buffer;
using vela_test::bytes;
using vela_test::text_bytes;
using u8 = std::uint8_t;

// One request to a fresh device and the packets the host must get back; `then` checks the
// device afterwards.
struct Case {
  const char* name;
  Packet request;
  Packets replies;
  std::function<void(McFirmwareDevice&)> then = {};
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class DispatchTable : public testing::TestWithParam<Case> {};

TEST_P(DispatchTable, AnswersTheRequest) {
  McFirmwareDevice mc;
  EXPECT_EQ(mc.exchange(GetParam().request), GetParam().replies);
  if (GetParam().then) GetParam().then(mc);
  EXPECT_EQ(dropped_packets(mc), 0u);
}

units::angular_velocity::rpm_t speed_target(McFirmwareDevice& mc) {
  return mc.read([] { return vela::vela_mc.get_controller().get_speed_target(); });
}

INSTANTIATE_TEST_SUITE_P(
    Motion, DispatchTable,
    testing::Values(
        Case{"SpeedWithoutAck", make_buffer(u8{232}, 100.0f), {},
             [](McFirmwareDevice& mc) { EXPECT_FLOAT_EQ(speed_target(mc).value(), 100.0f); }},
        Case{"SpeedWithAck", make_buffer(u8{232}, 100.0f, u8{1}), {bytes({232, 0})},
             [](McFirmwareDevice& mc) { EXPECT_FLOAT_EQ(speed_target(mc).value(), 100.0f); }},
        Case{"SpeedAckByteZero", make_buffer(u8{232}, 100.0f, u8{0}), {}},
        Case{"SpeedOnlyTheFirstByteAcknowledges", make_buffer(u8{232}, 100.0f, u8{2}, u8{1}), {}},
        Case{"Release", bytes({233}), {}},
        Case{"ReleaseWithAck", bytes({233, 1}), {bytes({233, 0})}},
        Case{"DutyCycleWithAck", make_buffer(u8{231}, 0.1f, u8{1}), {bytes({231, 0})}},
        Case{"LockBrakeWithAck", make_buffer(u8{234}, 1.0f, u8{1}), {bytes({234, 0})}},
        Case{"CurrentWithAck", make_buffer(u8{241}, 1.0f, u8{1}), {bytes({241, 0})}},
        Case{"TorqueIsCurrentTimesTheConstant", make_buffer(u8{242}, 0.219f), {},
             [](McFirmwareDevice& mc) {
               EXPECT_NEAR(mc.read([] { return vela::vela_mc.get_controller().iq_target; }).value(), 2.0f, 1e-4f);
             }},
        Case{"BrakeCurrentWithAck", make_buffer(u8{250}, 2.0f, u8{1}), {bytes({250, 0})}},
        Case{"PositionWithAck", make_buffer(u8{240}, 90.0f, u8{1}), {bytes({240, 0})},
             [](McFirmwareDevice& mc) {
               EXPECT_FLOAT_EQ(mc.read([] { return vela::vela_mc.get_controller().get_position_target(); }).value(),
                               90.0f);
             }},
        Case{"HeartbeatPulse", bytes({238}), {}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    FaultsAndState, DispatchTable,
    testing::Values(
        Case{"FaultFeedOn", bytes({20, 1}), {},
             [](McFirmwareDevice& mc) { EXPECT_TRUE(mc.read([] { return vela::vela_mc.fault_feed_enabled; })); }},
        Case{"FaultFeedOnWithAck", bytes({20, 1, 1}), {bytes({20, 0})}},
        Case{"FaultFeedOffWithAck", bytes({20, 0, 1}), {bytes({20, 0})},
             [](McFirmwareDevice& mc) { EXPECT_FALSE(mc.read([] { return vela::vela_mc.fault_feed_enabled; })); }},
        Case{"FaultFeedAckOnly", bytes({20, 2, 1}), {bytes({20, 0})}},
        Case{"PresentFault", bytes({20, 3}), {bytes({20, 3, 0})}},
        Case{"LatestRecordedFaultOfAnEmptyHistory", bytes({20, 4}), {bytes({20, 4, 0})}},
        Case{"FaultReportIsTheDevicesOwn", bytes({20, 5, 1}), {}},
        Case{"UnknownFaultAction", bytes({20, 9}), {}},
        // Carried by default: board_temp, input_current, dutycycle, speed, input_voltage,
        // fault, position, input_power and timestamp.
        Case{"UploadMaskQuery", bytes({243}), {bytes({243, 0x02, 0xBF, 0x1F})}},
        Case{"UploadMaskNegativeRateChangesNothing", make_buffer(u8{243}, -1.0f), {bytes({243, 0})},
             [](McFirmwareDevice& mc) { EXPECT_EQ(mc.exchange(bytes({243})), Packets{bytes({243, 0x02, 0xBF, 0x1F})}); }},
        Case{"UploadMaskOneByteExcludesOnlyBoardTemp", make_buffer(u8{243}, 0.0f, u8{1}), {bytes({243, 0})},
             [](McFirmwareDevice& mc) { EXPECT_EQ(mc.exchange(bytes({243})), Packets{bytes({243, 1, 0, 0})}); }},
        // The feed starts at once, at 50 Hz, with nothing in it.
        Case{"UploadMaskAllExcluded", make_buffer(u8{243}, 50.0f, u8{255}, u8{255}, u8{63}),
             {bytes({243, 0}), bytes({235})},
             [](McFirmwareDevice& mc) {
               const Packets feed = mc.exchange(bytes({238}), 100ms);
               EXPECT_GE(feed.size(), 4u);
               EXPECT_LE(feed.size(), 6u);
               for (const Packet& packet : feed) EXPECT_EQ(packet, bytes({235}));
             }},
        Case{"InitSession", bytes({244}), {bytes({244, 0x33, 0x00, 1, 0})}},
        Case{"ConsoleTextGoesToTheConsole", joined(bytes({21}), text_bytes("x;y")),
             {text_packet("x: invalid command.\nType help for a command list\n"),
              text_packet("y: invalid command.\nType help for a command list\n")}},
        Case{"GetMaxCurrentHasNoAnswer", bytes({247}), {}},
        Case{"UnnamedId", bytes({6}), {text_packet("unsupported packet ID: <INVALID ENUM VALUE>")}},
        Case{"Id254", bytes({254}), {text_packet("unsupported packet ID: <INVALID ENUM VALUE>")}},
        Case{"Id255", bytes({255, 1, 2}), {text_packet("unsupported packet ID: <INVALID ENUM VALUE>")}},
        Case{"IcmuRawDataIsTheDevicesOwn", bytes({248}), {text_packet("unsupported packet ID: IcmuRawData")}},
        Case{"PlotDataIsTheDevicesOwn", bytes({76}), {text_packet("unsupported packet ID: PlotData")}},
        Case{"PlotConfig", bytes({75}), {text_packet("unsupported packet ID: PlotConfig")}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- State upload ---------------------------------------------------------------------------------

TEST(McStateUpload, CarriesEveryMemberNotExcluded) {
  McFirmwareDevice mc;
  mc.send(make_buffer(u8{243}, 0.0f, u8{0}, u8{0}, u8{0}));
  const Packets all = mc.exchange(bytes({235}));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].size(), 83u);
  vela::feed_state_t state;
  reflexio::from_bytes(std::span(all[0]).subspan(1), state);
  EXPECT_GT(state.uptime.value(), 0.0f);
  EXPECT_EQ(state.fault, vela::FaultType_wrapper_t::NoFault);

  // The default selection: nine members, 33 bytes.
  McFirmwareDevice fresh;
  const Packets some = fresh.exchange(bytes({235}));
  ASSERT_EQ(some.size(), 1u);
  EXPECT_EQ(some[0].size(), 1u + 4 * 8 + 1);
}

TEST(McStateUpload, APullAnsweredWhileAFedUploadIsOnTheWireLeavesBothWhole) {
  McWithCanNode devices;
  auto& [bus, node, mc] = devices;
  ASSERT_TRUE(devices.upload_every_member_to_the_node());

  // A turning motor changes the position from tick to tick. The feed wakes at once and its
  // 83 bytes take the wire for about 1.7 ms; the pull reaches the controller in the middle of
  // them, a few ticks later.
  mc.on_thread([] {
    vela::vela_mc.set_dutycycle(units::dutycycle_dim::dutycycle_t(0.2f));
    vela::vela_mc.set_state_feed_freq(units::frequency::hertz_t(10.0f));
  });
  mc.run(300us);
  const auto history = bus.get_bus_history();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.back().sender_id, 1);
  ASSERT_EQ(history.back().frame->id >> 8 & 0xFF, u8{CANPacketId_wrapper_t::MULTI_FRAME_PACKET})
      << "the fed upload is still on its way";
  node.send(1, bytes({235}));
  mc.run(10ms);
  node.run(10ms);

  EXPECT_EQ(node.adapter.rx_invalid_crc_count(), 0u);
  EXPECT_EQ(node.adapter.rx_multi_frame_drop_count(), 0u);
  ASSERT_EQ(node.log.packets.size(), 2u);
  vela::feed_state_t fed;
  vela::feed_state_t pulled;
  for (const auto& [packet, state] :
       {std::pair{&node.log.packets[0], &fed}, std::pair{&node.log.packets[1], &pulled}}) {
    ASSERT_EQ(packet->bytes.size(), 83u);
    EXPECT_EQ(packet->bytes[0], std::byte{235});
    reflexio::from_bytes(std::span(packet->bytes).subspan(1), *state);
  }
  EXPECT_LT(fed.uptime.value(), pulled.uptime.value());
}

// A pull over USB while a fed upload goes out over CAN is answered before that upload's last
// frame has left: the pull does not wait for another link's send, and both arrive whole.
TEST(McStateUpload, APullOnUsbIsAnsweredWhileAFedUploadIsStillOnTheCanWire) {
  McWithCanNode devices;
  auto& [bus, node, mc] = devices;
  ASSERT_TRUE(devices.upload_every_member_to_the_node());

  // The feed wakes at once; its 83 bytes take the wire for about 1.7 ms.
  mc.on_thread([] { vela::vela_mc.set_state_feed_freq(units::frequency::hertz_t(10.0f)); });
  mc.run(300us);
  const auto history = bus.take_history();
  ASSERT_FALSE(history.empty());
  ASSERT_EQ(history.back().frame->id >> 8 & 0xFF, u8{CANPacketId_wrapper_t::MULTI_FRAME_PACKET})
      << "the fed upload is on its way";
  // The controller's frames on the bus since the last call.
  const auto controller_frames = [&bus] {
    std::size_t count = 0;
    for (const auto& entry : bus.take_history()) count += entry.sender_id == 1 ? 1 : 0;
    return count;
  };
  mc.host.take();
  mc.usb.add_data(vela_test::framed(bytes({235})));
  for (int step = 0; step < 50 && mc.host.packets.empty(); ++step) mc.run(100us);
  ASSERT_EQ(mc.host.packets.size(), 1u) << "the pull was not answered within 5 ms";
  EXPECT_EQ(mc.host.packets[0].size(), 83u);
  EXPECT_EQ(mc.host.packets[0][0], std::byte{235});
  controller_frames();
  mc.run(10ms);
  node.run(10ms);
  EXPECT_GT(controller_frames(), 0u) << "the pull waited until the fed upload had left";

  EXPECT_EQ(node.adapter.rx_invalid_crc_count(), 0u);
  ASSERT_EQ(node.log.packets.size(), 1u);
  EXPECT_EQ(node.log.packets[0].bytes.size(), 83u);
  EXPECT_EQ(node.log.packets[0].bytes[0], std::byte{235});
}

// ---- Samples ------------------------------------------------------------------------------------------

TEST(McSamples, ARequestArmsTheSamplerWhoseSamplesGoToTheRequester) {
  McFirmwareDevice mc;
  // Immediate, 10 samples, every interrupt, sent as they come.
  const Packets replies = mc.exchange(make_buffer(u8{19}, u8{1}, std::int16_t{10}, u8{0}, u8{1}), 20ms);
  ASSERT_EQ(replies.size(), 10u);
  for (const Packet& sample : replies) {
    EXPECT_EQ(sample.size(), 42u);
    EXPECT_EQ(sample[0], std::byte{19});
  }
  EXPECT_EQ(dropped_packets(mc), 0u);
}

// The request's decimation asks for a sample every decimation + 1 interrupts; the sampler counts
// interrupts per sample.
TEST(McSamples, TheRequestsDecimationIsOneInterruptShortOfTheSamplersStep) {
  struct Step {
    u8 decimation;
    std::uint64_t interrupts_per_sample;
  };
  for (const Step step : {Step{0, 1}, Step{1, 2}, Step{4, 5}, Step{255, 256}}) {
    SCOPED_TRACE(int{step.decimation});
    McFirmwareDevice mc;
    mc.exchange(make_buffer(u8{19}, u8{1}, std::int16_t{-1}, step.decimation, u8{0}));
    EXPECT_EQ(mc.read([] { return vela::vela_mc.stateSampler().state().decimation; }), step.interrupts_per_sample);
  }
}

// ---- Input gate ---------------------------------------------------------------------------------------

TEST(McInputGate, RefusedMotionVanishesAndBrakeCurrentPasses) {
  McFirmwareDevice mc;
  mc.on_thread([] { vela::vela_mc.heartbeat.last_pulse = 0; });
  const auto pulse = [&mc] { return mc.read([] { return vela::vela_mc.heartbeat.last_pulse; }); };
  // Input is refused while a lock holds.
  mc.on_thread([] { ++vela::vela_mc.input_locked; });
  for (const int id : {231, 232, 233, 234, 240, 241, 242}) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(mc.exchange(make_buffer(static_cast<u8>(id), 1.0f, u8{1})).empty());
    EXPECT_TRUE(mc.exchange(make_buffer(static_cast<u8>(id))).empty());  // refused before it is read
  }
  EXPECT_EQ(pulse(), 0u);
  EXPECT_FLOAT_EQ(speed_target(mc).value(), 0.0f);
  EXPECT_EQ(mc.exchange(make_buffer(u8{250}, 2.0f, u8{1})), Packets{bytes({250, 0})});
  EXPECT_NE(pulse(), 0u);
  EXPECT_EQ(dropped_packets(mc), 0u);
}

TEST(McInputGate, PositionWithoutSensorSaysSoAndStillAcknowledges) {
  vela::vela_mc_conf_t conf = quiet_configuration(vela::VelaModel_wrapper_t::VELA_K_110, "m");
  conf.position_sensor = vela::sensor_port_mode_wrapper_t::Sensorless;
  McFirmwareDevice mc(conf, vela::VelaModel_wrapper_t::VELA_K_110, nullptr);
  mc.on_thread([] { vela::vela_mc.heartbeat.last_pulse = 0; });
  EXPECT_EQ(mc.exchange(make_buffer(u8{240}, 90.0f, u8{1})),
            (Packets{text_packet("cannot set position - encoder not configured"), bytes({240, 0})}));
  EXPECT_FLOAT_EQ(mc.read([] { return vela::vela_mc.get_controller().get_position_target(); }).value(), 0.0f);
  EXPECT_NE(mc.read([] { return vela::vela_mc.heartbeat.last_pulse; }), 0u);
  // The acknowledgement byte stays the fifth even though no angle was used.
  EXPECT_EQ(mc.exchange(make_buffer(u8{240}, 90.0f)), Packets{text_packet("cannot set position - encoder not configured")});
}

std::string text_of(const Packet& packet) { return {reinterpret_cast<const char*>(packet.data()) + 1, packet.size() - 1}; }

// ---- Identity ----------------------------------------------------------------------------------------

// The unique id's 24 hexadecimal digits, as the device's generated name holds them.
std::string unique_id_of(McFirmwareDevice& mc) {
  return mc.read([] { return std::string(vela::vela_mc_t::get_name(vela::vela_mc_conf_t{})).substr(8); });
}

TEST(McIdentity, VersionIsIdentityBuildNameAndUniqueId) {
  const std::string build = std::string(vela::CommandsHandler::kIdentity) + "|" + version::compilation_timestamp() +
                            "|" + version::git_rev() + "|";
  McFirmwareDevice named;
  const std::string uid = unique_id_of(named);
  ASSERT_EQ(uid.size(), 24u);
  EXPECT_EQ(uid.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  const Packets replies = named.exchange(bytes({230, 7}));  // bytes behind the id are ignored
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0][0], std::byte{230});
  EXPECT_EQ(text_of(replies[0]), build + "m|" + uid);

  McFirmwareDevice unnamed(vela::VelaModel_wrapper_t::VELA_K_110, "");
  const std::string own_uid = unique_id_of(unnamed);
  const Packets plain = unnamed.exchange(bytes({230}));
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].size(), 110u + version::compilation_timestamp().size() + version::git_rev().size());
  EXPECT_EQ(text_of(plain[0]), build + "vela_mc-" + own_uid + "|" + own_uid);
}

// ---- Reply routing -----------------------------------------------------------------------------------

TEST(McReplies, DeviceOriginatedPacketsGoToTheLastSender) {
  McFirmwareDevice mc;
  mc.send(bytes({238}));  // makes USB the reply sender
  mc.host.take();
  mc.on_thread([] {
    auto& handler = vela::vela_mc.commandsHandler();
    handler.send_hfi_L(3, units::inductance::microhenry_t(12.5f));
    handler.send_fault_state();
  });
  EXPECT_EQ(mc.host.take(), (Packets{make_buffer(u8{76}, u8{3}, 12.5f), bytes({20, 5, 0})}));
}

TEST(McReplies, ARequestOverCanIsAnsweredOverCanAndLaterTextFollowsIt) {
  McWithCanNode devices;
  auto& [bus, node, mc] = devices;
  mc.send(bytes({238}));  // USB first
  node.send(1, bytes({0}));
  mc.run(5ms);
  node.run(5ms);
  ASSERT_EQ(node.log.packets.size(), 1u);
  EXPECT_EQ(node.log.packets[0].bytes, bytes({0, 1}));
  // The reply sender is now the CAN link: text and device reports go there, not to USB.
  mc.host.take();
  mc.on_thread([] { vela::vela_mc.commandsHandler().send_fault_state(); });
  node.run(5ms);
  EXPECT_TRUE(mc.host.take().empty());
  ASSERT_EQ(node.log.packets.size(), 2u);
  EXPECT_EQ(node.log.packets[1].bytes, bytes({20, 5, 0}));
}

// ---- Gateway wrap ------------------------------------------------------------------------------------

TEST(McGatewayWrap, SendsTheInnerPacketToTheNodeOverCan) {
  McWithCanNode devices;
  auto& [bus, node, mc] = devices;
  EXPECT_TRUE(mc.exchange(bytes({34, 5, 238, 1})).empty());
  node.run(5ms);
  ASSERT_EQ(node.log.packets.size(), 1u);
  EXPECT_EQ(node.log.packets[0].bytes, bytes({238, 1}));
  EXPECT_EQ(dropped_packets(mc), 0u);
}

TEST(McGatewayWrap, WithoutCanNothingHappens) {
  McFirmwareDevice mc;
  mc.on_thread([] { vela::vela_mc.canAdapter().deinit(); });
  EXPECT_TRUE(mc.exchange(bytes({34, 5, 238})).empty());
  EXPECT_EQ(dropped_packets(mc), 0u);
}

// ---- Malformed packets ---------------------------------------------------------------------------------

TEST(McMalformed, ShortPacketsAreDroppedWithTheReadersTextAndTheDeviceAnswersOn) {
  McFirmwareDevice mc;
  mc.set_verbose(2);
  const Packet short_packets[] = {
      bytes({231, 0, 0}),      // float cut short
      bytes({232}),            // no float
      bytes({20}),             // no action
      bytes({243, 1, 2}),      // rate cut short
      bytes({19, 1, 10, 0}),   // sample request cut short
      bytes({34}),             // no destination
      bytes({34, 5}),          // nothing to carry
      bytes({1}),              // no boot mode
      bytes({3, 0, 0, 1}),     // chunk header cut short
      bytes({236, 0, 0, 0}),   // gains cut short
      bytes({246, 0}),         // limit cut short
      bytes({249, 1, 2}),      // calibration cut short
      bytes({251}),            // no store flag
      bytes({251, 0, 1}),      // angle cut short
      bytes({252, 0}),         // no member index
      bytes({253}),            // no store flag
      bytes({253, 0}),         // no member index
      make_buffer(u8{253}, u8{0}, u8{4}, u8{1}),  // value cut short
      bytes({13, 0, 5, 1}),    // mask longer than the packet
      bytes({14, 0, 3, 1}),    // mask longer than the packet
      bytes({5, 200}),         // no such bit rate
  };
  testing::internal::CaptureStdout();
  for (const Packet& packet : short_packets) {
    SCOPED_TRACE(static_cast<int>(packet[0]));
    EXPECT_TRUE(mc.exchange(packet).empty());
  }
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(dropped_packets(mc), std::size(short_packets));
  EXPECT_NE(log.find("[MC]drops SetDutyCycle 3 B: exceeding buffer capacity"), std::string::npos) << log;
  EXPECT_NE(log.find("[MC]drops SetVelaConf 4 B: mask size doesn't fit in buffer: 5 > 1"), std::string::npos) << log;
  EXPECT_NE(log.find("[MC]receives SetDutyCycle 3 B @"), std::string::npos) << log;
  EXPECT_FLOAT_EQ(speed_target(mc).value(), 0.0f);
  EXPECT_EQ(live_configuration(mc).can_baudrate, CAN_Baudrate_wrapper_t::_1M);
  testing::internal::CaptureStdout();
  EXPECT_EQ(mc.exchange(bytes({0})), Packets{bytes({0, 1})});
  const std::string answer_log = testing::internal::GetCapturedStdout();
  mc.set_verbose(0);
  EXPECT_NE(answer_log.find("[MC]sending ScanBus 2 B @"), std::string::npos) << answer_log;
}

}  // namespace
}  // namespace mc_test
