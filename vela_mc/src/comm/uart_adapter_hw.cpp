// The hardware half of the firmware's UART link on the simulated board's UART: the baud rate
// has no effect on a byte pipe.
#include "mock/vela_mc/serial_links.h"
#include "vela_mc/uart_adapter.h"

bool UARTAdapter::start_uart(unsigned /*baud*/) {
  vela::mock::started_uart_link = this;
  return vela::mock::start_uart(*this);
}

void UARTAdapter::stop_uart() { vela::mock::stop_uart(); }

void UARTAdapter::send_impl(const std::byte* data, std::size_t size) {
  vela::mock::uart_send(data, size);
}
