// The mock serial ports from Python: registering simulated devices under port names, looking
// them up and removing them (the exit hook removes every one). Registry calls run without the
// interpreter lock: registering starts simulations and removing stops them, and the serial
// connection takes the registry lock on transport threads that may call into Python.
#include "bind_mock_devices.h"

#include <pybind11/stl.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "gil_free_holder.h"
#include "interpreter_gate.h"
#include "mock/vela_mc/mc_simulation.h"
#include "simulation_object.h"
#include "vela/gateway_simulation_factory.h"
#include "vela/mc_simulation_factory.h"
#include "vela/mock_port_registry.h"

namespace vela::pybind {
namespace {

namespace py = pybind11;
using handle_ptr = std::shared_ptr<MockDeviceHandle>;

// A snapshot of an entry: it shares the simulation, and dropping the last share of the
// simulation stops it, which happens without the interpreter lock.
handle_ptr copy_of(const MockDeviceHandle& entry) {
  auto copy = std::shared_ptr<MockDeviceHandle>(
      new MockDeviceHandle(entry.port_name, entry.sim_instance, entry.connection_type), delete_without_gil{});
  copy->in_use = entry.in_use;
  return copy;
}

handle_ptr registered_copy(const std::string& port) {
  const GilRelease unlocked_lookup;
  const auto lock = make_mock_registry_lock();
  const auto& registry = get_mock_device_registry();
  const auto found = registry.find(port);
  if (found == registry.end()) {
    // The text of the map look-up that fails, as scripts see it (IndexError).
    throw std::out_of_range("_Map_base::at");
  }
  return copy_of(found->second);
}

handle_ptr register_device(const std::string& port_spec, bool track_real_time, ConnectionType_wrapper_t::EnumType type) {
  const GilRelease unlocked_register;
  MockDeviceHandle& entry = register_mock_device(port_spec, track_real_time, type);
  // The entry may go as soon as the lock is released; copy it under the lock.
  const auto lock = make_mock_registry_lock();
  const auto found = get_mock_device_registry().find(entry.port_name);
  if (found == get_mock_device_registry().end() || &found->second != &entry) {
    throw std::runtime_error("the mock device was unregistered while it was being registered");
  }
  return copy_of(entry);
}

std::vector<std::pair<std::string, handle_ptr>> registry_copy() {
  const GilRelease unlocked_copy;
  const auto lock = make_mock_registry_lock();
  std::vector<std::pair<std::string, handle_ptr>> copies;
  for (const auto& [port, entry] : get_mock_device_registry()) {
    copies.emplace_back(port, copy_of(entry));
  }
  return copies;
}

py::dict registry_dict() {
  py::dict ports;
  for (auto& [port, entry] : registry_copy()) {
    ports[py::str(port)] = py::cast(std::move(entry));
  }
  return ports;
}

// Null (None) for a gateway.
std::shared_ptr<MCSimulation> mock_actuator(const std::string& port) {
  const handle_ptr entry = registered_copy(port);
  return shared_without_gil(std::dynamic_pointer_cast<MCSimulation>(entry->sim_instance));
}

}  // namespace

void install_mock_device_factories() {
  install_mc_simulation_factory();
  install_gateway_simulation_factory();
}

void bind_mock_device_functions(py::module_& module) {
  module.def("register_mock_device", &register_device, py::arg("port_spec"), py::arg("track_real_time") = true,
             py::arg("connection_type") = ConnectionType_wrapper_t::USB, "creates a mock vela instance");
  module.attr("mock_group_syntax") = std::string(mock_group_syntax);
  module.attr("mock_group_example") = std::string(mock_group_example);
  module.def("unregister_mock_device", &unregister_mock_device, unlocked);
  module.def("is_mock_port", &is_mock_port, unlocked);
  module.def("clear_mock_devices", &clear_mock_devices, "unregister all mock devices", unlocked);
  module.def("mock_device_state", &mock_device_state, "mock device state description", unlocked);
  module.def("list_mock_ports", &list_mock_ports, "a list of active mock port names", unlocked);
}

void bind_mock_device_handle(py::module_& module) {
  py::class_<MockDeviceHandle, handle_ptr>(module, "MockDeviceHandle")
      .def_property_readonly("port_name", [](const MockDeviceHandle& entry) { return entry.port_name; })
      .def_property_readonly("sim_instance",
                             [](const MockDeviceHandle& entry) { return simulation_object(entry.sim_instance); })
      .def_property_readonly("connection_type", [](const MockDeviceHandle& entry) { return entry.connection_type; })
      .def_property_readonly("in_use", [](const MockDeviceHandle& entry) { return entry.in_use; });
  module.def("mock_device_registry", &registry_dict);
  module.def("get_mock_device", &registered_copy);
  module.def("get_mock_actuator", &mock_actuator);
}

}  // namespace vela::pybind
