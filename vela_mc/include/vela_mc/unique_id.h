// The microcontroller's 96-bit unique id, from which the firmware builds its default device
// name. The simulated board gives each simulation thread its own id.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hw {

inline constexpr std::size_t kUniqueIdBytes = 12;

// The 12 id bytes of the device on the calling thread; the same bytes on every call there.
const std::uint8_t* getSTM32_UUID();

}  // namespace hw
