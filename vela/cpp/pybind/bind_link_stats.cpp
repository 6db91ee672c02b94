// rx_tx_stats_t: a Python copy of a packet link's counters; assigning changes the copy only.
#include "bind_value_classes.h"
#include "vela_comm/packet_handler.h"

namespace vela::pybind {

void bind_link_stats(pybind11::module_& module) {
  using stats = PacketHandler::rx_tx_stats_t;
  pybind11::class_<stats>(module, "rx_tx_stats_t")
      .def_readwrite("rx_max_write_pos", &stats::rx_max_write_pos)
      // The published name ends in a colon; scripts reach it with getattr and setattr.
      .def_readwrite("num_resets_on_timeout:", &stats::num_resets_on_timeout)
      .def_readwrite("num_out_of_space", &stats::num_out_of_space)
      .def_readwrite("num_tx_packets", &stats::num_tx_packets)
      .def_readwrite("num_rx_packets", &stats::num_rx_packets)
      .def_readwrite("invalid_count", &stats::invalid_count);
}

}  // namespace vela::pybind
