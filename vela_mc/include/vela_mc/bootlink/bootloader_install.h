// Installing the second image of a staged update package (the bootloader image that follows
// the package data in the update area) into the image sectors of the calling thread's device.
#pragma once

#include <cstdint>

namespace bootlink {

// Results of update_bootloader other than 0 (installed) and the flash's own codes.
inline constexpr std::int32_t install_refused = -1;        // package, staged image or destination unusable
inline constexpr std::int32_t install_image_intact = -2;   // the staged image is not reported corrupted
inline constexpr std::int32_t install_offset_mismatch = -3;  // the package's header offset is not this device's

// Validates the package staged in the update area and the image behind its data: a package
// that is not is_valid, an image header or image that does not lie wholly inside the update
// area, or an image whose CRC-32 is not 0 gives install_refused before anything is written.
//
// combined: copies the image to data_of(its header) when its integrity test reports it
// corrupted and that destination lies wholly inside flash sector 0 or 1 (a destination
// anywhere else is skipped), then resets into update mode: the call does not return, and a
// skipped, failed erase or write is not reported.
//
// Not combined: install_offset_mismatch, then install_image_intact, then install_refused for a
// destination outside sectors 0 and 1; otherwise erases the destination's sectors when not
// already erased and programs the image, returning the first non-zero flash result, or 0.
std::int32_t update_bootloader(bool combined);

}  // namespace bootlink
