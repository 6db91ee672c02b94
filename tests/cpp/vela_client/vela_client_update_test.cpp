// A firmware update through a simulated gateway to a simulated controller, in simulated time,
// after an earlier transfer to it was cut short: the controller fell silent for two simulated
// seconds while a chunk was on its way, and acknowledged the chunk's attempts only after the
// transfer had given up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "../bootlink/update_package_builder.h"
#include "app_utils/vela_packet_id.h"
#include "bootlink/write_chunk.h"
#include "gateway/app_gateway.h"
#include "hub_test_support.h"
#include "mock/vela/sim_thread_task.h"
#include "mock/vela_gateway/vela_gateway_sim.h"
#include "vela_mc/flash_controller.h"
#include "mock/vela_mc/mc_simulation.h"
#include "vela/gateway_simulation_factory.h"
#include "vela/mc_simulation_factory.h"
#include "vela/mock_port_registry.h"
#include "vela/vela_client.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using PacketId = VelaPacketID_wrapper_t;
using testing::eventually;

constexpr std::string_view kPort = "UPDATE_MOCK";
constexpr std::uint8_t kNode = 2;
// The controller's update area.
constexpr std::size_t kUpdateSector = 2;

class UpdateThroughGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    install_mc_simulation_factory();
    install_gateway_simulation_factory();
    MockDeviceHandle& handle =
        register_mock_device(std::string(kPort) + "=VELA_GW:gw+VELA_T_220:a", false, ConnectionType_wrapper_t::USB);
    gateway = std::dynamic_pointer_cast<VelaGatewaySim>(handle.sim_instance);
    ASSERT_NE(gateway, nullptr);
    controller = gateway->get_mock_mc_sims().front();
    hub = std::make_shared<VelaSerialHub>(std::string(kPort));
    client = std::make_unique<VelaClient>(hub, kNode);
    ASSERT_TRUE(client->connect());

    folder = std::filesystem::temp_directory_path() / ("vela_update_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    package = bootlink::testing::make_update_package(bootlink::testing::counting_bytes(5120));
    path = write_package("controller.update", package);
  }

  // The path of a new package file. Its name does not carry the device's version: the name
  // tests are skipped.
  std::string write_package(std::string_view name, const std::vector<std::byte>& bytes) const {
    std::ofstream(folder / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return (folder / name).string() + "#force";
  }

  void TearDown() override {
    client.reset();
    if (hub) hub->disconnect(true);
    hub.reset();
    clear_mock_devices();
    set_mock_controller_factory({});
    set_mock_gateway_factory({});
    std::filesystem::remove_all(folder);
  }

  // Packets the gateway's firmware has taken from the host so far.
  std::size_t packets_into_gateway() const {
    return read_on_sim_thread_and_wait<std::size_t>(
        *gateway, [gw = gateway.get()] { return gw->get_app_gateway().usb().get_rx_tx_stats().num_rx_packets; });
  }

  // Starts an update and lets the controller fall silent once it has the first chunk: the
  // gateway holds as soon as it has taken the update's third packet (the version request, the
  // erase, the first chunk), the console command "chrono 2" goes behind that chunk, and the
  // controller's packet thread sleeps two simulated seconds after writing it. The next chunk
  // then gets no answer in time, six times over. Returns the update's result.
  bool update_cut_short() {
    const std::size_t before = packets_into_gateway();
    gateway->set_run_predicate([gw = gateway.get(), before] {
      return gw->get_app_gateway().usb().get_rx_tx_stats().num_rx_packets < before + 3;
    });
    auto update = std::async(std::launch::async, [this] { return client->update_firmware(path, false, false, false); });
    gateway->wait_until_pause_or_end();
    client->send_ascii_command("chrono 2", 0ms);
    gateway->resume(true);
    return update.get();
  }

  // The first `size` bytes of the device's update area.
  static std::vector<std::byte> staged(SimulationController& device, std::size_t size) {
    return read_on_sim_thread_and_wait<std::vector<std::byte>>(device, [size] {
      const auto& area = mock::get_flash_sector(kUpdateSector);
      return std::vector<std::byte>(area.begin(), area.begin() + static_cast<std::ptrdiff_t>(size));
    });
  }

  std::shared_ptr<VelaGatewaySim> gateway;
  std::shared_ptr<MCSimulation> controller;
  std::shared_ptr<VelaSerialHub> hub;
  std::unique_ptr<VelaClient> client;
  std::vector<std::byte> package;
  std::filesystem::path folder;
  std::string path;
};

TEST_F(UpdateThroughGateway, AnUpdateAfterATransferCutShortStagesThePackageWithOneWritePerChunk) {
  const int ack_id = AsyncPacketHandler::make_reply_id(kNode, PacketId::WriteNewAppData);
  ::testing::internal::CaptureStderr();
  const bool first = update_cut_short();
  const std::string first_errors = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(first);
  EXPECT_NE(first_errors.find("index 1: no response."), std::string::npos) << first_errors;

  // The controller wakes, answers the console, then the chunk attempts that reached it.
  std::vector<std::string> console;
  ASSERT_TRUE(eventually([&] {
    for (std::string& line : client->pop_ascii_command_replies()) console.push_back(std::move(line));
    return !console.empty();
  }));
  EXPECT_EQ(console.front().rfind("internal time elapsed: 2.", 0), 0U) << console.front();
  const auto woken = hub->time_now();
  ASSERT_TRUE(eventually([&] { return hub->time_now() >= woken + 1s; }));
  ASSERT_GT(hub->received_queue_size(ack_id), 0U) << "late acknowledgements wait in the queue";

  const unsigned long sent_before = testing::sent_count(*hub, ack_id);
  ::testing::internal::CaptureStderr();
  const bool second = client->update_firmware(path, false, false, false);
  const std::string second_errors = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(second);
  EXPECT_EQ(second_errors, "");
  EXPECT_EQ(testing::sent_count(*hub, ack_id) - sent_before, bootlink::chunk_count(package.size()))
      << "one write per chunk";
  EXPECT_TRUE(staged(*controller, package.size()) == package) << "the package is staged whole";
}

// The hub's own updater writes to the gateway, unwrapped, through the same collecting sends.
TEST_F(UpdateThroughGateway, TheHubStagesAPackageForTheGatewayItself) {
  constexpr std::uint32_t kG474Code = 0x469;
  const std::vector<std::byte> gateway_package =
      bootlink::testing::make_update_package(bootlink::testing::counting_bytes(1000), kG474Code);
  const int ack_id = AsyncPacketHandler::make_reply_id(0, PacketId::WriteNewAppData);
  EXPECT_TRUE(hub->update_firmware(write_package("gateway.update", gateway_package), false, false, false));
  EXPECT_EQ(testing::sent_count(*hub, ack_id), bootlink::chunk_count(gateway_package.size()));
  EXPECT_TRUE(staged(*gateway, gateway_package.size()) == gateway_package);
}

}  // namespace
}  // namespace vela
