// The gateway application on a simulated bus with bare nodes: its identity, the bridge both
// ways with wrapping and the target node, its own configuration and CAN bit-rate packets, the
// stored configuration across a reset, and malformed host and node packets that it drops.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/build_info.h"
#include "vela_mc/eeprom.h"
#include "gateway_test_devices.h"
#include "test_support/bytes.h"

namespace gateway_test {
namespace {

using vela_test::bytes;
using vela_test::text_bytes;

Packet joined(const Packet& a, const Packet& b) {
  Packet out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// A node's log keeps growing until a test clears it, so later comparisons in a test include the
// packets that arrived earlier.
Packets packets_of(const mock_test::CanDevice& node) {
  Packets out;
  for (const auto& received : node.log.packets) out.push_back(received.bytes);
  return out;
}

// Skips the id byte by default. from must not exceed the packet's size, or the unsigned
// subtraction wraps round.
std::string text_of(const Packet& packet, std::size_t from = 1) {
  return {reinterpret_cast<const char*>(packet.data()) + from, packet.size() - from};
}

// A packet of size bytes: id, then bytes counting from seed.
Packet numbered(int id, std::size_t size, int seed = 0) {
  Packet out{static_cast<std::byte>(id)};
  // The byte after the id is seed + 1, and values wrap past 255: numbered(230, 4, 7) is 230, 8, 9,
  // 10.
  for (std::size_t i = 1; i < size; ++i) out.push_back(static_cast<std::byte>(seed + static_cast<int>(i)));
  return out;
}

// One gateway and two bare nodes with ids 2 and 3. setup is declared first because the references
// below it are bound to objects it owns.
class Gateway : public testing::Test {
 protected:
  GatewayBus setup{{2, 3}};
  GatewaySim& gw = *setup.gateway;
  mock_test::CanDevice& node2 = setup.node(0);
  mock_test::CanDevice& node3 = setup.node(1);
};

// ---- Identity ---------------------------------------------------------------------------------

TEST_F(Gateway, VersionReplyIsTheIdentityBuildNameAndUniqueId) {
  const Packets replies = gw.exchange(bytes({230}));
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_EQ(replies[0][0], std::byte{230});
  const std::string text = text_of(replies[0]);
  // The first 48 characters are pinned as a literal, so a changed identity constant fails here
  // even though the full comparison below would follow it.
  EXPECT_EQ(text.substr(0, 48), "vela_gateway-2023.3.0-g474-quelmarn|GCC10.2.1-02");
  std::string uid;
  gw.on_thread([&] { uid = vela::gateway::unique_id_text(); });
  ASSERT_EQ(uid.size(), 24u);
  EXPECT_EQ(uid.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // After the identity come the build time, the revision, the name and the unique id, separated by
  // bars. With nothing stored, the name is "vela_gw-" plus the unique id.
  EXPECT_EQ(text, std::string(vela::gateway::AppGateway::kIdentity) + "|" + version::compilation_timestamp() + "|" +
                      version::git_rev() + "|vela_gw-" + uid + "|" + uid);
}

TEST_F(Gateway, StartsInitialisedWithDefaultsAndCountsItsUptime) {
  bool done = false;
  float uptime = 0;
  std::chrono::microseconds now{};
  gw_configuration configuration;
  gw.on_thread([&] {
    // Clock and uptime are read in the same call so that both describe the same moment. They are
    // then compared in seconds, to within 0.1 ms.
    now = gw.simulated_time();
    done = vela::gateway::appGateway.init_sequence_done();
    uptime = vela::gateway::appGateway.get_uptime();
    configuration = vela::gateway::appGateway.get_configuration();
  });
  EXPECT_TRUE(done);
  EXPECT_NEAR(uptime, static_cast<float>(now.count()) / 1e6F, 1e-4F);
  EXPECT_EQ(configuration.can_bus_id, 1);
  EXPECT_EQ(configuration.can_baudrate, CAN_Baudrate_wrapper_t::_1M);
  EXPECT_EQ(gw.target_node(), -1);
}

// ---- The bridge -------------------------------------------------------------------------------

TEST_F(Gateway, WrappedPacketsReachTheirNodeAndAnswersComeBackWrapped) {
  // A short packet (one frame) and a long one (multi-frame both ways: 44 frames, which the bus
  // carries in 7 ms).
  for (const std::size_t size : {1u, 300u}) {
    SCOPED_TRACE(size);
    // Empties the log so that the comparison sees this round's request alone.
    node2.log.packets.clear();
    const Packet request = numbered(232, size);
    // The bytes 34, 2 tell the gateway to pass the rest to node 2. The node must receive the
    // request without them.
    gw.send(joined(bytes({34, 2}), request), 10ms);
    setup.run_all(10ms);
    EXPECT_EQ(packets_of(node2), Packets{request});
    EXPECT_TRUE(node3.log.packets.empty());

    const Packet answer = numbered(230, size, 7);
    // Addressed to bus id 1, the gateway's default. On the way to the host the gateway prefixes 34
    // and the sender's id, so the answer has the same form as the request.
    node2.send(1, answer);
    gw.run(10ms);
    EXPECT_EQ(gw.host.take(), Packets{joined(bytes({34, 2}), answer)});
  }
  // Starts at 1 so that the check for 0 cannot pass unless the counter was really read.
  std::uint64_t multi_frame_drops = 1;
  gw.on_thread([&] { multi_frame_drops = vela::gateway::appGateway.can().rx_multi_frame_drop_count(); });
  EXPECT_EQ(multi_frame_drops, 0u);
}

// The second byte names the node and is removed on the way: node 3 gets the bare request, and the
// gateway does not answer for itself.
TEST_F(Gateway, VersionRequestToANodeAsksTheNodeOnly) {
  EXPECT_TRUE(gw.exchange(bytes({230, 3})).empty());
  setup.run_all();
  EXPECT_EQ(packets_of(node3), Packets{bytes({230})});
  EXPECT_TRUE(node2.log.packets.empty());
}

TEST_F(Gateway, ATwoByteWrapSelectsTheTargetOfUnwrappedPackets) {
  gw.send(bytes({232, 1, 2}));  // no target yet: dropped
  // A wrap with nothing inside sends no packet and only sets the target, so the next unwrapped
  // packet goes to node 3.
  gw.send(bytes({34, 3}));
  EXPECT_EQ(gw.target_node(), 3);
  gw.send(bytes({232, 4, 5}));
  setup.run_all();
  EXPECT_TRUE(node2.log.packets.empty());
  EXPECT_EQ(packets_of(node3), Packets{bytes({232, 4, 5})});

  gw.send(bytes({34, 200}));  // not a node: unwrapped packets are dropped again
  EXPECT_EQ(gw.target_node(), 200);
  gw.send(bytes({232, 6}));
  setup.run_all();
  // Still the one packet from before: with target 200, the last one reached neither node.
  EXPECT_EQ(packets_of(node3).size(), 1u);
}

TEST_F(Gateway, ScanGoesToEveryNodeAndAnswersPassUnwrapped) {
  // A scan of one byte is a broadcast, so both nodes receive it unchanged.
  gw.send(bytes({0}));
  setup.run_all();
  EXPECT_EQ(packets_of(node2), Packets{bytes({0})});
  EXPECT_EQ(packets_of(node3), Packets{bytes({0})});

  // A one-byte answer names no node: passed on, no target taken from it.
  node3.send(1, bytes({0}));
  gw.run(5ms);
  EXPECT_EQ(gw.host.take(), Packets{bytes({0})});
  EXPECT_EQ(gw.target_node(), -1);

  // This answer carries an id, and since no target is set yet, the gateway takes 3. The later
  // answer from node 2 is passed on but does not replace it.
  node3.send(1, bytes({0, 3}));
  gw.run(5ms);
  node2.send(1, bytes({0, 2}));
  gw.run(5ms);
  EXPECT_EQ(gw.host.take(), (Packets{bytes({0, 3}), bytes({0, 2})}));
  EXPECT_EQ(gw.target_node(), 3);  // the first answer while there was none

  // Exactly three bytes: to the node in byte 1 only.
  gw.send(bytes({0, 2, 9}));
  setup.run_all();
  EXPECT_EQ(packets_of(node2), (Packets{bytes({0}), bytes({0, 2, 9})}));
  EXPECT_EQ(packets_of(node3), Packets{bytes({0})});
}

// ---- Configuration and bit rate ---------------------------------------------------------------

TEST_F(Gateway, BitRateIsReportedAndChangedOnEveryNodeFirst) {
  // The reply is the id followed by the rate in four bytes, lowest byte first. The default of 1M
  // reads as 3, and 500K reads as 2 further down.
  EXPECT_EQ(gw.exchange(bytes({5})), Packets{bytes({5, 3, 0, 0, 0})});
  // The second byte of this reply is the status: 0 for accepted here, 1 for refused in the next
  // test.
  EXPECT_EQ(gw.exchange(bytes({5, 2}), 20ms), Packets{bytes({5, 0})});
  setup.run_all();
  EXPECT_EQ(packets_of(node2), Packets{bytes({5, 2})});
  EXPECT_EQ(gw.exchange(bytes({5})), Packets{bytes({5, 2, 0, 0, 0})});
  CAN_Baudrate_wrapper_t::EnumType rate{};
  // Reads the rate from the CAN driver itself, since the packet reply alone would not show that
  // the driver had switched.
  gw.on_thread([&] { rate = vela::gateway::appGateway.can().get_baudrate(); });
  EXPECT_EQ(rate, CAN_Baudrate_wrapper_t::_500K);
}

TEST_F(Gateway, AnUnknownBitRateIsRefusedAndChangesNothing) {
  // The gateway's log goes to stdout. Captures cannot be nested, so each one is closed before the
  // next begins.
  testing::internal::CaptureStdout();
  EXPECT_EQ(gw.exchange(bytes({5, 8}), 20ms), Packets{bytes({5, 1})});
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("gw [GW]drops CanBaudrate 2 B: unknown CAN bit rate @"), std::string::npos) << log;
  setup.run_all();
  // The refusal has to come before the rate is passed on; otherwise the nodes would be told a rate
  // that the gateway does not take.
  EXPECT_TRUE(node2.log.packets.empty());
  EXPECT_EQ(gw.exchange(bytes({5})), Packets{bytes({5, 3, 0, 0, 0})});
}

TEST_F(Gateway, SingleParametersAreReadWrittenAndStoredAcrossAReset) {
  EXPECT_EQ(gw.exchange(bytes({252, 0, 1})), Packets{bytes({252, 1})});
  EXPECT_EQ(gw.exchange(bytes({252, 0, 2})), Packets{bytes({252, 3})});
  // Parameters 0 to 2 exist; a pull of any other index gets no reply.
  EXPECT_TRUE(gw.exchange(bytes({252, 0, 3})).empty());
  EXPECT_TRUE(gw.exchange(bytes({252, 0, 9})).empty());

  Packet name = text_bytes("bench-gateway");
  // The name is a fixed field of 32 bytes, filled up with zeros. The pull below returns the whole
  // field, zeros included.
  name.resize(32);
  // The second byte selects whether a push is also stored: 1 here, 0 for the bus id on the next
  // line.
  EXPECT_EQ(gw.exchange(joined(bytes({253, 1, 0}), name)), Packets{bytes({253, 0})});
  EXPECT_EQ(gw.exchange(bytes({253, 0, 1, 9})), Packets{bytes({253, 0})});  // live only
  EXPECT_EQ(gw.exchange(bytes({252, 0, 1})), Packets{bytes({252, 9})});
  EXPECT_EQ(gw.exchange(bytes({252, 7, 0})), Packets{joined(bytes({252}), name)});

  EXPECT_TRUE(gw.exchange(bytes({239}), 20ms).empty());
  EXPECT_EQ(gw.num_reboots(), 1u);
  // The bus id 9 was pushed after the record was stored and without storing it, so the reset
  // brings back 1. The name was stored and survives, as the version reply shows.
  EXPECT_EQ(gw.exchange(bytes({252, 0, 1})), Packets{bytes({252, 1})});  // the stored value
  const Packets version = gw.exchange(bytes({230}));
  ASSERT_EQ(version.size(), 1u);
  EXPECT_NE(text_of(version[0]).find("|bench-gateway|"), std::string::npos);
}

// On the broadcast id the nodes' answers to the gateway would reach every node: a push of it is
// refused and changes nothing, and a stored one (written past the check) starts on the default.
TEST_F(Gateway, TheBroadcastIdIsNeverItsOwn) {
  testing::internal::CaptureStdout();
  // A pushed bus id of 255 is answered with status 1, and the pull below still reads 1.
  EXPECT_EQ(gw.exchange(bytes({253, 1, 1, 255})), Packets{bytes({253, 1})});
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("gw [GW]drops PushSingleParam 4 B: can_bus_id 255 addresses every node"), std::string::npos)
      << log;
  EXPECT_EQ(gw.exchange(bytes({252, 0, 1})), Packets{bytes({252, 1})});

  // Writes the record straight to the emulated EEPROM, since a push would refuse this id. The bit
  // rate differs from the default so that the test can tell a partly corrected record from one
  // replaced whole.
  gw.on_thread([] {
    gw_configuration stored;
    stored.can_bus_id = 255;
    stored.can_baudrate = CAN_Baudrate_wrapper_t::_500K;
    ASSERT_EQ(eeprom::write_bytes(std::as_bytes(std::span(&stored, 1)), vela::gateway::AppGateway::kConfigurationKey,
                                  eeprom::EEPromFlashEmulator<gw_configuration>::VirtAddVarTab, 10ms),
              eeprom::RetCode::Ok);
  });
  EXPECT_TRUE(gw.exchange(bytes({239}), 20ms).empty());
  ASSERT_EQ(gw.num_reboots(), 1u);
  EXPECT_EQ(gw.exchange(bytes({252, 0, 1})), Packets{bytes({252, 1})});
  EXPECT_EQ(gw.exchange(bytes({252, 0, 2})), Packets{bytes({252, 2})}) << "the rest of the stored record";
  // Starts at a value other than the expected 1, so the check depends on the read. The id comes
  // from the CAN driver and not only from the configuration.
  std::uint8_t node_id = 0;
  gw.on_thread([&] { node_id = vela::gateway::appGateway.can().get_node_id(); });
  EXPECT_EQ(node_id, 1);
  EXPECT_FALSE(gw.had_exception());
}

// ---- Bad input --------------------------------------------------------------------------------

TEST_F(Gateway, MalformedHostPacketsAreDroppedWithTheirReasonAndTheNextIsAnswered) {
  struct bad_case_t {
    Packet packet;
    std::string_view line;
  };
  // Each line is matched as a part of the log. In {253, 0, 3, 1} the index 3 is one past the last
  // parameter. In {253, 1, 0, 1, 2} the name has 2 bytes where the field takes 32, and {253, 1, 1}
  // has no value at all. The last two entries stop after the length and leave the reason open.
  const bad_case_t cases[] = {
      {bytes({34}), "gw [GW]drops GatewayWrap 1 B: exceeding buffer capacity"},
      {bytes({1}), "gw [GW]drops JumpToBootloader 1 B: exceeding buffer capacity"},
      {bytes({3, 1, 0}), "gw [GW]drops WriteNewAppData 3 B: exceeding buffer capacity"},
      {bytes({3, 0, 0, 1, 2, 3, 4, 5, 9}), "gw [GW]drops WriteNewAppData 9 B: exceeding buffer capacity"},
      {bytes({252, 0}), "gw [GW]drops PullSingleParam 2 B: exceeding buffer capacity"},
      {bytes({253, 0}), "gw [GW]drops PushSingleParam 2 B: exceeding buffer capacity"},
      {bytes({253, 0, 3, 1}), "gw [GW]drops PushSingleParam 4 B: bitset::test"},
      {bytes({253, 1, 0, 1, 2}), "gw [GW]drops PushSingleParam 5 B:"},
      {bytes({253, 1, 1}), "gw [GW]drops PushSingleParam 3 B:"},
  };
  for (const bad_case_t& bad : cases) {
    SCOPED_TRACE(testing::PrintToString(bad.packet));
    testing::internal::CaptureStdout();
    const Packets replies = gw.exchange(bad.packet);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(replies.empty());
    EXPECT_NE(log.find(bad.line), std::string::npos) << log;
    // One pull after each bad packet shows both that the gateway still answers and that the bus id
    // has kept its value.
    EXPECT_EQ(gw.exchange(bytes({252, 0, 1})), Packets{bytes({252, 1})});  // unchanged, answering
  }
  EXPECT_FALSE(gw.had_exception());
}

TEST_F(Gateway, ANodePacketTooLongToWrapIsDroppedAndTheNextIsWrapped) {
  // About 80 frames each, which the bus carries in 13 ms.
  for (const std::size_t size : {511u, 512u}) {
    SCOPED_TRACE(size);
    testing::internal::CaptureStdout();
    node2.send(1, numbered(230, size));
    gw.run(20ms);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(gw.host.take().empty());
    EXPECT_NE(log.find("gw [GW]drops GetVersion " + std::to_string(size) + " B: exceeding buffer capacity"),
              std::string::npos)
        << log;
  }
  node2.send(1, numbered(230, 510));
  gw.run(20ms);
  EXPECT_EQ(gw.host.take(), Packets{joined(bytes({34, 2}), numbered(230, 510))});
}

TEST_F(Gateway, TraceLinesNameTheDirectionPacketAndLength) {
  gw.set_verbose(1);
  testing::internal::CaptureStdout();
  // Four bytes arrive from the host, but the expected lines say 2 B: the length counts the inner
  // packet 232, 1 without the wrap.
  gw.send(bytes({34, 2, 232, 1}));
  setup.run_all();
  node2.send(1, bytes({230, 1}));
  gw.run(5ms);
  const std::string log = testing::internal::GetCapturedStdout();
  // Tracing is switched off again before the checks, so their outcome does not affect it.
  gw.set_verbose(0);
  for (const std::string_view line : {"gw [GW]receives (serial) GatewayWrap 2 SetSpeed 2 B @",
                                      "gw [GW]send_to_CAN 2 SetSpeed 2 B @", "gw [GW]receives (CAN) GetVersion 2 B @"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

}  // namespace
}  // namespace gateway_test
