// The position-sensor adapter's SPI link on the simulated board: always ready, its transfers
// answered by the simulated sensor chips.
#include "mock/vela_mc/encoder_bus.h"
#include "vela_mc/encoder_adapter.h"

namespace vela {

void EncoderAdapter::init_spi_hw(port_mode_t /*mode*/) { spi_ready = true; }

void EncoderAdapter::deinit_spi_hw() {}

void EncoderAdapter::enc_spi_transfer(std::uint8_t* buffer, std::size_t count) {
  mock::enc_spi_transfer(buffer, count);
}

}  // namespace vela
