// Test helper: a gateway simulation with motor-controller simulations attached on CAN, all
// running freely on coupled clocks with the gateway's USB plugged, and the exchange of packets
// with the gateway over USB through the board's payload queues.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gateway/app_gateway.h"
#include "mock/vela/sim_thread_task.h"
#include "mock/vela_gateway/vela_gateway_sim.h"
#include "mock/vela_mc/mc_simulation.h"
#include "test_support/bytes.h"
#include "vela_mc/hwconf/vela_profiles.h"

namespace gateway_sim_test {

using namespace std::chrono_literals;
using Packet = std::vector<std::byte>;
using Packets = std::vector<Packet>;

inline gw_configuration gateway_configuration(const std::string& name) {
  gw_configuration configuration;
  std::copy(name.begin(), name.end(), configuration.name.begin());
  configuration.can_bus_id = 1;
  return configuration;
}

// A controller of the model's defaults under this name and CAN id, its motor starting as given
// (a winding already hot, say), built, not started.
inline std::shared_ptr<vela::MCSimulation> controller(
    const std::string& name, std::uint8_t can_id, float feed_hz = 0.0f,
    vela::VelaModel_wrapper_t::EnumType model = vela::VelaModel_wrapper_t::VELA_K_110,
    const vela::initial_state_t& motor = {}) {
  vela::vela_mc_conf_t configuration = vela::get_default_configuration(model, name);
  configuration.can_bus_id = can_id;
  configuration.state_feed_freq = units::frequency::hertz_t(feed_hz);
  auto sim = std::make_shared<vela::MCSimulation>(configuration, vela::get_defaults(model), std::function<void()>{});
  sim->initial_sim_state.physics = motor;
  sim->get_reply_sender().print_log_texts = false;
  return sim;
}

// A gateway "gw" on CAN id 1 with controllers m2, m3, ... on CAN ids 2, 3, ..., each of the model
// and with its motor starting as given.
struct GatewayGroup {
  explicit GatewayGroup(std::size_t controllers = 2, float feed_hz = 0.0f,
                        vela::VelaModel_wrapper_t::EnumType model = vela::VelaModel_wrapper_t::VELA_K_110,
                        const vela::initial_state_t& motor = {}) {
    const gw_configuration configuration = gateway_configuration("gw");
    gateway = std::make_shared<vela::VelaGatewaySim>("gw", 0, &configuration);
    const auto usb = ConnectionType_wrapper_t::USB;
    gateway->init_mock_sim(false, &usb);
    gateway->plug_can();
    for (std::size_t k = 0; k < controllers; ++k) {
      const auto id = static_cast<std::uint8_t>(k + 2);
      gateway->add_vela_mc_sim(controller("m" + std::to_string(id), id, feed_hz, model, motor), true);
    }
  }

  vela::MCSimulation& mc(std::size_t i) const { return *gateway->get_mock_mc_sims().at(i); }

  // Sends the request over USB and runs the group until the gateway has sent `expected` answers
  // or `limit` of simulated time has passed; returns them. Text packets (log lines, the
  // controllers' own or wrapped) are no answers and are left out. The group runs freely
  // afterwards, or stays paused.
  Packets exchange(const Packet& request, std::size_t expected = 1, std::chrono::microseconds limit = 100ms,
                   bool run_freely_after = true) {
    gateway->clear_sent_usb_payloads();
    gateway->send_to_vela_USB(request, true);
    const auto deadline = gateway->simulated_time() + limit;
    Packets replies;
    gateway->run_while([&] {
      while (gateway->num_sent_usb_payloads() > 0) {
        Packet packet = gateway->pop_sent_usb_payloads();
        if (!is_text(packet)) replies.push_back(std::move(packet));
      }
      return replies.size() < expected && gateway->simulated_time() < deadline;
    });
    if (run_freely_after) gateway->resume(false);
    return replies;
  }

  static bool is_text(const Packet& packet) {
    constexpr std::byte kText{21};
    constexpr std::byte kWrap{34};
    return (!packet.empty() && packet[0] == kText) || (packet.size() > 2 && packet[0] == kWrap && packet[2] == kText);
  }

  // Reads firmware state of a controller on its own thread.
  template <class Read>
  void on_controller(std::size_t i, Read read) const {
    vela::run_on_sim_thread_and_wait(mc(i), read);
  }

  std::shared_ptr<vela::VelaGatewaySim> gateway;
};

inline Packet joined(Packet head, const Packet& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

inline std::string text_of(const Packet& packet, std::size_t from, std::size_t count) {
  return {reinterpret_cast<const char*>(packet.data() + from), std::min(count, packet.size() - from)};
}

}  // namespace gateway_sim_test
