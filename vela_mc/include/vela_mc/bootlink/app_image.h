// Firmware image headers on the device: the running application's header, in-place views of
// the header inside an image, and the integrity and compatibility tests against the flash of
// the device running on the calling thread.
//
// Addresses: as for the flash driver, a device address is the host address of a byte of the
// simulated flash, so `image_start` of an image header names a byte of one of this device's
// sectors. The running application's header is a record outside the flash; it stands for the
// header that the running image carries at image_header_offset, which makes that constant the
// header offset of every image of this device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "bootlink/headers.h"

namespace bootlink {

// The application's linker places its header right after the vector table.
inline constexpr std::uintptr_t image_header_offset = 0x400;

// The running application's header, one for the whole process: valid word 1 (the image under
// simulation carries none of its own), image_start the first byte of flash sector 1 of the
// device whose thread asked first, image size and compatibility code 0. Created on the first
// call, safe against concurrent first calls; a first call on a thread without flash sectors
// throws the flash's error and leaves the creation to the next call.
const app_header_t* get_app_header();

// The distance from an image's first byte to its header: image_header_offset.
std::uintptr_t get_app_header_offset();

// The bytes at image + offset viewed as an image header. Nothing is read or checked: the
// caller keeps the view inside the image and suitably aligned before reading through it.
const app_header_t* get_app_header(const std::byte* image, std::size_t offset);
// The same at the header offset.
const app_header_t* get_app_header(const std::byte* image);
// The same for the span's first byte. Throws app_utils::Exception when the header would not
// lie wholly inside the span or is not aligned for reading.
const app_header_t* get_app_header(std::span<const std::byte> image);

// image_size bytes from image_start: where the image is installed. The span may name bytes
// outside this device's flash; it is a description, not a checked zone.
std::span<std::byte> data_of(const app_header_t& header);

// Corrupted unless the valid word is 0 and the image that the header sits in (image_size
// bytes from the header's own address minus the header offset) lies wholly inside flash
// sector 1, or else sector 0, with a CRC-32 of 0 over those bytes. An image anywhere else,
// the update area included, is corrupted; nothing outside the sectors is read.
bool is_corrupted(const app_header_t& header);
// The header sits where its own image_start says and the image is not corrupted.
bool is_valid(const app_header_t& header);

// Package and image carry the same compatibility code.
bool is_compatible(const update_header_t& package, const app_header_t& image);
// The package's images carry their header at this device's header offset.
bool is_offset_compatible(const update_header_t& package);

}  // namespace bootlink
