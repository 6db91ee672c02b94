// The gateway's console over text packets: its command words and their output, the power
// switches, a command never split at ';', and unknown words forwarded to the target node.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway_test_devices.h"
#include "test_support/bytes.h"

namespace gateway_test {
namespace {

using vela_test::bytes;
using vela_test::text_bytes;
using Texts = std::vector<std::string>;

// A text packet: console input from the host, or console output of the gateway.
Packet text_packet(std::string_view text) {
  // The byte 21 in front marks a text packet, and nothing is added to end the text: "echo" becomes
  // 21, 'e', 'c', 'h', 'o'.
  Packet packet = bytes({21});
  const Packet characters = text_bytes(text);
  packet.insert(packet.end(), characters.begin(), characters.end());
  return packet;
}

class GatewayConsole : public testing::Test {
 protected:
  // The texts of the text packets answering one command.
  Texts command(std::string_view text) {
    // exchange() first forgets what the host had already received, then runs the gateway for 5 ms,
    // so these are only the texts that arrived within that time.
    Texts texts;
    for (const Packet& reply : gw.exchange(text_packet(text))) {
      // at() throws on an empty packet, so the size() - 1 below cannot wrap around.
      EXPECT_EQ(reply.at(0), std::byte{21});
      texts.emplace_back(reinterpret_cast<const char*>(reply.data()) + 1, reply.size() - 1);
    }
    return texts;
  }
  // The node's log is not cleared here, so each call returns everything the node has received
  // since the fixture was built, not just what the last command caused.
  Packets forwarded() {
    setup.run_all();
    Packets out;
    for (const auto& received : setup.node(0).log.packets) out.push_back(received.bytes);
    return out;
  }

  // This must stay declared before gw, which is bound to the gateway that setup creates. The one
  // node, index 0, has CAN id 2.
  GatewayBus setup{{2}};
  GatewaySim& gw = *setup.gateway;
};

TEST_F(GatewayConsole, HelpListsTheCommandsOnePacketPerLineInOrder) {
  EXPECT_EQ(command("help"), (Texts{"Valid commands are:", "help", "  Show this help", "echo",
                                    "  Print choe here to see if the reply works", "ram_profile",
                                    "  Show memory usage", "cpu_profile", "  Show threads usage",
                                    "new_style_can_packet", "auxiliary_power [0|1]",
                                    "  If no argument, print auxiliary power status",
                                    "  Else enable or disable auxiliary power supply", "main_power [0|1]",
                                    "  If no argument, print main power status",
                                    "  Else enable or disable main power supply"}));
}

TEST_F(GatewayConsole, EchoAnswersItsFirstArgumentOrChoe) {
  // The default answer ends in a newline while an echoed argument does not. A run of spaces counts
  // as one separator, and a blank line gets no answer at all, not even the invalid-command text.
  EXPECT_EQ(command("echo"), Texts{"choe\n"});
  EXPECT_EQ(command("echo  first second"), Texts{"first"});
  EXPECT_TRUE(command("").empty());
  EXPECT_TRUE(command("   ").empty());
}

TEST_F(GatewayConsole, CommPrintsTheCanReceiveCounters) {
  EXPECT_EQ(command("comm"), (Texts{"CAN rx_frame_drop_count:       0", "CAN rx_invalid_crc_count:      0",
                                    "CAN rx_multi_frame_drop_count: 0"}));
}

TEST_F(GatewayConsole, ProfilesPrintTheirTables) {
  // This table arrives as one packet with newlines inside it, unlike the thread table below, which
  // takes one packet per line.
  EXPECT_EQ(command("ram_profile"),
            Texts{"core free memory : 0 bytes\nheap fragments   : 0\nheap free total  : 0 bytes\n"});
  const Texts threads = command("cpu_profile");
  // An assertion rather than an expectation, because the indexing and back() below need the
  // elements to exist.
  ASSERT_GE(threads.size(), 3u);
  EXPECT_EQ(threads[0], " address    stack prio refs     state               name     time");
  EXPECT_EQ(threads[1], "-----------------------------------------------------------------");
  EXPECT_EQ(threads.back(), "");
  bool listed = false;
  for (const std::string& line : threads) listed = listed || line.find("comm_reset_thread") != std::string::npos;
  EXPECT_TRUE(listed);
}

TEST_F(GatewayConsole, ThreadStatesOutsideTheNameTableGetAPlaceholder) {
  // The table covers states 0 to 11, so 12 is the first value past its end.
  EXPECT_EQ(vela::gateway::thread_state_name(0), "WTSTART");
  EXPECT_EQ(vela::gateway::thread_state_name(11), "FINAL");
  EXPECT_EQ(vela::gateway::thread_state_name(12), "?");
  EXPECT_EQ(vela::gateway::thread_state_name(0xFFFFFFFF), "?");
}

TEST_F(GatewayConsole, PowerSwitchesReportAndSwitchTheirSupply) {
  struct switch_case_t {
    std::string_view command;
    std::string_view answer;
  };
  // The rows run in order on one gateway, so each depends on the state left by those before it. An
  // argument of 7 switches on and "x" switches off; the later "main_power" row shows that the
  // auxiliary switch leaves main power alone.
  const switch_case_t cases[] = {
      {"main_power", "main power is NOT activated"},
      {"main_power 1", "main power is activated"},
      {"main_power", "main power is activated"},
      {"main_power x", "main power is NOT activated"},
      {"auxiliary_power 7", "auxiliary power is activated"},
      {"main_power", "main power is NOT activated"},
      {"auxiliary_power 0", "auxiliary power is NOT activated"},
  };
  for (const switch_case_t& step : cases) {
    SCOPED_TRACE(step.command);
    EXPECT_EQ(command(step.command), Texts{std::string(step.answer)});
  }
}

// A node's report that the gateway takes in while a switch settles goes to the host wrapped;
// the switch's answer still goes to the host, and the node receives no text.
TEST_F(GatewayConsole, ASwitchAnswersTheHostWhileANodeReports) {
  gw.host.take();
  // write() only queues the bytes; send() would also run the gateway for 5 ms, past the moment the
  // node has to report.
  gw.write(framed(text_packet("main_power 1")));
  gw.run(200us);  // the switch settles for 1 ms
  setup.node(0).send(1, bytes({235, 7}));
  gw.run(5ms);
  // The report comes first, wrapped as 34 and the sender's id 2, because the answer waits until
  // the switch has settled.
  EXPECT_EQ(gw.host.take(), (Packets{bytes({34, 2, 235, 7}), text_packet("main power is activated")}));
  setup.run_all();
  EXPECT_TRUE(setup.node(0).log.packets.empty());
}

TEST_F(GatewayConsole, NewStyleCanPacketReportsAndSetsTheStyle) {
  EXPECT_EQ(command("new_style_can_packet"), Texts{"has new can packet style: 0"});
  EXPECT_EQ(command("new_style_can_packet 0"), Texts{"set new can packet style to 0"});
  EXPECT_EQ(command("new_style_can_packet 1"), Texts{"set new can packet style to 1"});
  EXPECT_EQ(command("new_style_can_packet"), Texts{"has new can packet style: 1"});
}

TEST_F(GatewayConsole, UnknownWordsAreAnsweredAndForwardedOnlyToAValidTarget) {
  const Texts invalid{"HELP: invalid command.\nType help for a command list\n"};
  EXPECT_EQ(command("HELP"), invalid);
  EXPECT_TRUE(forwarded().empty());  // no target node yet

  // Without a payload after the id, this packet just makes node 2 the target.
  gw.send(bytes({34, 2}));
  EXPECT_EQ(command("HELP"), invalid);
  EXPECT_EQ(command("help"), command("help"));  // the gateway's own: not forwarded
  // One HELP only: the one sent before a target existed is not delivered later. \x15 is 21, the
  // text packet id; a word starting with a hex digit, such as "echo", would be swallowed by this
  // escape.
  EXPECT_EQ(forwarded(), Packets{text_bytes("\x15HELP")});
}

TEST_F(GatewayConsole, ACommandIsNeverSplitAtSemicolons) {
  gw.send(bytes({34, 2}));
  // Both halves are valid commands on their own, so a split would show up as their normal output
  // instead of this error.
  EXPECT_EQ(command("help;comm"), Texts{"help;comm: invalid command.\nType help for a command list\n"});
  EXPECT_EQ(forwarded(), Packets{text_bytes("\x15help;comm")});
}

}  // namespace
}  // namespace gateway_test
