// The process-wide registry of mock serial ports: names under which simulated devices are
// reached as if they were serial ports. The serial connection opens a simulated connection
// for a registered name, and the port listing offers every registered name after the real
// ports.
//
// One lock guards the registry. Every function below holds it for its whole duration, except
// register_mock_device, which parses and builds without it. Removing an entry stops a
// simulation that only the registry holds while the lock is held, so a simulation thread never
// takes it.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app_utils/link_enums.h"
#include "vela/port_info.h"
#include "vela_comm/time_source_interface.h"

namespace vela {

class CommSimController;

inline constexpr std::string_view mock_group_syntax = "port_name[=[model[:name]][+[model[:name]]]*]";
inline constexpr std::string_view mock_group_example =
    "COM_MOCK=VELA_GW:gateway_1+VELA_K_330:actuator_1+VELA_T_220:actuator_2";

// One registry entry. Destroying or replacing it stops the simulation first when the entry
// held the last reference to it; a simulation held elsewhere (by Python, or by a connection in
// the middle of a call) keeps running.
struct MockDeviceHandle {
  MockDeviceHandle(std::string port_name, std::shared_ptr<CommSimController> sim_instance,
                   ConnectionType_wrapper_t::EnumType connection_type);
  ~MockDeviceHandle();
  MockDeviceHandle(MockDeviceHandle&& other) noexcept = default;
  MockDeviceHandle& operator=(MockDeviceHandle&& other) noexcept;
  MockDeviceHandle(const MockDeviceHandle&) = delete;
  MockDeviceHandle& operator=(const MockDeviceHandle&) = delete;

  std::string port_name;
  // Never null while registered.
  std::shared_ptr<CommSimController> sim_instance;
  ConnectionType_wrapper_t::EnumType connection_type = ConnectionType_wrapper_t::USB;
  // Set while a serial connection holds the port open: a second open is refused.
  bool in_use = false;

 private:
  void release() noexcept;
};

// Holds the registry's lock; every use of get_mock_device_registry happens under it.
std::unique_lock<std::mutex> make_mock_registry_lock();

// Mock port name to entry; exact, case-sensitive names.
std::unordered_map<std::string, MockDeviceHandle>& get_mock_device_registry();

// Parses spec (mock_group_syntax; empty means mock_group_example), builds the simulations with
// the installed factories (mock_device_factories.h), starts them (a gateway plugged into CAN,
// its motor controllers attached) and registers the one simulation under the port name. A
// malformed spec raises app_utils::Exception naming the text, and a kind of device with no
// factory installed raises one naming it, before anything is built, as does a gateway group
// asked for over CAN (the gateway's CAN link is its group's bus); any failure registers
// nothing and releases what was built. A port name with a NUL byte, which no device's path can
// have, raises app_utils::InvalidPathError before anything is built.
MockDeviceHandle& register_mock_device(std::string_view spec, bool track_real_time,
                                       ConnectionType_wrapper_t::EnumType connection_type);
// Registers a simulation built by the caller, replacing an entry of that name (its in-use mark
// goes with it). The reference stays valid until the entry is removed or replaced. A port name
// with a NUL byte raises app_utils::InvalidPathError.
MockDeviceHandle& register_mock_instance(std::string_view port_name, std::shared_ptr<CommSimController> sim,
                                         ConnectionType_wrapper_t::EnumType connection_type);
// Removes the entry of the port name before any "=", so a whole spec may be given; an unknown
// name raises app_utils::Exception "<name> not registered" and changes nothing.
void unregister_mock_device(const std::string& name);
void clear_mock_devices();
// Exactly this name: no splitting, no stripping.
bool is_mock_port(const std::string& name);
std::vector<std::string> list_mock_ports();
// Appends one PortInfo per entry in the registry's order: the port name, the simulation's
// description and its USB hardware id.
void inject_mock_ports(std::vector<PortInfo>& ports);
// "<port> = <description>\n" per entry; empty for an empty registry.
std::string mock_device_state();

// Raised by the open of a simulated connection whose simulation keeps its own time: the
// connection is open, and the transport is to wait on the board's simulated clock from now on.
class NewTimeSourceException : public std::exception {
 public:
  explicit NewTimeSourceException(std::shared_ptr<CommSimController> board) : board(std::move(board)) {}

  // The board as a clock.
  std::shared_ptr<const TimeSourceInterface> get_time_source() const noexcept;

  std::shared_ptr<CommSimController> board;
};

}  // namespace vela
