// The firmware's USB packet link: the device's "usb::read" thread takes the received bytes
// from the USB serial driver into a 512-byte ring while it has room, its "usb::process" thread
// decodes them; sent packets are framed and handed to the driver.
#pragma once

#include <cstddef>

#include "vela_comm/packet_interfaces.h"
#include "vela_mc/byte_ring_link.h"
#include "vela_mc/thread_bases.h"

class USBAdapter;

namespace comm::usb {

// Decodes the bytes its adapter's ring holds each time "usb::read" signals it.
class packet_process_thread_t : public EventDrivenThread {
 public:
  packet_process_thread_t() : EventDrivenThread("usb::process") {}
  void run_inside_loop() override;

  USBAdapter* adapter = nullptr;  // set by USBAdapter::init
};

// Moves one received byte into its adapter's ring per pass and signals "usb::process". It has
// no period: the USB serial driver wakes it and makes it read continuously while USB is
// plugged.
class read_thread_t : public HybridThread {
 public:
  read_thread_t() : HybridThread("usb::read", TIME_INFINITE) {}
  void run_inside_loop() override;

  USBAdapter* adapter = nullptr;  // set by USBAdapter::init
};

// The calling device's threads (one of each per simulation thread).
packet_process_thread_t& packet_process_thread();
read_thread_t& read_thread();

}  // namespace comm::usb

class USBAdapter : public comm::ByteRingLink<512> {
 public:
  explicit USBAdapter(vela::PacketProcessor& processor) : ByteRingLink(processor) {}
  ~USBAdapter() override;

  // Enters the link in comm::registered_handlers, (re)starts "usb::read" on this link, hands
  // it to the USB serial driver and (re)starts "usb::process". Leaves the ring and the
  // decoder as they are; bytes already waiting in the ring are decoded at once.
  void init();
  // Stops "usb::read" without waiting, stops "usb::process" as UARTAdapter::stop does, then
  // the USB serial driver. The registration stays.
  void stop();
  // Takes one byte from the USB serial driver, blocking until one arrives, into the ring;
  // false, storing nothing, when no USB connection exists. On a full ring it first blocks the
  // calling thread ("usb::read") until "usb::process" consumes a byte, leaving the driver's
  // bytes where they are; false, storing nothing, when something else woke it first (a stop).
  bool blocking_read();

  // Hands the bytes to the USB serial driver.
  void send_impl(const std::byte* data, std::size_t size) override;

 protected:
  // "# usb write timeouts : %d\n" with the driver's count.
  void print_status_impl(printer_t printer) const override;
};
