// The gateway simulation with two real motor controllers behind it on CAN ids 2 and 3: its
// texts, the bridge both ways with wrapping, a scan, a multi-frame configuration read, target
// selection, link counters, a reboot that keeps USB and starts on the stored configuration; then
// the attached controllers list, clocks, verbosity and destruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>

#include "app_utils/serial_buffer.h"
#include "gateway_group_device.h"
#include "test_support/eventually.h"
#include "test_support/finished.h"
#include "test_support/thrown_message.h"
#include "vela_mc/mc_commands_handler.h"
#include "vela_mc/vela_mc.h"

namespace gateway_sim_test {
namespace {

using app_utils::serial::make_buffer;
using vela_test::bytes;
using u8 = std::uint8_t;

constexpr std::string_view kControllerIdentity = vela::CommandsHandler::kIdentity;

// gtest builds a new fixture for each test, so every test starts with its own gateway and
// controllers, and a node selected or a setting changed in one test doesn't reach the next.
class GatewayWithTwoControllers : public testing::Test {
 protected:
  GatewayGroup group;
  // Bound through `group`, so it must stay declared after it: members are initialized in
  // declaration order.
  vela::VelaGatewaySim& gw = *group.gateway;
};

TEST_F(GatewayWithTwoControllers, DescribesItselfAndItsControllers) {
  EXPECT_EQ(gw.description(), "vela_gw: gw + vela_mc: m2 + vela_mc: m3");
  EXPECT_EQ(gw.usb_vid_pid(), "USB VID:PID=F055:F044");
  EXPECT_TRUE(gw.has_usb());
  EXPECT_TRUE(gw.has_can());
  EXPECT_FALSE(gw.has_uart());
  EXPECT_EQ(gw.get_can_bus(), group.mc(0).get_can_bus()) << "one shared bus";
  EXPECT_EQ(gw.get_can_bus(), group.mc(1).get_can_bus());
}

TEST_F(GatewayWithTwoControllers, VersionReplyBeginsWithTheGatewayIdentity) {
  const Packets replies = group.exchange(bytes({230}));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0][0], std::byte{230});
  constexpr std::string_view identity = vela::gateway::AppGateway::kIdentity;
  // Pins the length of the identity, so a longer or shorter text fails here even if firmware and
  // constant change together.
  ASSERT_EQ(identity.size(), 48u);
  EXPECT_EQ(text_of(replies[0], 1, identity.size()), identity);
}

TEST_F(GatewayWithTwoControllers, WrappedVersionRequestIsAnsweredByThatNodeWrapped) {
  const Packets replies = group.exchange(bytes({34, 2, 230}));
  ASSERT_EQ(replies.size(), 1u);
  const Packet& reply = replies[0];
  // Guards the iterator arithmetic below: the three leading bytes are the wrap id 34, the node id
  // and the command id, and the node's own payload starts at offset 3.
  ASSERT_GT(reply.size(), 3 + kControllerIdentity.size());
  EXPECT_EQ(Packet(reply.begin(), reply.begin() + 3), bytes({34, 2, 230}));
  EXPECT_EQ(text_of(reply, 3, kControllerIdentity.size()), kControllerIdentity);
  EXPECT_NE(text_of(reply, 3, reply.size()).find("|m2|"), std::string::npos) << "node 2's own name";
}

TEST_F(GatewayWithTwoControllers, ScanReturnsEveryNodeUnwrapped) {
  Packets replies = group.exchange(bytes({0}), 2);
  // Both nodes answer the same scan and either may come first, so the replies are sorted before
  // they are compared.
  std::sort(replies.begin(), replies.end());
  EXPECT_EQ(replies, (Packets{bytes({0, 2}), bytes({0, 3})}));
}

TEST_F(GatewayWithTwoControllers, WrappedConfigurationReadArrivesWholeOverCan) {
  const Packets replies = group.exchange(bytes({34, 3, 14}));
  ASSERT_EQ(replies.size(), 1u);
  const Packet& reply = replies[0];
  EXPECT_EQ(Packet(reply.begin(), reply.begin() + 3), bytes({34, 3, 14}));
  // 1024 is only room to serialize into; to_bytes returns the size actually used, and the buffer
  // is cut to it before the comparison. Index 1 in the group is the controller on CAN id 3, the
  // node asked above.
  Packet expected(1024);
  const std::size_t size = reflexio::to_bytes(*group.mc(1).get_mc_configuration(), std::span(expected), {});
  // A CAN frame carries at most 64 bytes, even with CAN FD, so a larger reply has to be split and
  // reassembled on the way. Without this check the test could pass on a single frame.
  ASSERT_GT(size, 64u) << "a multi-frame packet";
  expected.resize(size);
  EXPECT_EQ(Packet(reply.begin() + 3, reply.end()), expected);
  EXPECT_EQ(gw.rx_multi_frame_drop_count(), 0u);
}

TEST_F(GatewayWithTwoControllers, UnwrappedCommandsGoToTheSelectedTargetNode) {
  // A wrap header with no command after it, just 34 and the node id, only changes where later
  // unwrapped commands go.
  EXPECT_TRUE(group.exchange(bytes({34, 3}), 1, 10ms).empty()) << "selecting a target answers nothing";
  // The request carries no node id, yet the reply comes back wrapped with id 3, which shows which
  // node took it.
  EXPECT_EQ(group.exchange(make_buffer(u8{232}, 100.0f, u8{1})), Packets{bytes({34, 3, 232, 0})});
  float target3 = 0.0f;
  float target2 = 0.0f;
  // The same expression is read once on each controller's side: vela_mc there means that
  // controller's own firmware object, so the two reads can give 100 and 0.
  group.on_controller(1, [&] { target3 = vela::vela_mc.get_controller().get_speed_target().value(); });
  group.on_controller(0, [&] { target2 = vela::vela_mc.get_controller().get_speed_target().value(); });
  EXPECT_FLOAT_EQ(target3, 100.0f);
  EXPECT_FLOAT_EQ(target2, 0.0f) << "node 2 untouched";
}

TEST_F(GatewayWithTwoControllers, LinkCountersAreCleanAfterTheExchange) {
  // The traffic covers a scan answered by both nodes, a long reply from node 2 and a short one
  // from node 3, so the counters checked below have counted something.
  group.exchange(bytes({0}), 2);
  group.exchange(bytes({34, 2, 14}));
  group.exchange(bytes({34, 3, 230}));
  EXPECT_NO_THROW(gw.validate_comm_stats());
  EXPECT_NO_THROW(group.mc(0).validate_comm_stats());
  EXPECT_NO_THROW(group.mc(1).validate_comm_stats());
}

// The configuration the simulation was built with is the factory's: a restart starts on what the
// firmware stored since, a pushed CAN id among it, as the device does.
TEST_F(GatewayWithTwoControllers, RebootKeepsUsbAndStartsOnWhatTheFirmwareStored) {
  Packet name = vela_test::text_bytes("renamed");
  // Pads the name with zero bytes to 32. The read after the reboot is compared with this same
  // padded packet, so the padding matters there too.
  name.resize(32);
  EXPECT_EQ(group.exchange(joined(bytes({253, 1, 0}), name)), Packets{bytes({253, 0})});
  // The third byte picks the field, as the reads below confirm: 0 is the name, 1 the CAN id, here
  // set to 6.
  EXPECT_EQ(group.exchange(bytes({253, 1, 1, 6})), Packets{bytes({253, 0})});

  // Sent without an exchange since no reply is awaited; the wait for the reboot count keeps the
  // reads below from reaching the firmware before its restart.
  gw.send_to_vela_USB(bytes({239}), false);
  gw.wait_num_reboots(1);
  gw.resume(false);
  EXPECT_EQ(gw.num_reboots(), 1u);
  EXPECT_TRUE(gw.is_usb_plugged());
  EXPECT_TRUE(gw.is_can_plugged());
  EXPECT_EQ(group.exchange(bytes({252, 0, 0})), Packets{joined(bytes({252}), name)});
  EXPECT_EQ(group.exchange(bytes({252, 0, 1})), Packets{bytes({252, 6})});
  // A scan wrapped for node 2 alone is still answered unwrapped, as 0 and the node's id.
  EXPECT_EQ(group.exchange(bytes({34, 2, 0}), 1), Packets{bytes({0, 2})}) << "the controllers went on";
}

// ---- The attached controllers ----------------------------------------------------------------

TEST(GatewaySimulationControllers, RemovingKeepsTheOthersInOrderAndAnUnknownNameThrows) {
  vela::VelaGatewaySim gw("g", 3, nullptr);
  EXPECT_EQ(gw.description(), "vela_gw: g + vela_mc: [g]vela_mc_1 + vela_mc: [g]vela_mc_2 + vela_mc: [g]vela_mc_3");
  // Holds its own reference to the controller, so its state can still be inspected after the
  // gateway has dropped it from the list.
  const auto second = gw.get_mock_mc_sims().at(1);
  EXPECT_TRUE(second->is_can_plugged());
  gw.remove_vela_mc("[g]vela_mc_2");
  EXPECT_EQ(gw.description(), "vela_gw: g + vela_mc: [g]vela_mc_1 + vela_mc: [g]vela_mc_3");
  EXPECT_FALSE(second->is_running()) << "stopped";
  EXPECT_FALSE(second->is_can_plugged()) << "off the bus with its thread";
  EXPECT_EQ(vela_test::thrown_message([&] { gw.remove_vela_mc("[g]vela_mc_2"); }),
            "no vela_mc with name [g]vela_mc_2");
}

// Readers of the list (the description, verbosity, the list itself) on another thread while
// controllers come and go: each sees a whole list.
TEST(GatewaySimulationControllers, TheListIsReadWhileControllersComeAndGo) {
  GatewayGroup group(1);
  vela::VelaGatewaySim& gw = *group.gateway;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  auto reader = std::async(std::launch::async, [&] {
    while (!done.load()) {
      const std::string text = gw.description();
      const auto controllers = gw.get_mock_mc_sims();
      // m2 is never removed, so the start of the text is fixed and the list is never empty; only
      // what follows m2 may differ between reads.
      EXPECT_EQ(text.rfind("vela_gw: gw + vela_mc: m2", 0), 0u) << text;
      EXPECT_FALSE(controllers.empty());
      ++reads;
    }
  });
  for (std::uint8_t id = 3; id < 5; ++id) {
    gw.add_vela_mc_sim(controller("m" + std::to_string(id), id), true);
    gw.remove_vela_mc("m" + std::to_string(id));
  }
  // The loop above may finish before the reader thread gets going, and then nothing would have
  // been tested. The result is asserted only after the reader has ended: leaving earlier would
  // block in the future's destructor, with `done` still false.
  const bool read = vela::testing::eventually([&] { return reads.load() != 0; });
  done = true;
  vela::testing::finished(reader, "the reader's last read of the list");
  ASSERT_TRUE(read) << "waited in vain for a read of the list";
  EXPECT_EQ(gw.description(), "vela_gw: gw + vela_mc: m2");
}

TEST(GatewaySimulationControllers, ClocksAreCoupledOrAllTrackRealTime) {
  GatewayGroup coupled(1);
  EXPECT_TRUE(coupled.gateway->is_synced_with(&coupled.mc(0)));
  EXPECT_FALSE(coupled.mc(0).is_tracking_real_time());

  vela::VelaGatewaySim paced("p", 0, nullptr);
  const auto usb = ConnectionType_wrapper_t::USB;
  paced.init_mock_sim(true, &usb);
  // Added after the gateway was set up, the controller has to take on its pace: it follows real
  // time by itself instead of being synced with the gateway.
  const auto mc = paced.add_vela_mc_sim(controller("r", 2), true);
  EXPECT_TRUE(mc->is_tracking_real_time());
  EXPECT_FALSE(paced.is_synced_with(mc.get()));
}

TEST(GatewaySimulationControllers, VerbosityReachesEveryController) {
  GatewayGroup group(2);
  group.gateway->set_verbose(1);
  EXPECT_EQ(group.gateway->get_verbose(), 1);
  EXPECT_EQ(group.mc(0).get_verbose(), 1);
  EXPECT_EQ(group.mc(1).get_verbose(), 1);
  // Going back to 0 checks that lowering the level is passed on too, not just raising it.
  group.gateway->set_verbose(0);
  EXPECT_EQ(group.mc(1).get_verbose(), 0);
}

TEST(GatewaySimulationControllers, AControllerHeldElsewhereIsUnpluggedAndStoppedWithTheGateway) {
  // Declared outside the block so that it outlives the group. The controller object survives, but
  // its thread and its place on the bus must end with the gateway.
  std::shared_ptr<vela::MCSimulation> kept;
  {
    GatewayGroup group(1);
    kept = group.gateway->get_mock_mc_sims().front();
    EXPECT_TRUE(kept->is_can_plugged());
  }
  EXPECT_FALSE(kept->is_running());
  EXPECT_FALSE(kept->is_can_plugged());
}

// ---- Errors ------------------------------------------------------------------------------------

TEST(GatewaySimulationErrors, NoFirmwareNoSerialLinkNoController) {
  vela::VelaGatewaySim gw("g", 0, nullptr);
  EXPECT_EQ(vela_test::thrown_message([&] { gw.get_app_gateway(); }), "init is not done");
  // Unlike get_app_gateway, the drop counter can be read before the firmware exists and then gives
  // 0.
  EXPECT_EQ(gw.rx_multi_frame_drop_count(), 0u);
  gw.run_until_init_done();
  EXPECT_EQ(gw.get_app_gateway().get_name().rfind("vela_gw-", 0), 0u) << "no stored configuration: defaults";
  EXPECT_EQ(vela_test::thrown_message([&] { gw.wait_messages_processed(); }), "no serial connection found");
  // Plugging a UART doesn't give this gateway one, so the wait below fails with the same message
  // as before.
  gw.plug_uart();
  EXPECT_FALSE(gw.has_uart());
  EXPECT_EQ(vela_test::thrown_message([&] { gw.wait_messages_processed(); }), "no serial connection found");
  EXPECT_EQ(vela_test::thrown_message([&] { gw.add_vela_mc_sim(nullptr, true); }), "no vela_mc simulation to add to g");
}

TEST(GatewaySimulationErrors, ResetErasesTheFlashAndLeavesTheControllers) {
  GatewayGroup group(1);
  // Lets the firmware run first, so that the flash is in use and the change made by reset() can be
  // seen.
  group.exchange(bytes({230}));
  EXPECT_FALSE(group.gateway->in_uninitialized_flash_state());
  group.gateway->reset();
  EXPECT_TRUE(group.gateway->in_uninitialized_flash_state());
  EXPECT_TRUE(group.mc(0).is_running());
}

}  // namespace
}  // namespace gateway_sim_test
