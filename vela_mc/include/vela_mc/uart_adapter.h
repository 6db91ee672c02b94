// The firmware's UART packet link: received bytes arrive one per receive interrupt
// (put_byte), wait in a 1024-byte ring and are decoded by the device's "uart::process"
// thread; sent packets are framed and written byte by byte to the UART.
#pragma once

#include <cstddef>

#include "vela_comm/packet_interfaces.h"
#include "vela_mc/byte_ring_link.h"
#include "vela_mc/thread_bases.h"

class UARTAdapter;

namespace comm::uart {

// Decodes the bytes its adapter's ring holds each time put_byte signals it.
class packet_process_thread_t : public EventDrivenThread {
 public:
  packet_process_thread_t() : EventDrivenThread("uart::process") {}
  void run_inside_loop() override;

  UARTAdapter* adapter = nullptr;  // set by UARTAdapter::init
};

// The calling device's "uart::process" thread (one per simulation thread).
packet_process_thread_t& packet_process_thread();

}  // namespace comm::uart

class UARTAdapter : public comm::ByteRingLink<1024> {
 public:
  explicit UARTAdapter(vela::PacketProcessor& processor) : ByteRingLink(processor) {}
  ~UARTAdapter() override;

  // Empties the receive buffer and the ring, (re)starts "uart::process" on this link, starts
  // the UART and, when it started, enters the link in comm::registered_handlers. May follow
  // stop, also on the process thread itself (a baud-rate change requested over the UART).
  void init(unsigned baud);
  // Stops the UART, clears this link's registration and stops "uart::process": waits until it
  // has ended, unless called from that thread, which then ends after its current pass.
  void stop();
  // One received byte, from the UART's receive interrupt: stored in the ring, then
  // "uart::process" is signalled.
  void put_byte(std::byte received);

  // The hardware half (the simulated board's UART).
  bool start_uart(unsigned baud);
  void stop_uart();
  // Each byte in order to the UART.
  void send_impl(const std::byte* data, std::size_t size) override;
};
