// VelaSerialHub from Python: every method converts, calls one operation of the hub or of its
// transport, and converts back. Every call that reaches the hub runs without the interpreter
// lock: the hub's threads call back into Python (a client's fault callback), and a Python
// thread that held the lock while it waited for them, or for one of their locks, would never
// see them finish.
#include "bind_serial_hub.h"

#include <pybind11/stl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>

#include "app_utils/pybind_instances.h"
#include "console_timeout.h"
#include "duration_caster.h"
#include "exit_hook.h"
#include "file_name_caster.h"
#include "gil_free_holder.h"
#include "interpreter_gate.h"
#include "owned_arguments.h"
#include "vela/vela_serial_hub.h"

namespace vela::pybind {
namespace {

namespace py = pybind11;
using milliseconds = AsyncPacketHandler::milliseconds;

// The time source as the Python object of its most derived registered class (the wall clock's
// TimeSource, a simulation's own class), the same object while one is alive. pybind11 copies
// the holder it is handed as that class's holder, a shared pointer of the most derived type,
// so the holder handed over points at the most derived object, not at the interface, which a
// simulation may hold at an offset.
py::object time_source_object(const std::shared_ptr<const TimeSourceInterface>& clock) {
  const TimeSourceInterface& source = *clock;
  const py::detail::type_info* registered = py::detail::get_type_info(typeid(source));
  if (registered == nullptr) {
    throw py::type_error(std::string("the time source has no Python class: ") + typeid(source).name());
  }
  const void* most_derived = dynamic_cast<const void*>(&source);
  const std::shared_ptr<void> holder(std::const_pointer_cast<TimeSourceInterface>(clock), const_cast<void*>(most_derived));
  return py::reinterpret_steal<py::object>(py::detail::type_caster_generic::cast(
      most_derived, py::return_value_policy::take_ownership, py::handle(), registered, nullptr, nullptr, &holder));
}

// A hub made from Python, whose threads the exit hook stops.
std::shared_ptr<VelaSerialHub> made_hub(const std::string& port_name) {
  auto hub = make_shared_without_gil<VelaSerialHub>(port_name);
  stop_at_exit(hub);
  return hub;
}

}  // namespace

void bind_bus_node_info(py::module_& module) {
  using node = VelaSerialHub::bus_node_info_t;
  // The raw version text and the CAN baud rate stay native.
  py::class_<node>(module, "bus_node_info_t")
      .def_readwrite("id", &node::id)
      .def_readwrite("name", &node::name)
      .def_readwrite("version", &node::version);
}

void bind_serial_hub(py::module_& module) {
  py::class_<VelaSerialHub, std::shared_ptr<VelaSerialHub>> cls(module, "VelaSerialHub");
  cls.def(py::init([] { return made_hub(std::string()); }))
      .def(py::init([](const std::string& port_name) { return made_hub(port_name); }))
      .def_static("list_vela_ports", &VelaSerialHub::list_vela_ports, unlocked)
      .def(
          "connect",
          [](VelaSerialHub& hub, const std::string& port_name) {
            // Empty: the name the hub holds, or the first listed port that passes.
            return port_name.empty() ? hub.AsyncPacketHandler::connect() : hub.connect(std::string_view(port_name));
          },
          py::arg("port_name") = "", "", unlocked)
      .def("get_time_source", [](const VelaSerialHub& hub) { return time_source_object(hub.get_time_source()); })
      .def("disconnect", &VelaSerialHub::disconnect, unlocked)
      .def("is_connected", &VelaSerialHub::is_connected, unlocked)
      .def("get_connected_version", &VelaSerialHub::get_connected_version, unlocked)
      .def(
          "set_auto_connect", [](VelaSerialHub& hub, bool on, milliseconds period) { hub.set_auto_connect(on, period); },
          unlocked)
      .def("reassign_client_id", &VelaSerialHub::reassign_client_id, unlocked)
      .def("scan_vela_can", &VelaSerialHub::scan_vela_can, py::arg("with_name") = false,
           py::arg("with_version") = false, "", unlocked)
      .def("get_scanned_vela_nodes", &VelaSerialHub::get_scanned_vela_nodes, unlocked)
      .def("set_id_auto_mapping", &VelaSerialHub::set_id_auto_mapping, unlocked)
      .def("get_id_auto_mapping", &VelaSerialHub::get_id_auto_mapping, unlocked)
      .def("get_node_id", &VelaSerialHub::get_node_id, unlocked)
      .def("pull_can_id", &VelaSerialHub::pull_can_id, unlocked)
      // The low 8 bits, without a range test.
      .def(
          "push_can_id", [](VelaSerialHub& hub, int id) { return hub.push_can_id(static_cast<std::uint8_t>(id)); },
          unlocked)
      // The time-out is always given, so the wait always ends.
      .def(
          "wait_until_connected",
          [](const VelaSerialHub& hub, milliseconds step, milliseconds timeout) {
            return hub.wait_until_connected(step, &timeout);
          },
          unlocked)
      .def("num_registered_clients", &VelaSerialHub::num_registered_clients, unlocked)
      .def("has_direct_vela_mc_connection", &VelaSerialHub::has_direct_vela_mc_connection, unlocked)
      .def("set_verbose", &VelaSerialHub::set_verbose, unlocked)
      .def("get_verbose", &VelaSerialHub::get_verbose, unlocked)
      .def("pull_name", &VelaSerialHub::pull_name, unlocked)
      .def("push_name", unlocked_method(&VelaSerialHub::push_name))
      .def("set_port_name", &VelaSerialHub::set_port_name, unlocked)
      .def("get_port_name", &VelaSerialHub::get_port_name, unlocked)
      .def("get_connected_app_info", &VelaSerialHub::get_connected_app_info, unlocked)
      .def("get_rx_tx_stats", &VelaSerialHub::get_rx_tx_stats, unlocked)
      .def("reset_rx_tx_stats", &VelaSerialHub::reset_rx_tx_stats, unlocked)
      .def("received_stats", &VelaSerialHub::received_stats, unlocked)
      .def(
          "reader_idle_until",
          [](const VelaSerialHub& hub) -> std::optional<std::chrono::microseconds> {
            const AsyncPacketHandler::time_point until = hub.reader_idle_until();
            if (until == AsyncPacketHandler::time_point::min()) {
              return std::nullopt;
            }
            return std::chrono::duration_cast<std::chrono::microseconds>(until.time_since_epoch());
          },
          "on a clock other than the wall clock (a simulated device's), the time on it at which the reader, idle "
          "since its last pass, reads the link again; None while it reads, and always on the wall clock",
          unlocked)
      .def("clear_received_stats", &VelaSerialHub::clear_received_stats, unlocked)
      .def("stale_stats", &VelaSerialHub::stale_stats,
           "packets per reply id dropped because they were still queued when a request of that id was sent "
           "(late replies of requests that timed out)",
           unlocked)
      .def(
          "received_queue_size",
          [](const VelaSerialHub& hub, VelaPacketID_wrapper_t::EnumType id) { return hub.received_queue_size(id); },
          unlocked)
      .def("clear_received_queue", &VelaSerialHub::clear_received_queue, unlocked)
      .def("received_queues_size", &VelaSerialHub::received_queues_size, unlocked)
      .def("clear_received_queues", &VelaSerialHub::clear_received_queues, unlocked)
      .def("has_state_polling", &VelaSerialHub::has_state_polling, unlocked)
      // The period is always given, so it always becomes the polling period.
      .def(
          "activate_state_polling",
          [](VelaSerialHub& hub, milliseconds period) {
            const units::time::millisecond_t in_units(static_cast<float>(period.count()));
            hub.activate_state_polling(&in_units);
          },
          "turns on automatic state refresh", unlocked)
      .def("deactivate_state_polling", &VelaSerialHub::deactivate_state_polling, "turns off automatic state refresh",
           unlocked)
      .def("set_auto_heartbeat", &VelaSerialHub::set_auto_heartbeat, unlocked)
      .def("send_one_heartbeat", &VelaSerialHub::send_one_heartbeat, unlocked)
      .def("start_heartbeat", &VelaSerialHub::start_heartbeat,
           "        Starts a regular stream of keep-alive messages\n"
           "        as a safety measure: the actuator stops unless it receives\n"
           "        those messages at regular intervals",
           unlocked)
      .def("stop_heartbeat", &VelaSerialHub::stop_heartbeat,
           "        stops stream of keep-alive messages.\n"
           "        This will cause the actuator to stop after a short while.",
           unlocked)
      .def("has_heartbeat", &VelaSerialHub::has_heartbeat, unlocked)
      .def("reboot", &VelaSerialHub::reboot, "reboots the gateway", unlocked)
      .def("jump_to_bootloader", &VelaSerialHub::jump_to_bootloader,
           "Make the gateway boot to bootloader in the selected mode", unlocked)
      // The package's path as Python's os functions take it.
      .def(
          "update_firmware",
          [](VelaSerialHub& hub, const FileName& path, bool install_app, bool with_bootloader, bool check_version) {
            return hub.update_firmware(path.bytes, install_app, with_bootloader, check_version);
          },
          unlocked)
      // Node -1: the device on the port itself, without a gateway wrap.
      .def(
          "send_ascii_command",
          [](VelaSerialHub& hub, const std::string& text, double timeout_sec) {
            return hub.send_ascii_command(text, console_timeout(timeout_sec), -1);
          },
          py::arg("text"), py::arg("timeout_sec") = -1, "", unlocked);
  app_utils::python::init_new_instances_only(cls);
}

}  // namespace vela::pybind
