// The serial ports of the machine, found under /dev and described from sysfs, and the
// system's port list built from them and from the mock ports.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vela/port_info.h"

namespace vela {

// Where the listing looks: the folder of the device nodes and the root of sysfs.
struct SerialPortRoots {
  std::string dev = "/dev";
  std::string sys = "/sys";
};

// The device nodes named ttyACM*, ttyS*, ttyUSB*, tty.*, cu.* and rfcomm* in the device
// folder, pattern by pattern in this order and sorted by name within a pattern, that this
// process can open read-write (opened without becoming the controlling terminal, without
// blocking, and closed at once, with no terminal setting changed). Each is described by
// sysfs:
// - a ttyUSB or ttyACM node whose USB device folder exists: description "<manufacturer>
//   <product> <serial>", hardware id "USB VID:PID=<idVendor>:<idProduct> SNR=<serial>" (the
//   SNR part left empty without a serial number; the texts as sysfs holds them);
// - any other node: the first line of its sysfs "id" file as the hardware id.
// A missing description becomes the node's base name, a missing hardware id "n/a". Reports
// no failure: nodes that cannot be opened and unreadable sysfs entries only shorten the list
// or give these fallbacks.
std::vector<PortInfo> list_serial_device_nodes(const SerialPortRoots& roots = {});

// The system's port list: the device nodes except debug probes (description containing
// "STLink") and ports without a hardware id ("n/a"), keeping, for a non-empty filter, only
// ports whose upper-cased hardware id contains the filter (the filter itself is compared as
// given); then every registered mock port, whatever the filter. Texts keep their case.
std::vector<PortInfo> listSerialPorts(std::string_view filter);
std::vector<PortInfo> listSerialPorts(std::string_view filter, const SerialPortRoots& roots);

}  // namespace vela
