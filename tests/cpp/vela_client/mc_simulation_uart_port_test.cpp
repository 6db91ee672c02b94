// A motor-controller simulation behind a mock port on its UART link, reached as a host reaches
// it: the port registered for the UART, the host's transport connected to it, requests and
// console commands answered; a controller whose UART is off refuses the connection.
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "mock/vela_mc/mc_simulation.h"
#include "test_support/bytes.h"
#include "vela/mc_simulation_factory.h"
#include "vela/mock_port_registry.h"
#include "vela/serial_packet_handler.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using vela_test::bytes;
constexpr auto UART = ConnectionType_wrapper_t::UART;

std::string text_of(const std::vector<std::byte>& packet) {
  return packet.empty() ? std::string() : std::string(reinterpret_cast<const char*>(packet.data() + 1), packet.size() - 1);
}

class McSimulationUartPort : public ::testing::Test {
 protected:
  void SetUp() override { install_mc_simulation_factory(); }
  void TearDown() override {
    transport.disconnect(true);
    clear_mock_devices();
    set_mock_controller_factory({});
  }

  // The simulations run on their own clock, which the transport waits on: a reply comes within
  // milliseconds of it, and a minute of it passes in about a second of real time.
  std::vector<std::byte> exchange(const std::vector<std::byte>& request) {
    return transport.send_bytes_wait_reply(request, 60s);
  }

  SerialPacketHandler transport{34, {}};
};

TEST_F(McSimulationUartPort, AVersionRequestAndAConsoleCommandAreAnswered) {
  register_mock_device("COM_UART=VELA_K_110:motor", false, UART);
  ASSERT_TRUE(transport.connect("COM_UART"));

  const std::vector<std::byte> version = exchange(bytes({230}));
  ASSERT_FALSE(version.empty());
  EXPECT_EQ(version[0], std::byte{230});
  EXPECT_NE(text_of(version).find("|motor|"), std::string::npos) << text_of(version);

  std::vector<std::byte> echo{std::byte{21}};
  for (const char c : std::string("echo over_uart")) echo.push_back(static_cast<std::byte>(c));
  const std::vector<std::byte> answer = exchange(echo);
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer[0], std::byte{21});
  EXPECT_EQ(text_of(answer), "over_uart");
}

TEST_F(McSimulationUartPort, AControllerWhoseUartIsOffRefusesTheConnection) {
  vela_mc_conf_t conf = get_default_configuration(VelaModel_wrapper_t::VELA_K_110, "motor");
  conf.uart_baudrate = 0;
  auto sim = std::make_shared<MCSimulation>("motor", get_defaults(VelaModel_wrapper_t::VELA_K_110), conf);
  sim->init_mock_sim(false, &UART);
  register_mock_instance("COM_UART", sim, UART);
  sim.reset();

  std::string refused;
  try {
    transport.connect("COM_UART");
  } catch (const std::exception& error) {
    refused = error.what();
  }
  EXPECT_NE(refused.find("COM_UART UART unresponsive"), std::string::npos) << refused;
}

}  // namespace
}  // namespace vela
