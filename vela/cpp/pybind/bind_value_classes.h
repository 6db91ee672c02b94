// The small classes that carry values out of the system: listed ports, link counters, the
// sample ring, boot modes and the wall clock. PortInfo, rx_tx_stats_t and TimeSource have no
// constructor from Python.
#pragma once

#include <pybind11/pybind11.h>

namespace vela::pybind {

// PortInfo: one listed serial port (read-only texts).
void bind_port_info(pybind11::module_& module);

// circular_vector_t<vela::mc_sample_t>: the ring of collected samples. mc_sample_t must be
// registered first.
void bind_sample_ring(pybind11::module_& module);

// rx_tx_stats_t: a copy of a link's counters.
void bind_link_stats(pybind11::module_& module);

// BootKey: the boot modes system_bootloader and update_app, one byte each.
void bind_boot_key(pybind11::module_& module);

// TimeSource: the wall clock of a transport, with sleep_for(seconds).
void bind_time_source(pybind11::module_& module);

}  // namespace vela::pybind
