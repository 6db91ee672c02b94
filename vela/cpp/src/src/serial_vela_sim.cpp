// The simulated serial connection over a simulated board's byte access.
#include "vela/serial_vela_sim.h"

#include <serial.h>

#include "app_utils/enumatic.h"
#include "mock/vela/comm_sim_controller.h"
#include "vela/mock_port_registry.h"

namespace vela {

namespace {

std::string restart_reason(std::string_view link) {
  return "the device is restarting (its " + std::string(link) + " link is down during its restart)";
}

}  // namespace

// The base exception's text starts with the port, while reason_text keeps the same reason without
// it.
DeviceRestartingException::DeviceRestartingException(const std::string& port, std::string_view link)
    : serial::PortNotOpenedException((port + " " + restart_reason(link)).c_str()), reason_text(restart_reason(link)) {}

SerialVelaSim::SerialVelaSim(ConnectionType_wrapper_t::EnumType type, const std::shared_ptr<CommSimController>& board)
    : connection_type(type), board(board) {}

// The board is held weakly, so the returned pointer keeps it alive for the caller's whole
// operation. The open check comes first: a closed connection whose board is gone reports "not
// open". open() passes false because its flag is not yet set.
std::shared_ptr<CommSimController> SerialVelaSim::getConnectionOrThrow(bool must_be_open) const {
  if (must_be_open && !open_flag) {
    throw serial::PortNotOpenedException((port + " serial conn not open").c_str());
  }
  std::shared_ptr<CommSimController> held = board.lock();
  if (!held) {
    throw serial::PortNotOpenedException((port + " serial conn not responding").c_str());
  }
  return held;
}

void SerialVelaSim::throwIOException() const {
  throw serial::IOException(__FILE__, __LINE__, (port + " is not responding").c_str());
}

void SerialVelaSim::open() {
  const std::shared_ptr<CommSimController> held = getConnectionOrThrow(false);
  // Read before the link: a restart that began before this check shows in the flag, one that
  // begins during it moves the count.
  const std::size_t resets = held->num_reboots();
  const bool restarting = held->is_restarting();
  // Reads the count anew at each call, so it must run after the firmware was asked: with resets at
  // 3, a count of 4 by then means a restart came in between.
  const auto restarted_meanwhile = [&] { return restarting || held->num_reboots() != resets; };
  const bool plugged = held->is_plugged(connection_type);
  bool served = false;
  try {
    // An unplugged link is not asked at all.
    served = plugged && held->has_serial(connection_type);
  } catch (const std::exception&) {
    // The question to the firmware was lost to a reset only when one came meanwhile.
    if (held->num_reboots() == resets) throw;
  }
  if (served) {
    // Set before the throw below, so the connection stays open for a caller that catches
    // NewTimeSourceException.
    open_flag = true;
    if (held->is_tracking_real_time()) return;
    throw NewTimeSourceException(held);
  }
  const std::string type_name(Enumatic<ConnectionType_wrapper_t::EnumType>::to_string(connection_type));
  // An unplugged link is reported as not plugged-in even during a restart.
  if (plugged && restarted_meanwhile()) throw DeviceRestartingException(port, type_name);
  throw serial::PortNotOpenedException(
      (port + " " + type_name + (plugged ? " unresponsive" : " not plugged-in")).c_str());
}

// Works without a board too: the false result of clearing the notifier is ignored.
void SerialVelaSim::close() {
  open_flag = false;
  set_input_notifier({});
}

// Needs no open connection, only a living board; without one the notifier is dropped and false
// returned.
bool SerialVelaSim::set_input_notifier(std::function<void()> notify) {
  const std::shared_ptr<CommSimController> held = board.lock();
  if (!held) return false;
  held->set_output_listener(connection_type, std::move(notify));
  return true;
}

std::size_t SerialVelaSim::write(std::span<const std::byte> data) {
  const std::shared_ptr<CommSimController> held = getConnectionOrThrow(true);
  if (!held->receive_bytes(connection_type, data)) throwIOException();
  return data.size();
}

// Success reports the full buffer size, never a smaller count.
std::size_t SerialVelaSim::read(std::span<std::byte> buffer) {
  const std::shared_ptr<CommSimController> held = getConnectionOrThrow(true);
  if (!held->pop_bytes(connection_type, buffer)) throwIOException();
  return buffer.size();
}

// Zero waiting bytes is a normal result; a refusal by the board throws instead.
std::size_t SerialVelaSim::available() {
  const std::shared_ptr<CommSimController> held = getConnectionOrThrow(true);
  std::size_t count = 0;
  if (!held->available_bytes(connection_type, count)) throwIOException();
  return count;
}

}  // namespace vela
