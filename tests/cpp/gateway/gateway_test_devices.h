// Test helpers for the gateway: the gateway simulation on a simulated CAN bus shared with bare
// CAN nodes, spoken to over its USB link, with what the host receives decoded by its board.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "../mock/can_test_devices.h"
#include "gateway/app_gateway.h"
#include "mock/vela/can_bus.h"
#include "mock/vela_gateway/vela_gateway_sim.h"
#include "mock/vela_mc/can_hw.h"
#include "test_support/framing.h"
#include "test_support/host_link.h"

namespace gateway_test {

using namespace std::chrono_literals;
using vela_test::Packet;
using vela_test::Packets;
using vela_test::framed;

// The gateway simulation with its USB link plugged and its board on the given CAN bus, started
// and holding; no stored configuration, so the firmware starts from its defaults. Its
// simulated resets restart the firmware with USB, CAN and flash kept.
class GatewaySim : public vela::VelaGatewaySim {
 public:
  // What the host received from the gateway over USB (the board decodes it).
  struct HostView {
    vela::CommSimController& board;
    // The packets received so far, forgotten.
    Packets take() {
      Packets packets;
      while (board.num_sent_usb_payloads() > 0) packets.push_back(board.pop_sent_usb_payloads());
      return packets;
    }
  };

  explicit GatewaySim(std::shared_ptr<comm::can::CANBus> bus)
      : VelaGatewaySim(nullptr, [] { vela_gateway_main(); }, "gw") {
    set_can_bus(std::move(bus));
    run(5ms);
    plug_usb();
    plug_can();
    run(1ms);
  }

  // The host writes one packet's bytes, framed; the gateway runs for d.
  void send(const Packet& payload, std::chrono::microseconds d = 5ms) {
    write(framed(payload));
    run(d);
  }
  // Sends one packet and returns what the host received meanwhile.
  Packets exchange(const Packet& payload, std::chrono::microseconds d = 5ms) {
    host.take();
    send(payload, d);
    return host.take();
  }
  // Bytes from the host, as they come.
  void write(const Packet& bytes) { receive_bytes(ConnectionType_wrapper_t::USB, bytes); }
  // Runs work on the gateway's thread now (the simulation holds afterwards).
  void on_thread(std::function<void()> work) { run_custom_task("test", std::move(work), true, true); }

  int target_node() {
    int node = 0;
    on_thread([&] { node = vela::gateway::appGateway.get_target_node(); });
    return node;
  }

  HostView host{*this};
};

// A gateway and bare CAN nodes on one bus, each node's whole transport up.
struct GatewayBus {
  explicit GatewayBus(std::vector<std::uint8_t> node_ids) {
    for (const std::uint8_t id : node_ids) {
      nodes.push_back(std::make_unique<mock_test::CanDevice>(id, "node" + std::to_string(id)));
      nodes.back()->plug(bus.get());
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

  std::shared_ptr<comm::can::CANBus> bus = std::make_shared<comm::can::CANBus>();
  std::vector<std::unique_ptr<mock_test::CanDevice>> nodes;
  std::unique_ptr<GatewaySim> gateway;
};

}  // namespace gateway_test
