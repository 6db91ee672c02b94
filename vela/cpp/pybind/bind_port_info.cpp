// PortInfo: what the port listing tells of one serial port.
#include <memory>

#include "bind_value_classes.h"
#include "vela/port_info.h"

namespace vela::pybind {

void bind_port_info(pybind11::module_& module) {
  pybind11::class_<PortInfo, std::shared_ptr<PortInfo>>(module, "PortInfo")
      .def_readonly("name", &PortInfo::name)
      .def_readonly("description", &PortInfo::description)
      .def_readonly("hardware_id", &PortInfo::hardware_id);
}

}  // namespace vela::pybind
