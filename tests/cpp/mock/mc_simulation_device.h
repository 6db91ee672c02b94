// Test helper: a complete simulated motor controller (vela::MCSimulation) of one product model,
// started and paused with its USB link plugged, and the exchange of packets with it over USB
// through the board's payload queues.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "mock/vela_mc/mc_simulation.h"
#include "test_support/bytes.h"

namespace mc_sim_test {

using namespace std::chrono_literals;
using Packet = std::vector<std::byte>;
using Packets = std::vector<Packet>;

// Every payload the firmware has sent on USB since the last call, oldest first.
inline Packets take_usb_payloads(vela::MCSimulation& sim) {
  Packets taken;
  while (sim.num_sent_usb_payloads() > 0) taken.push_back(sim.pop_sent_usb_payloads());
  return taken;
}

// Sends one payload over USB, waits until the firmware has processed it, and returns what the
// firmware sent meanwhile.
inline Packets request_replies(vela::MCSimulation& sim, const Packet& request) {
  take_usb_payloads(sim);
  sim.send_to_vela_USB(request, true);
  return take_usb_payloads(sim);
}

inline Packet text_packet(std::string_view text) {
  Packet packet{std::byte{21}};
  const Packet body = vela_test::text_bytes(text);
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

// Started through its start-up and paused, USB plugged.
inline void boot(vela::MCSimulation& sim) {
  sim.run_until_init_done();
  sim.plug_usb();
  sim.run(1ms);
}

}  // namespace mc_sim_test
