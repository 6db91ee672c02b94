// A complete simulated motor controller answering over its USB link: identity, state, session,
// unsupported ids, gated motion with acknowledgement, a reboot by packet that keeps the stored
// configuration, and where replies go for requests over USB and over CAN.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app_utils/serial_buffer.h"
#include "mc_simulation_device.h"
#include "mock/vela/can_bus.h"
#include "vela_mc/mc_commands_handler.h"
#include "vela_mc/vela_mc.h"

namespace mc_sim_test {
namespace {

using app_utils::serial::make_buffer;
using vela_test::bytes;
using u8 = std::uint8_t;

// Every test builds and boots a simulation of its own, so a speed target, a stored name or a
// reboot in one test cannot reach the next.
class McSimulationPackets : public testing::Test {
 protected:
  void SetUp() override { boot(sim); }
  vela::MCSimulation sim{"m", vela::VelaModel_wrapper_t::VELA_K_110};
};

TEST_F(McSimulationPackets, VersionReplyStartsWithTheIdentityText) {
  const Packets replies = request_replies(sim, bytes({230}));
  ASSERT_EQ(replies.size(), 1u);
  const Packet& reply = replies[0];
  constexpr std::string_view identity = vela::CommandsHandler::kIdentity;
  // Pins the length of the identity text, so a change to the constant itself fails here and not
  // only a mismatch with the reply.
  ASSERT_EQ(identity.size(), 49u);
  // Guards the view below, which reads 49 bytes after the id byte. The comparison is strict
  // because the reply carries more after the identity, such as the configured name that the reboot
  // test looks for.
  ASSERT_GT(reply.size(), 1u + identity.size());
  EXPECT_EQ(reply[0], std::byte{230});
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(reply.data() + 1), identity.size()), identity);
}

TEST_F(McSimulationPackets, StateReplyCarriesTheDefaultSelection) {
  const Packets replies = request_replies(sim, bytes({235}));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0][0], std::byte{235});
  EXPECT_EQ(replies[0].size(), 1u + 4 * 8 + 1) << "eight floats and the fault byte";
}

TEST_F(McSimulationPackets, InitSessionReply) {
  EXPECT_EQ(request_replies(sim, bytes({244})), Packets{bytes({244, 0x33, 0x00, 1, 0})});
}

TEST_F(McSimulationPackets, UnsupportedIdIsAnsweredWithItsText) {
  // The refusal comes back as a text packet, under id 21 and not under the id that was asked for.
  EXPECT_EQ(request_replies(sim, bytes({6})), Packets{text_packet("unsupported packet ID: <INVALID ENUM VALUE>")});
}

TEST_F(McSimulationPackets, GatedMotionCommandIsAcknowledgedAndApplied) {
  // The trailing 1 asks for the acknowledgement, which is the command's id followed by 0. The last
  // request of this test leaves that byte out and expects no reply at all.
  EXPECT_EQ(request_replies(sim, make_buffer(u8{232}, 100.0f, u8{1})), Packets{bytes({232, 0})});
  float target = 0.0f;
  // The firmware's object is read by a task on the simulation's thread, and the call has to wait
  // for it, since target is compared right after.
  sim.run_custom_task("read", [&] { target = vela::vela_mc.get_controller().get_speed_target().value(); }, true, true);
  EXPECT_FLOAT_EQ(target, 100.0f);
  EXPECT_TRUE(request_replies(sim, make_buffer(u8{232}, 50.0f)).empty()) << "no acknowledgement asked";
}

TEST_F(McSimulationPackets, RebootByPacketKeepsTheStoredConfiguration) {
  vela::vela_mc_conf_t renamed = *sim.get_mc_configuration();
  renamed.vela_name = {'r', 'e', 'n', 'a', 'm', 'e', 'd'};
  sim.set_configuration(renamed, true);
  // Sent without waiting for it to be processed, because the reboot it causes is what the next
  // line waits for.
  sim.send_to_vela_USB(bytes({239}), false);
  sim.wait_num_reboots(1);
  ASSERT_EQ(sim.num_reboots(), 1u);
  ASSERT_NE(sim.get_mc_configuration(), nullptr);
  EXPECT_STREQ(sim.get_mc_configuration()->vela_name.data(), "renamed") << "loaded from the flash";
  EXPECT_TRUE(sim.is_usb_plugged()) << "links stay plugged across the reboot";
  const Packets replies = request_replies(sim, bytes({230}));
  ASSERT_EQ(replies.size(), 1u);
  // Built with an explicit length, skipping the id byte, so a zero byte within the reply does not
  // cut the text short before the name.
  const std::string text(reinterpret_cast<const char*>(replies[0].data() + 1), replies[0].size() - 1);
  EXPECT_NE(text.find("|renamed|"), std::string::npos) << text;
}

// ---- Where replies go -------------------------------------------------------------------------------

// The state feed is a device-originated packet: it goes to whichever link spoke last.
TEST(McSimulationReplySender, FeedGoesToTheReplySenderThenToTheLinkThatSpokeLast) {
  vela::vela_mc_conf_t conf = vela::get_default_configuration(vela::VelaModel_wrapper_t::VELA_K_110, "m");
  conf.can_bus_id = 5;  // the board's own endpoint is node 1
  conf.state_feed_freq = units::frequency::hertz_t(100.0f);
  vela::MCSimulation sim("m", vela::get_defaults(vela::VelaModel_wrapper_t::VELA_K_110), conf);
  sim.get_reply_sender().print_log_texts = false;
  boot(sim);
  sim.plug_can();
  sim.run(50ms);
  // At 100 Hz a run of 50 ms has room for about five feed packets, so asking for three leaves
  // slack for the feed's phase. CAN and USB are both plugged by now, which shows that plugging a
  // link does not yet redirect the feed.
  EXPECT_GE(sim.get_reply_sender().packet_counts[vela::VelaPacketID_wrapper_t::GetState], 3u);
  EXPECT_EQ(sim.num_sent_usb_payloads(), 0u) << "no link has spoken yet";

  // Also empties the USB queue, so the payloads counted after the next run are feed packets sent
  // since the heartbeat.
  request_replies(sim, bytes({238}));  // a heartbeat over USB
  const std::size_t before_usb = sim.get_reply_sender().packet_counts[vela::VelaPacketID_wrapper_t::GetState];
  sim.run(50ms);
  EXPECT_GE(sim.num_sent_usb_payloads(), 3u);
  EXPECT_EQ(sim.get_reply_sender().packet_counts[vela::VelaPacketID_wrapper_t::GetState], before_usb);

  sim.get_can_bus()->clear_history(0);
  sim.run_custom_task("endpoint", [&] { sim.get_can_endpoint().send_buffer(5, bytes({230})); }, true, true);
  sim.run(5ms);
  // Drops the feed packets that went to USB before the CAN request took over. Without this they
  // would still be queued and break the final check for zero.
  take_usb_payloads(sim);
  sim.run(50ms);
  sim.process_can();
  const auto& over_can = sim.received_can_packets();
  ASSERT_GE(over_can.size(), 3u);
  // The feed went to USB until this request arrived, so the version reply is the first packet the
  // endpoint receives.
  EXPECT_EQ(over_can[0][0], std::byte{230}) << "the version reply comes back over CAN";
  EXPECT_EQ(over_can.back()[0], std::byte{235}) << "and so does the feed";
  EXPECT_EQ(sim.num_sent_usb_payloads(), 0u) << "USB no longer gets the feed";
}

}  // namespace
}  // namespace mc_sim_test
