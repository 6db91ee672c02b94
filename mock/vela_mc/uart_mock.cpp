// The UART of the simulated board: per-byte receive interrupts from the plugged UART pipe, and
// sending into the pipe's handler.
#include "app_utils/exception.h"
#include "mock/ChibiOS/ch.h"
#include "mock/thread_sim.h"
#include "mock/vela/mock_connection.h"
#include "mock/vela_mc/device_links.h"
#include "mock/vela_mc/serial_links.h"
#include "pipe_output.h"

namespace vela::mock {

constinit thread_local std::atomic<const UARTAdapter*> started_uart_link{nullptr};

namespace {

struct uart_receiver_t {
  void* link = nullptr;
  uart_put_byte_fn put_byte = nullptr;
};

// The link given to the last start_uart.
constinit thread_local uart_receiver_t current_uart_adapter;
// Raised by stop_uart, tested by the receive task without consuming it. Only the fibers of
// this thread raise and test it, so a flag does what an event would.
constinit thread_local bool uart_stop_request = false;
// Between start_uart and stop_uart: the firmware listens on its UART.
constinit thread_local bool uart_started = false;
// Receive tasks registered and not yet ended, so that a plug starts one only where none runs.
constinit thread_local int uart_receive_tasks = 0;

// One per start. A task still waiting for data when the UART is stopped and started again
// keeps running beside the new one; both hand the bytes, one at a time and in order, to the
// current link.
void uart_receive_task() {
  uart_stop_request = false;  // a stop raised before this start does not end this task
  struct count_end_t {
    ~count_end_t() { --uart_receive_tasks; }
  } const count_end;
  while (MockConnection* pipe = uart_connection) {
    if (pipe->is_all_data_processed()) {
      pipe->wait_data_thread_local();
    } else {
      const std::byte received = pipe->pop_data();
      const ::mock::InterruptContextSwitch interrupt;
      current_uart_adapter.put_byte(current_uart_adapter.link, received);
    }
    if (uart_stop_request) return;
  }
}

void register_receive_task() {
  ::mock::threads::ThreadSimulationContext::registerInterruptTask(uart_receive_task);
  ++uart_receive_tasks;
}

}  // namespace

bool start_uart(void* link, uart_put_byte_fn put_byte) {
  if (link == nullptr || put_byte == nullptr) {
    THROW_APP_EXCEPTION("the UART needs a link to receive into");
  }
  register_receive_task();
  current_uart_adapter = {link, put_byte};
  uart_started = true;
  return true;
}

void stop_uart() {
  uart_stop_request = true;
  uart_started = false;
}

void on_uart_plugged() {
  if (uart_started && uart_receive_tasks == 0 && uart_connection != nullptr) register_receive_task();
}

void uart_send(const std::byte* data, std::size_t count) {
  send_to_pipe(uart_connection, data, count);
}

}  // namespace vela::mock
