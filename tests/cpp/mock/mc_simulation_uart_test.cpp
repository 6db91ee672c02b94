// A complete simulated motor controller over its UART link only, as a mock port on the UART
// reaches it: the UART plugged after the firmware's start-up, the host's bytes written into the
// board's UART input and its replies read from the board's UART output. Requests, console
// commands, the UART switched off and on by configuration, and replies amid a sample stream.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "app_utils/serial_buffer.h"
#include "mc_simulation_device.h"
#include "test_support/framing.h"
#include "test_support/host_link.h"
#include "test_support/thrown_message.h"
#include "vela_mc/mc_commands_handler.h"

namespace mc_sim_test {
namespace {

using app_utils::serial::make_buffer;
using vela_test::bytes;
using u8 = std::uint8_t;
constexpr auto UART = ConnectionType_wrapper_t::UART;
constexpr std::byte kVersionId{230};
constexpr std::byte kTextId{21};
constexpr std::byte kSampleId{19};

// The host's end of the UART: frames what it writes, decodes what the board's UART output holds.
class UartHost {
 public:
  explicit UartHost(vela::MCSimulation& sim) : sim(sim) {}

  void send(const Packet& payload) { ASSERT_TRUE(sim.receive_bytes(UART, vela_test::framed(payload))); }

  // Every packet the firmware sent on the UART since the last call; call it while paused.
  Packets take() {
    std::array<std::byte, 4096> buffer;
    for (;;) {
      std::span<std::byte> chunk(buffer);
      EXPECT_TRUE(sim.pop_bytes(UART, chunk)) << "UART unplugged";
      if (chunk.empty()) break;
      for (const std::byte b : chunk) link.process_byte(b);
    }
    return link.take();
  }

 private:
  vela::MCSimulation& sim;
  vela_test::HostLink link;
};

std::vector<std::byte> ids_of(const Packets& packets) {
  std::vector<std::byte> ids;
  for (const Packet& packet : packets) ids.push_back(packet.at(0));
  return ids;
}

std::vector<std::string> texts_of(const Packets& packets) {
  std::vector<std::string> texts;
  for (const Packet& packet : packets) {
    if (packet.at(0) == kTextId) texts.emplace_back(reinterpret_cast<const char*>(packet.data() + 1), packet.size() - 1);
  }
  return texts;
}

void expect_version_reply(const Packet& reply) {
  constexpr std::string_view identity = vela::CommandsHandler::kIdentity;
  ASSERT_GT(reply.size(), 1u + identity.size());
  EXPECT_EQ(reply[0], kVersionId);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(reply.data() + 1), identity.size()), identity);
}

vela::vela_mc_conf_t configuration_with_uart(unsigned baud) {
  vela::vela_mc_conf_t conf = vela::get_default_configuration(vela::VelaModel_wrapper_t::VELA_K_110, "m");
  conf.uart_baudrate = baud;
  return conf;
}

// Started as the mock-port registry starts a controller for the UART: through its start-up,
// then the UART plugged (and only the UART), then paused.
void boot_on_uart(vela::MCSimulation& sim) {
  sim.run_until_init_done();
  sim.plug_uart();
  sim.run(1ms);
}

class McSimulationUart : public testing::Test {
 protected:
  void SetUp() override { boot_on_uart(sim); }

  vela::MCSimulation sim{"m", vela::get_defaults(vela::VelaModel_wrapper_t::VELA_K_110), configuration_with_uart(115200)};
  UartHost host{sim};
};

TEST_F(McSimulationUart, AVersionRequestIsAnsweredOnTheUart) {
  ASSERT_TRUE(sim.has_uart());
  host.send(bytes({230}));
  sim.run(20ms);
  const Packets replies = host.take();
  ASSERT_EQ(replies.size(), 1u);
  expect_version_reply(replies[0]);
  EXPECT_EQ(sim.num_sent_uart_payloads(), 1u) << "the board decodes the UART output too";
  EXPECT_EQ(sim.num_sent_usb_payloads(), 0u) << "nothing goes to USB";
}

TEST_F(McSimulationUart, AConsoleCommandIsAnsweredWithItsTextOnTheUart) {
  host.send(text_packet("echo over_uart"));
  sim.run(50ms);
  EXPECT_EQ(texts_of(host.take()), std::vector<std::string>{"over_uart"});
}

TEST_F(McSimulationUart, TheUartAnswersAgainAfterAnUnplugAndAPlug) {
  sim.unplug_uart();
  sim.run(5ms);
  sim.plug_uart();
  sim.plug_uart();  // a second plug starts no second receiver
  sim.run(5ms);
  host.send(bytes({230}));
  sim.run(20ms);
  const Packets replies = host.take();
  ASSERT_EQ(replies.size(), 1u);
  expect_version_reply(replies[0]);
}

TEST_F(McSimulationUart, WaitingForTheFirmwareToTakeTheBytesCoversTheUart) {
  sim.send_to_vela_UART(bytes({230}), true);  // frames into the UART: USB is unplugged
  const Packets replies = host.take();
  ASSERT_EQ(replies.size(), 1u);
  expect_version_reply(replies[0]);
}

// A full-rate sample stream fills the UART with samples; a stop and a version request sent into
// it are still taken and answered.
TEST_F(McSimulationUart, ASampleStreamDoesNotStarveTheReplies) {
  // Immediate, without end, every interrupt, sent as they come.
  host.send(make_buffer(u8{19}, u8{1}, std::int16_t{-1}, u8{0}, u8{1}));
  sim.run(20ms);
  const Packets streamed = host.take();
  ASSERT_GT(streamed.size(), 100u);
  for (const Packet& sample : streamed) ASSERT_EQ(sample.at(0), kSampleId);

  host.send(make_buffer(u8{19}, u8{0}, std::int16_t{0}, u8{0}, u8{0}));  // Off
  host.send(bytes({230}));
  sim.run(20ms);
  Packets replies = host.take();
  std::erase_if(replies, [](const Packet& packet) { return packet.at(0) == kSampleId; });
  ASSERT_EQ(ids_of(replies), std::vector<std::byte>{kVersionId});
  expect_version_reply(replies[0]);

  sim.run(20ms);
  EXPECT_TRUE(host.take().empty()) << "the stream has stopped";
}

// A UART cannot hold the host off: a burst that reaches the ring before "uart::process" runs
// loses the ring once it holds 1024 bytes, and the link check names the loss. 500 payload bytes
// frame to 506, 511 to 517: 1023 bytes still fit.
TEST_F(McSimulationUart, BytesTheUartRingLosesFailTheLinkCheck) {
  const auto echo_of_payload_size = [](std::size_t size) { return text_packet("echo " + std::string(size - 6, 'a')); };
  host.send(echo_of_payload_size(500));
  host.send(echo_of_payload_size(511));
  testing::internal::CaptureStdout();  // the board writes each text the firmware sends
  sim.run(20ms);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(texts_of(host.take()).size(), 2u);
  EXPECT_NO_THROW(sim.validate_comm_stats());

  host.send(echo_of_payload_size(500));
  host.send(echo_of_payload_size(512));
  sim.run(20ms);
  EXPECT_TRUE(texts_of(host.take()).empty());
  EXPECT_EQ(vela_test::thrown_message([&] { sim.validate_comm_stats(); }), "1024 UART dropped bytes");
}

// ---- The UART switched by configuration ------------------------------------------------------

TEST(McSimulationUartOff, ARateOfZeroLeavesTheUartSilentUntilARateIsConfigured) {
  vela::MCSimulation sim{"m", vela::get_defaults(vela::VelaModel_wrapper_t::VELA_K_110), configuration_with_uart(0)};
  UartHost host{sim};
  boot_on_uart(sim);
  EXPECT_TRUE(sim.is_uart_plugged());
  EXPECT_FALSE(sim.has_uart());
  EXPECT_EQ(vela_test::thrown_message([&] { sim.wait_messages_processed(); }), "no serial connection found");
  host.send(bytes({230}));
  sim.run(20ms);
  EXPECT_TRUE(host.take().empty());

  sim.set_configuration(configuration_with_uart(115200), false);
  EXPECT_TRUE(sim.has_uart());
  host.send(bytes({230}));
  sim.run(20ms);
  const Packets replies = host.take();
  // The request written while the UART was off waited in the board's pipe.
  ASSERT_EQ(replies.size(), 2u);
  for (const Packet& reply : replies) expect_version_reply(reply);
}

TEST(McSimulationUartOff, ConfiguringARateOfZeroSwitchesTheUartOff) {
  vela::MCSimulation sim{"m", vela::get_defaults(vela::VelaModel_wrapper_t::VELA_K_110), configuration_with_uart(115200)};
  UartHost host{sim};
  boot_on_uart(sim);
  ASSERT_TRUE(sim.has_uart());

  sim.set_configuration(configuration_with_uart(0), false);
  EXPECT_FALSE(sim.has_uart());
  host.send(bytes({230}));
  sim.run(20ms);
  EXPECT_TRUE(host.take().empty());

  sim.set_configuration(configuration_with_uart(57600), false);
  EXPECT_TRUE(sim.has_uart());
  sim.run(20ms);
  const Packets replies = host.take();
  ASSERT_EQ(replies.size(), 1u) << "the request waiting in the board's pipe";
  expect_version_reply(replies[0]);
}

}  // namespace
}  // namespace mc_sim_test
