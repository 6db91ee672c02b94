// The device name from the configuration or the unique id.
#include "vela_mc/device_name.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "vela_mc/unique_id.h"
#include "vela_mc/vela_mc_conf.h"

namespace vela {
namespace {

// A configured name is returned as it stands; an empty one is replaced by this prefix and the
// unique id in hexadecimal, written to a per-thread buffer.
constexpr std::string_view kNamePrefix = "vela_mc-";
constexpr std::size_t kGeneratedLength = kNamePrefix.size() + 2 * hw::kUniqueIdBytes;

// Per device, like all firmware state.
thread_local std::array<char, kGeneratedLength> t_generated_name{};

}  // namespace

// The view points into conf or the thread's buffer, so it must not outlive either.
std::string_view get_device_name(const vela_mc_conf_t& conf) {
  const auto& configured = conf.vela_name;
  // A name that fills the array needs no terminator: end is then the array's end.
  const auto end = std::find(configured.begin(), configured.end(), '\0');
  if (end != configured.begin()) {
    return std::string_view(configured.data(), static_cast<std::size_t>(end - configured.begin()));
  }
  constexpr std::string_view kHex = "0123456789ABCDEF";
  auto out = std::copy(kNamePrefix.begin(), kNamePrefix.end(), t_generated_name.begin());
  const std::uint8_t* id = hw::getSTM32_UUID();
  // High nibble first: 0xA7 becomes "A7".
  for (std::size_t i = 0; i < hw::kUniqueIdBytes; ++i) {
    *out++ = kHex[id[i] >> 4];
    *out++ = kHex[id[i] & 0x0F];
  }
  return std::string_view(t_generated_name.data(), t_generated_name.size());
}

}  // namespace vela
