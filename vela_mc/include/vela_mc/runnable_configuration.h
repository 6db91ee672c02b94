// Which configurations the controller can run with at all. A real-valued member that is not
// finite, or a divisor of zero, puts NaN into the control loops, where it stays; values the
// controller can run with, even out of their range, are answered by its own limits and faults.
#pragma once

#include <optional>

#include "app_utils/reflexio_view.h"
#include "vela_mc/vela_mc_conf.h"

namespace vela {

// A member the controller cannot run with: not finite, or a divisor of zero.
struct unrunnable_member_t {
  const reflexio::member_descriptor_t* member;
  bool zero_divisor;
};

// The first member, among those the mask does not exclude, that the controller cannot run
// with: a float member (plain or with a unit) that is not finite, or pole_pairs or gear_ratio
// of 0 (the output's speed and position divide by both). None when every one is usable.
std::optional<unrunnable_member_t> unrunnable_member(
    const vela_mc_conf_t& conf, const reflexio::reflexio_view<const vela_mc_conf_t>::mask_type& excluded = {});

inline bool is_runnable(const vela_mc_conf_t& conf) { return !unrunnable_member(conf).has_value(); }

// Raises app_utils::Exception naming the member unrunnable_member finds: "the configuration
// member <name> must be finite, not <value>" or "the configuration member <name> must not be 0".
void require_runnable(const vela_mc_conf_t& conf,
                      const reflexio::reflexio_view<const vela_mc_conf_t>::mask_type& excluded = {});

}  // namespace vela
