// One serial port as the port listing offers it: a real device node or a mock port name.
#pragma once

#include <string>

namespace vela {

struct PortInfo {
  std::string name;         // device path (/dev/ttyACM0) or mock port name: what the connection opens
  std::string description;  // USB manufacturer, product and serial number, or the node's base name
  std::string hardware_id;  // "USB VID:PID=<vendor>:<product> <serial part>", the sysfs id, or "n/a"

  bool operator==(const PortInfo&) const = default;
};

}  // namespace vela
