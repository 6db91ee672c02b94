// Test helpers for the gateway: a bare simulation that runs the gateway firmware with its USB
// pipe and flash, plugged into a simulated CAN bus, and the host's end of the USB link, which
// decodes every packet the gateway sends.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "../mock/can_test_devices.h"
#include "../mock/test_simulations.h"
#include "gateway/app_gateway.h"
#include "mock/vela/can_bus.h"
#include "mock/vela/mock_connection.h"
#include "mock/vela_mc/can_hw.h"
#include "mock/vela_mc/device_links.h"
#include "test_support/framing.h"
#include "vela_comm/packet_handler.h"
#include "vela_mc/flash_controller.h"

namespace gateway_test {

using namespace std::chrono_literals;
using Packet = std::vector<std::byte>;
using Packets = std::vector<Packet>;
using vela_test::framed;


// The host's end of the USB link: decodes what the gateway sends (on the simulation thread;
// read it while the simulation holds).
struct HostLink : vela::BufferedPacketHandler<512> {
  void process_impl(const std::byte* data, std::size_t size) override { packets.emplace_back(data, data + size); }
  void send_impl(const std::byte*, std::size_t) override {}
  // The packets received so far, forgotten.
  Packets take() { return std::exchange(packets, {}); }
  Packets packets;
};

// The gateway firmware on its own simulation thread, restarted after every simulated reset with
// its USB pipe, its CAN bus and its flash (so its stored configuration) kept.
class GatewaySim : public mock_test::RebootingSimulation {
 public:
  explicit GatewaySim(comm::can::CANBus& bus)
      : RebootingSimulation([] { vela_gateway_main(); }, "gw"), bus(bus) {
    start();
    run(5ms);
  }
  ~GatewaySim() override { stop_quietly(); }

  void sim_thread_local_init_hook() override {
    RebootingSimulation::sim_thread_local_init_hook();
    vela::mock::flash_sectors_ptr = &flash;
    vela::mock::usb_connection = &usb;
    vela::mock::plugged_can_bus = &bus;
  }
  // The adapter of this thread dies with it: it must leave the bus first.
  void sim_thread_local_deinit_hook() override {
    if (CANAdapter* const adapter = vela::mock::initialized_can_adapter.load();
        adapter != nullptr && bus.is_connected(*adapter)) {
      bus.disconnect_node(*adapter);
    }
    vela::mock::plugged_can_bus = nullptr;
    vela::mock::usb_connection = nullptr;
    vela::mock::flash_sectors_ptr = nullptr;
    RebootingSimulation::sim_thread_local_deinit_hook();
  }

  // The host writes one packet; the gateway runs for d.
  void send(const Packet& payload, std::chrono::microseconds d = 5ms) {
    usb.add_data(framed(payload));
    run(d);
  }
  // Sends one packet and returns what the host received meanwhile.
  Packets exchange(const Packet& payload, std::chrono::microseconds d = 5ms) {
    host.take();
    send(payload, d);
    return host.take();
  }
  // Runs work on the gateway's thread now (the simulation holds afterwards).
  void on_thread(std::function<void()> work) { run_custom_task("test", std::move(work), true, true); }

  int target_node() {
    int node = 0;
    on_thread([&] { node = vela::gateway::appGateway.get_target_node(); });
    return node;
  }

  comm::can::CANBus& bus;
  vela::mock::flash_sectors_t flash = vela::mock::flash_sectors_t(vela::mock::flash_sector_sizes_H72x.size());
  HostLink host;
  vela::mock::MockConnection usb{host};
};

// A gateway and bare CAN nodes on one bus, each node's whole transport up.
struct GatewayBus {
  explicit GatewayBus(std::vector<std::uint8_t> node_ids) {
    for (const std::uint8_t id : node_ids) {
      nodes.push_back(std::make_unique<mock_test::CanDevice>(id, "node" + std::to_string(id)));
      nodes.back()->plug(&bus);
      nodes.back()->init();
    }
    gateway = std::make_unique<GatewaySim>(bus);
  }
  ~GatewayBus() {
    gateway.reset();
    nodes.clear();
  }
  // Lets every node take what the gateway published, then the gateway what they answered.
  void run_all(std::chrono::microseconds d = 5ms) {
    for (const auto& node : nodes) node->run(d);
    gateway->run(d);
  }
  mock_test::CanDevice& node(std::size_t i) { return *nodes[i]; }

  comm::can::CANBus bus;
  std::vector<std::unique_ptr<mock_test::CanDevice>> nodes;
  std::unique_ptr<GatewaySim> gateway;
};

}  // namespace gateway_test
