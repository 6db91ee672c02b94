// The serial links of the simulated board. The UART: a receive task that hands each byte of
// the plugged UART pipe to the firmware's UART link as one receive interrupt, and sending into
// the pipe's handler. USB (vela_mc/usb_serial.h): the reader thread recorded here. Everything
// acts on the calling simulation thread's links.
//
// The firmware's UART link forwards its hardware operations here: start_uart(baud) to
// start_uart(*this), stop_uart() to stop_uart(), send_impl(data, n) to uart_send(data, n).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

class HybridThread;
class UARTAdapter;

namespace vela::mock {

// The USB reader thread given to comm::usb::serial::init, null after stop. The board reads it
// from other threads when it plugs the USB link.
extern constinit thread_local std::atomic<HybridThread*> usb_reader;

// The firmware's UART link of the last start_uart on this thread, null until then; the board
// reads its dropped-byte count from other threads.
extern constinit thread_local std::atomic<const UARTAdapter*> started_uart_link;

// The receive interrupt's target: put_byte(link, byte) stores one received byte in the link.
using uart_put_byte_fn = void (*)(void* link, std::byte received);

// Makes link the receiver of the UART and starts a receive task on the calling thread's
// scheduler; true. The task ends at once when no UART pipe is plugged (on_uart_plugged starts
// another). Throws app_utils::Exception on a thread without a simulation scheduler.
bool start_uart(void* link, uart_put_byte_fn put_byte);
template <typename Link>
bool start_uart(Link& link) {
  return start_uart(&link, [](void* target, std::byte received) {
    static_cast<Link*>(target)->put_byte(received);
  });
}
// The board plugged the UART pipe (called on the simulation thread): a started UART whose
// receive task ended for want of a pipe (it was started unplugged, as at a start-up before the
// host connects) gets a new one; otherwise nothing, so every byte is delivered once.
void on_uart_plugged();
// Asks the receive task to end; it ends at its next pass (after its next byte or wake-up).
// Does not wait.
void stop_uart();
// Hands each byte in order to the plugged UART pipe's handler; drops them without a pipe.
void uart_send(const std::byte* data, std::size_t count);

}  // namespace vela::mock
