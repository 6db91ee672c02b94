// The byte-stream connection onto one link (USB or UART) of a simulated board, used by the
// serial connection in place of a serial port when the port name is a registered mock port.
// It never blocks: reads return what the firmware has sent so far, possibly nothing.
#pragma once

#include <serial.h>

#include <memory>
#include <string>
#include <string_view>

#include "app_utils/link_enums.h"
#include "vela/serial_conn_interface.h"

namespace vela {

class CommSimController;

// The board's link is down because its device restarts (CommSimController::is_restarting): it
// opens again once the restarted firmware has finished its start-up. A PortNotOpenedException,
// so a caller that takes any port that did not open takes this one too.
class DeviceRestartingException : public serial::PortNotOpenedException {
 public:
  DeviceRestartingException(const std::string& port, std::string_view link);
  // "the device is restarting (its <link> link is down during its restart)"
  const std::string& reason() const { return reason_text; }

 private:
  std::string reason_text;
};

// Refers to its board without owning it: once the board's last owner lets it go, every use of
// the board raises serial::PortNotOpenedException "<port> serial conn not responding". Each
// operation holds the board for its own duration only.
class SerialVelaSim : public SerialConnInterface {
 public:
  SerialVelaSim(ConnectionType_wrapper_t::EnumType type, const std::shared_ptr<CommSimController>& board);

  // The open flag alone; the board is not consulted.
  bool isOpen() const override { return open_flag; }
  // Opens when the board's link is plugged and served, else raises DeviceRestartingException
  // when a restart of the device is why it is not served (also one met during this check), else
  // serial::PortNotOpenedException "<port> <type> not plugged-in" / "<port> <type> unresponsive".
  // On a simulation that does not track real time it then raises NewTimeSourceException with
  // the connection open, telling the transport to wait on the simulation's clock.
  void open() override;
  // Closes and drops the notifier; the board and its links are not touched.
  void close() override;
  // The bytes go into the link's input pipe; all of them are taken.
  std::size_t write(std::span<const std::byte> data) override;
  // What the firmware has sent, up to the buffer's size; 0 at once when nothing waits.
  std::size_t read(std::span<std::byte> buffer) override;
  std::size_t available() override;
  void setPort(const std::string& name) override { port = name; }
  // Hands `notify` to the board's link output while the board lives (true), so the transport's
  // reader blocks until the firmware sends, the link is unplugged or the board goes; false
  // when the board is gone already.
  bool set_input_notifier(std::function<void()> notify) override;

  // The board, after checking the open flag when asked: serial::PortNotOpenedException
  // "<port> serial conn not open" or "<port> serial conn not responding".
  std::shared_ptr<CommSimController> getConnectionOrThrow(bool must_be_open) const;
  // serial::IOException "<port> is not responding": the board's link is unplugged.
  [[noreturn]] void throwIOException() const;

 private:
  ConnectionType_wrapper_t::EnumType connection_type;
  std::weak_ptr<CommSimController> board;
  bool open_flag = false;
  std::string port;
};

}  // namespace vela
