// The states a simulated controller fed to its host, read back from the packets the host got.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "app_utils/reflexio.h"
#include "app_utils/vela_packet_id.h"
#include "vela_mc/feed_state.h"
#include "vela_mc/vela_mc.h"

namespace vela_mc_test {

// The state packets among `packets`, in order, read with the device's default member mask.
inline std::vector<vela::feed_state_t> fed_states(const std::vector<std::vector<std::byte>>& packets) {
  std::vector<vela::feed_state_t> states;
  for (const auto& packet : packets) {
    if (packet.empty() || packet[0] != std::byte{vela::VelaPacketID_wrapper_t::GetState}) continue;
    reflexio::from_bytes(std::span(packet).subspan(1), states.emplace_back(), vela::vela_mc_t::kDefaultFeedMask);
  }
  return states;
}

}  // namespace vela_mc_test
