// Test helpers for the simulated CAN bus: a bare simulation with the firmware's CAN transport on
// it, whose packet processor records every packet the transport delivers, when and on which
// simulated thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mock/ChibiOS/ch.h"
#include "mock/thread_sim.h"
#include "mock/vela/can_bus.h"
#include "mock/vela_mc/can_hw.h"
#include "test_simulations.h"
#include "vela_mc/can_adapter.h"
#include "vela_mc/can_frame.h"
#include "vela_mc/can_hardware.h"

namespace mock_test {

// Simulated time of the calling simulation thread.
inline microseconds sim_now() {
  return vela::SimulationController::get_tls_instance()->simulated_time();
}

struct PacketLog : vela::PacketProcessor {
  struct packet_t {
    std::vector<std::byte> bytes;
    microseconds at;     // the receiving simulation's time
    std::string thread;  // the simulated thread that delivered it
  };

  void process_packet(std::span<const std::byte> packet, vela::PacketSender*) override {
    const auto* thread = static_cast<const ::mock::threads::sim_thread_t*>(chThdGetSelfX());
    packets.push_back({{packet.begin(), packet.end()},
                       sim_now(),
                       thread != nullptr && thread->name != nullptr ? thread->name : "<none>"});
  }

  std::vector<packet_t> packets;  // read while the simulation holds
};

// A bare simulation, whose firmware only sleeps, with one CAN transport (the gateway's sizes,
// or a receive ring of ring_size frames).
class CanDevice : public TickingSimulation {
 public:
  static constexpr std::size_t kGatewayRing = 128;
  static constexpr std::size_t kControllerRing = 64;

  explicit CanDevice(std::uint8_t node_id, std::string_view name = "can",
                     microseconds period = 100us, std::size_t ring_size = kGatewayRing)
      : TickingSimulation(period, name), frames(ring_size), adapter(log, frames, buffers) {
    start();
    on_thread([this, node_id] { adapter.init_base(node_id, false); });
  }
  ~CanDevice() override { stop_quietly(); }

  // Runs work on the simulation thread now and returns when it is done (the simulation holds).
  void on_thread(std::function<void()> work) {
    run_custom_task("test", std::move(work), true, true);
  }

  // Plugs the board into bus; null unplugs it.
  void plug(comm::can::CANBus* bus) {
    on_thread([bus] { vela::mock::plugged_can_bus = bus; });
  }
  // The whole transport: hardware and "can::process".
  void init() {
    on_thread([this] { adapter.init(adapter.get_node_id(), false); });
  }
  // The hardware only: received frames wait in the adapter's ring.
  void init_hw() {
    on_thread([this] { adapter.init_hw(false); });
  }

  // Sends packet to destination through the transport.
  void send(std::uint8_t destination, std::vector<std::byte> packet) {
    on_thread([this, destination, &packet] { adapter.send_buffer(destination, packet); });
  }

  // On the simulation thread: one frame of type with data bytes 0, 1, 2, ...
  void transmit(std::uint8_t type, std::uint8_t destination, std::uint8_t length = 1) const {
    std::array<std::byte, 8> data{};
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::byte>(i);
    comm::can::transmit_eid(frame_id(adapter.get_node_id(), type, destination), data.data(), length);
  }

  static std::uint32_t frame_id(std::uint8_t sender, std::uint8_t type, std::uint8_t destination) {
    return (std::uint32_t{sender} << 16) | (std::uint32_t{type} << 8) | destination;
  }

  PacketLog log;

 private:
  std::vector<comm::can::rx_can_frame_t> frames;
  std::array<comm::can::multi_frame_rx_buffer_t, 16> buffers{};

 public:
  CANAdapter adapter;
};

}  // namespace mock_test
