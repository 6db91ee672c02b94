// Test helper: one console exchange with a simulated motor controller over USB, run in
// simulated time until the console has answered the whole input.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mc_simulation_device.h"

namespace mc_sim_test {

using Texts = std::vector<std::string>;

// What the console answered to one input.
struct ConsoleAnswer {
  Texts texts;      // the text packets, without their id
  Packets others;   // every other packet, in order
  bool complete = false;  // the whole input was answered within the limit
};

inline std::string text_of(const Packet& packet) {
  return std::string(reinterpret_cast<const char*>(packet.data() + 1), packet.size() - 1);
}

// Sends the console input over USB and runs the simulation, 2 ms of simulated time at a go,
// until the link has answered all of it (an echo behind the input marks the end) or `limit`
// has passed. `on_text` sees each text as it arrives, while the simulation holds, so a test
// may change the device or its motor at a point the routine has reported.
inline ConsoleAnswer console_exchange(vela::MCSimulation& sim, std::string_view input,
                                      std::chrono::microseconds limit,
                                      const std::function<void(const std::string&)>& on_text = {}) {
  static constexpr std::string_view kEnd = "--end-of-console-test--";
  take_usb_payloads(sim);
  sim.send_to_vela_USB(text_packet(std::string(input) + ";echo " + std::string(kEnd)), false);
  ConsoleAnswer answer;
  const auto deadline = sim.simulated_time() + limit;
  while (sim.simulated_time() < deadline) {
    sim.run(2ms);
    for (const Packet& packet : take_usb_payloads(sim)) {
      if (packet.at(0) != std::byte{21}) {
        answer.others.push_back(packet);
        continue;
      }
      std::string text = text_of(packet);
      if (text == kEnd) {
        answer.complete = true;
        return answer;
      }
      if (on_text) on_text(text);
      answer.texts.push_back(std::move(text));
    }
  }
  return answer;
}

}  // namespace mc_sim_test
