// Which sectors of the device's flash the boot link uses: the two installed images and the
// update area into which the host stages a package.
#pragma once

#include <cstddef>

namespace bootlink {

inline constexpr std::size_t bootloader_sector = 0;
// The running application's image starts at the first byte of this sector.
inline constexpr std::size_t application_sector = 1;
// A package is written here from the sector's first byte.
inline constexpr std::size_t update_area_sector = 2;

}  // namespace bootlink
