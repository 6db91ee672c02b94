// Which configurations the controller can run with at all. A real-valued member that is not
// finite, or a divisor of zero, puts NaN into the control loops, where it stays; a CAN node id
// of 255, the destination that addresses every node, makes the node take the packets meant for
// the others. Values the controller can run with, even out of their range, are answered by its
// own limits and faults.
#pragma once

#include <cstdint>
#include <optional>

#include "app_utils/reflexio_view.h"
#include "vela_mc/vela_mc_conf.h"

namespace vela {

// The CAN destination id that addresses every node: no node may take it as its own id.
inline constexpr std::uint8_t broadcast_node_id = 255;

// A member the controller cannot run with, and why.
struct unrunnable_member_t {
  enum class reason_t { not_finite, zero_divisor, broadcast_id };
  const reflexio::member_descriptor_t* member;
  reason_t reason;
};

// The first member, among those the mask does not exclude, that the controller cannot run
// with: a float member (plain or with a unit) that is not finite, pole_pairs or gear_ratio of
// 0 (the output's speed and position divide by both), or can_bus_id of broadcast_node_id. None
// when every one is usable.
std::optional<unrunnable_member_t> unrunnable_member(
    const vela_mc_conf_t& conf, const reflexio::reflexio_view<const vela_mc_conf_t>::mask_type& excluded = {});

inline bool is_runnable(const vela_mc_conf_t& conf) { return !unrunnable_member(conf).has_value(); }

// Raises app_utils::Exception naming the member unrunnable_member finds: "the configuration
// member <name> must be finite, not <value>", "the configuration member <name> must not be 0"
// or "the configuration member can_bus_id must not be 255, the CAN id that addresses every node".
void require_runnable(const vela_mc_conf_t& conf,
                      const reflexio::reflexio_view<const vela_mc_conf_t>::mask_type& excluded = {});

}  // namespace vela
