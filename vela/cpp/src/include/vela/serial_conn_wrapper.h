// The serial connection of the transport: a serial port of the machine (115200 baud, 8 data
// bits, no parity, one stop bit, no flow control) or, for a name registered as a mock port,
// a simulated connection onto the registered device.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "vela/serial_conn_interface.h"

namespace serial {
class Serial;
}

namespace vela {

// The port name is used exactly as given: it is looked up in the mock-port registry and
// otherwise opened as a device path; it is never expanded, searched for or run. Errors of the
// serial library and of simulated connections pass through unchanged.
class SerialConnWrapper : public SerialConnInterface {
 public:
  SerialConnWrapper();
  // Clears the registry's in-use mark of a mock port still held open, so that the port stays
  // usable for others; a real port still open is closed.
  ~SerialConnWrapper() override;

  bool isOpen() const override;
  // Opens a registered mock port through a fresh simulated connection (serial::IOException
  // "<port> port in use with <simulation>" while another connection holds it), or else the
  // real port. Holds the registry lock throughout. A NewTimeSourceException of the simulated
  // open passes to the caller with the connection open. A real path that opens but is no
  // terminal raises serial::IOException with ENOTTY and leaves no descriptor open.
  void open() override;
  // Back to idle from every state; releases the simulated connection and its in-use mark.
  void close() override;
  std::size_t write(std::span<const std::byte> data) override;
  std::size_t read(std::span<std::byte> buffer) override;
  // On the real port: no inter-byte time-out, constant read and write time-outs, no
  // multipliers. Ignored while a simulated connection is held.
  void setTimeout(unsigned read_ms, unsigned write_ms) override;
  std::size_t available() override;
  // The real port's own descriptor for polling (opened read-only beside the library's, which
  // it does not show), or the simulated connection's answer.
  int input_descriptor() const override;
  // Passed to the simulated connection; false for a real port.
  bool set_input_notifier(std::function<void()> notify) override;
  // Refused with "connection already open" while open, and for a name holding a NUL character
  // (the system would open only the text before it).
  void setPort(const std::string& port) override;

 private:
  // Clears the in-use mark this wrapper set, if any.
  void release_registry_mark();
  void close_poll_descriptor();

  std::string port;
  std::unique_ptr<serial::Serial> serial;
  // A second descriptor of the open real port, only polled; -1 when none could be opened.
  int poll_descriptor = -1;
  // The simulated connection of a mock port, from its open until close.
  std::unique_ptr<SerialConnInterface> sim;
  // The mock port whose in-use mark this wrapper set; only the holder clears a mark.
  std::optional<std::string> marked_port;
};

}  // namespace vela
