// The name a motor controller gives itself: the configured name, or one made from the
// microcontroller's unique id.
#pragma once

#include <string_view>

namespace vela {

struct vela_mc_conf_t;

// The configuration's vela_name up to its first zero byte (all 32 characters when it has
// none); when that is empty, "vela_mc-" and the 12 unique-id bytes as 24 uppercase hex digits,
// in id order, high nibble first. The generated text lives in per-device storage that
// outlives the call (until the next call on the same simulation thread).
std::string_view get_device_name(const vela_mc_conf_t& conf);

}  // namespace vela
