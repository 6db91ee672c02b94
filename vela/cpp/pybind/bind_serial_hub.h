// The serial hub from Python: the class of the nodes a bus scan finds, and VelaSerialHub.
#pragma once

#include <pybind11/pybind11.h>

namespace vela::pybind {

// bus_node_info_t: one scanned node (id, name and version, read and written in place).
void bind_bus_node_info(pybind11::module_& module);

// VelaSerialHub. After TimeSource, PortInfo, version_info_t, rx_tx_stats_t, bus_node_info_t,
// VelaPacketID and BootKey, which its methods name.
void bind_serial_hub(pybind11::module_& module);

}  // namespace vela::pybind
