// The UART packet link: its ring, its process thread, start and stop.
#include "vela_mc/uart_adapter.h"

#include "link_threads.h"
#include "vela_mc/registered_handlers.h"

namespace comm::uart {

// Received bytes go from put_byte into the adapter's ring, and the process thread, once woken,
// works through them with process_received. init readies the ring, then starts that thread and the
// UART; stop ends both.
void packet_process_thread_t::run_inside_loop() { adapter->process_received(); }

packet_process_thread_t& packet_process_thread() {
  static thread_local packet_process_thread_t thread;
  return thread;
}

}  // namespace comm::uart

UARTAdapter::~UARTAdapter() {
  UARTAdapter* registered = this;
  // Clears the entry only while it still points to this object, so another link's registration
  // survives.
  comm::registered_handlers.uart.compare_exchange_strong(registered, nullptr);
}

void UARTAdapter::init(unsigned baud) {
  send_mutex.init();
  clear_rx_buffer();
  read_index = 0;
  write_index = 0;
  comm::uart::packet_process_thread_t& process = comm::uart::packet_process_thread();
  // A thread that is already running keeps the adapter it has.
  if (!process.running) {
    process.adapter = this;
    comm::detail::keep_running(process);
  }
  if (start_uart(baud)) comm::registered_handlers.uart = this;
  active = true;
}

void UARTAdapter::stop() {
  active = false;
  stop_uart();
  // Another device's link may have registered since; its entry stays.
  UARTAdapter* registered = this;
  comm::registered_handlers.uart.compare_exchange_strong(registered, nullptr);
  comm::detail::stop_link_thread(comm::uart::packet_process_thread());
}

void UARTAdapter::put_byte(std::byte received) {
  // Stored before the wake, so the woken thread finds the byte.
  store_byte(received);
  comm::detail::wake(comm::uart::packet_process_thread());
}
