// The SPI link of the position-sensor chips as the hardware layer provides it: one transfer
// buffer shared by both chip drivers and a full-duplex transfer function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace hw {

// The firmware instance's transfer buffer; large enough for the longest frame of either chip.
using spi_buffer_t = std::span<std::uint8_t, 8>;

// Clocks out the first count bytes of buffer and replaces them with the bytes clocked in.
using spi_transfer_fn = void (*)(std::uint8_t* buffer, std::size_t count);

}  // namespace hw
