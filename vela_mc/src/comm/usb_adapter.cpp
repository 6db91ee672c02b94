// The USB packet link: its ring, its read and process threads, start and stop.
#include "vela_mc/usb_adapter.h"

#include "link_threads.h"
#include "vela_mc/registered_handlers.h"
#include "vela_mc/usb_serial.h"

namespace comm::usb {

void packet_process_thread_t::run_inside_loop() { adapter->process_received(); }

void read_thread_t::run_inside_loop() {
  if (!adapter->blocking_read()) return;
  detail::wake(packet_process_thread());
  // While USB is plugged this thread reads without waiting: a zero-time yield lets
  // "usb::process" drain the ring between bytes.
  chThdSleepMicroseconds(0);
}

packet_process_thread_t& packet_process_thread() {
  static thread_local packet_process_thread_t thread;
  return thread;
}

read_thread_t& read_thread() {
  static thread_local read_thread_t thread;
  return thread;
}

}  // namespace comm::usb

USBAdapter::~USBAdapter() {
  USBAdapter* registered = this;
  comm::registered_handlers.usb.compare_exchange_strong(registered, nullptr);
}

void USBAdapter::init() {
  comm::registered_handlers.usb = this;
  send_mutex.init();
  comm::usb::read_thread_t& reader = comm::usb::read_thread();
  if (!reader.running) {
    reader.adapter = this;
    comm::detail::keep_running(reader);
  }
  comm::usb::serial::init(&reader);
  comm::usb::packet_process_thread_t& process = comm::usb::packet_process_thread();
  if (!process.running) {
    process.adapter = this;
    comm::detail::keep_running(process);
  }
  // Bytes the reader stored after the last stop are decoded at once, not with the next byte.
  if (!process_done()) comm::detail::wake(process);
  active = true;
}

void USBAdapter::stop() {
  active = false;
  comm::usb::read_thread().stop(false);
  comm::detail::stop_link_thread(comm::usb::packet_process_thread());
  comm::usb::serial::stop();
}

bool USBAdapter::blocking_read() {
  // A full ring leaves the next byte in the driver, as USB holds the host off, until
  // "usb::process" has consumed one.
  if (!has_room() && !wait_for_room()) return false;
  const int received = comm::usb::serial::stream_get_blocking();
  if (received < 0) return false;
  store_byte(static_cast<std::byte>(received));
  return true;
}

void USBAdapter::send_impl(const std::byte* data, std::size_t size) {
  comm::usb::serial::send_buffer(data, size);
}

void USBAdapter::print_status_impl(printer_t printer) const {
  printer("# usb write timeouts : %d\n", comm::usb::serial::get_write_timeout_count());
}
