// The motor controller's packet trace: one log block per packet received or reply sent, written
// when the simulation's verbosity is above 1, with the simulated time in whole microseconds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "app_utils/block_indent.h"
#include "app_utils/make_string.h"
#include "app_utils/vela_packet_id.h"
#include "mock/sim_clock.h"
#include "mock/sim_log.h"

namespace vela::mc_trace {

inline bool tracing() {
  const std::atomic<std::int32_t>* const verbosity = mock::log::verbosity_level_ptr;
  return verbosity != nullptr && verbosity->load() > 1;
}

inline std::chrono::microseconds simulated_now() {
  const vela::sim_clock* const clock = mock::log::sim_clock;
  if (clock == nullptr) return std::chrono::microseconds{0};
  return std::chrono::duration_cast<std::chrono::microseconds>(clock->time_now().time_since_epoch());
}

inline VelaPacketID_wrapper_t::EnumType packet_id(std::uint8_t id) {
  return static_cast<VelaPacketID_wrapper_t::EnumType>(id);
}

// "[MC]receives" or "[MC]sending", the id's name, the packet size, "B", "@" and the time.
inline void packet_line(const char* direction, std::uint8_t id, std::size_t size) {
  if (!tracing()) return;
  const app_utils::BlockIndent line(app_utils::make_string(direction, packet_id(id), size, "B", "@", simulated_now()));
}

}  // namespace vela::mc_trace
