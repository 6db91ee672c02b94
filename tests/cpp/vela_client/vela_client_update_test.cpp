// A firmware update through a simulated gateway to a simulated controller, in simulated time,
// after an earlier transfer to it was cut short: the controller's flash writes were held while
// a chunk was on its way, and it acknowledged the chunk's attempts only after the transfer had
// given up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../bootlink/update_package_builder.h"
#include "app_utils/vela_packet_id.h"
#include "bootlink/write_chunk.h"
#include "hub_test_support.h"
#include "mock/ChibiOS/ch.h"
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
    released->store(true);
    client.reset();
    if (hub) hub->disconnect(true);
    hub.reset();
    clear_mock_devices();
    set_mock_controller_factory({});
    set_mock_gateway_factory({});
    std::filesystem::remove_all(folder);
  }

  // Starts an update and holds the controller's flash writes once the first chunk is written:
  // the writing thread sleeps, a simulated millisecond at a time, until the update has
  // returned. The next chunk's attempts then get no answer however late any thread runs, and
  // the update gives up; once released, the controller answers the attempts that reached it.
  // Returns the update's result.
  bool update_cut_short() {
    const std::vector<std::byte> first_chunk(package.begin(), package.begin() + bootlink::max_chunk_data);
    run_on_sim_thread_and_wait(*controller, [released = released, first_chunk] {
      mock::before_flash_operation = [released, first_chunk] {
        const auto& area = mock::get_flash_sector(kUpdateSector);
        if (!std::equal(first_chunk.begin(), first_chunk.end(), area.begin())) return;
        while (!released->load()) chThdSleepMilliseconds(1);
      };
    });
    const bool result = client->update_firmware(path, false, false, false);
    released->store(true);
    return result;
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
  // Lets the controller's held flash writes go on; shared with the hook on its thread.
  std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(UpdateThroughGateway, AnUpdateAfterATransferCutShortStagesThePackageWithOneWritePerChunk) {
  const int ack_id = AsyncPacketHandler::make_reply_id(kNode, PacketId::WriteNewAppData);
  ::testing::internal::CaptureStderr();
  const bool first = update_cut_short();
  const std::string first_errors = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(first);
  EXPECT_NE(first_errors.find("index 1: no response."), std::string::npos) << first_errors;

  // Released, the controller answers the attempts that reached it, late.
  ASSERT_TRUE(eventually([&] { return hub->received_queue_size(ack_id) > 0; }))
      << "waited in vain for a late acknowledgement";
  const auto answering = hub->time_now();
  ASSERT_TRUE(eventually([&] { return hub->time_now() >= answering + 1s; }))
      << "waited in vain for a simulated second of answers";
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
