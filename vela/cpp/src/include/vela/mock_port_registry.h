// The process-wide registry of mock serial ports: names under which simulated devices are
// reached as if they were serial ports. The serial connection opens a simulated connection
// for a registered name, and the port listing offers every registered name after the real
// ports. The device and link simulations register their devices here.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "app_utils/exception.h"
#include "app_utils/link_enums.h"
#include "vela/port_info.h"
#include "vela/serial_conn_interface.h"
#include "vela_comm/time_source_interface.h"

namespace vela {

// What the serial connection and the port listing need of a device simulation registered
// under a mock port name; the device simulations implement it.
class MockPortDevice {
 public:
  virtual ~MockPortDevice() = default;
  // The name the simulation was built with; it names the device in messages.
  virtual std::string get_name() const = 0;
  // The description the port listing offers for the port.
  virtual std::string get_description() const = 0;
  // The device's USB hardware-id text in the form of make_serial_id.
  virtual std::string get_hardware_id() const = 0;
  // A new, closed connection onto the device through the given connection type. Its open
  // raises NewTimeSourceException, after marking itself open, when the simulation does not
  // track real time.
  virtual std::unique_ptr<SerialConnInterface> make_connection(ConnectionType_wrapper_t::EnumType type) = 0;
};

// One registry entry. `simulation` is never null.
struct MockDeviceHandle {
  std::shared_ptr<MockPortDevice> simulation;
  ConnectionType_wrapper_t::EnumType connection_type = ConnectionType_wrapper_t::USB;
  // Set while a serial connection holds the port open: a second open is refused.
  bool in_use = false;
};

// Holds the registry's lock; every use of get_mock_device_registry happens under it.
std::unique_lock<std::mutex> make_mock_registry_lock();

// Mock port name to entry. Empty until a simulation registers a device.
std::unordered_map<std::string, MockDeviceHandle>& get_mock_device_registry();

// Appends one PortInfo per registered mock port, in the registry's order: the port name, the
// simulation's description and hardware id. Takes the registry's lock.
void inject_mock_ports(std::vector<PortInfo>& ports);

// Raised by the open of a simulated connection whose simulation keeps its own time: the
// connection is open, and the transport is to wait on the simulation's clock from now on.
class NewTimeSourceException : public app_utils::Exception {
 public:
  // Thrown as NewTimeSourceException(APP_UTILS_STACK_INFO(), clock).
  NewTimeSourceException(std::string location, std::shared_ptr<const TimeSourceInterface> clock)
      : app_utils::Exception(std::move(location), "the simulated device runs on the clock of its simulation"),
        time_source(std::move(clock)) {}

  const std::shared_ptr<const TimeSourceInterface>& get_time_source() const noexcept { return time_source; }

 private:
  std::shared_ptr<const TimeSourceInterface> time_source;
};

}  // namespace vela
