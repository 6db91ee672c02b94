// Port listing over a walk of the device folder and plain reads of sysfs.
#include "vela/serial_port_listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "app_utils/string_utils.h"
#include "vela/mock_port_registry.h"

namespace vela {
namespace {

using app_utils::strutils::contains;
using app_utils::strutils::startswith;

// Name prefixes of the serial device nodes, in listing order.
constexpr std::array<std::string_view, 6> kNodePrefixes = {"ttyACM", "ttyS", "ttyUSB", "tty.", "cu.", "rfcomm"};

// The paths of the matching nodes. Entries of the folder are not followed or tested here.
std::vector<std::string> matching_node_paths(const std::string& dev_root) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(dev_root, error), end; !error && entry != end;
       entry.increment(error)) {
    names.push_back(entry->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> paths;
  for (const std::string_view prefix : kNodePrefixes) {
    for (const std::string& name : names) {
      if (startswith(name, prefix)) {
        paths.push_back(dev_root + "/" + name);
      }
    }
  }
  return paths;
}

bool can_open_read_write(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  ::close(fd);
  return true;
}

bool path_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// The text after the last '/'; the whole text without one.
std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The text before the last '/'; "/" for a path whose only '/' leads; the text without one.
std::string parent_path(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    return path;
  }
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The canonical absolute path; empty when it cannot be resolved.
std::string canonical_path(const std::string& path) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

// The first line of a text file; empty when it cannot be read.
std::string first_line(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  if (file) {
    std::getline(file, line);
  }
  return line;
}

struct NodeDescription {
  std::string description;
  std::string hardware_id;
};

NodeDescription describe_usb_device(const std::string& usb_folder) {
  const std::string manufacturer = first_line(usb_folder + "/manufacturer");
  const std::string product = first_line(usb_folder + "/product");
  const std::string serial_number = first_line(usb_folder + "/serial");
  NodeDescription node;
  if (!manufacturer.empty() || !product.empty() || !serial_number.empty()) {
    node.description = manufacturer + " " + product + " " + serial_number;
  }
  const std::string serial_part = serial_number.empty() ? std::string() : "SNR=" + serial_number;
  node.hardware_id = "USB VID:PID=" + first_line(usb_folder + "/idVendor") + ":" +
                     first_line(usb_folder + "/idProduct") + " " + serial_part;
  return node;
}

PortInfo describe_node(const std::string& path, const SerialPortRoots& roots) {
  const std::string name = base_name(path);
  const std::string device_folder = roots.sys + "/class/tty/" + name + "/device";
  NodeDescription node;
  const bool usb_serial = startswith(name, "ttyUSB");
  if (usb_serial || startswith(name, "ttyACM")) {
    // sysfs puts a USB serial converter's tty one folder deeper than an ACM modem's.
    const std::string interface_folder = canonical_path(device_folder);
    const std::string usb_folder =
        usb_serial ? parent_path(parent_path(interface_folder)) : parent_path(interface_folder);
    if (path_exists(usb_folder)) {
      node = describe_usb_device(usb_folder);
    }
  } else if (path_exists(device_folder + "/id")) {
    node.hardware_id = first_line(device_folder + "/id");
  }
  return {path, node.description.empty() ? name : node.description,
          node.hardware_id.empty() ? std::string("n/a") : node.hardware_id};
}

}  // namespace

std::vector<PortInfo> list_serial_device_nodes(const SerialPortRoots& roots) {
  std::vector<PortInfo> ports;
  for (const std::string& path : matching_node_paths(roots.dev)) {
    if (can_open_read_write(path)) {
      ports.push_back(describe_node(path, roots));
    }
  }
  return ports;
}

std::vector<PortInfo> listSerialPorts(std::string_view filter) { return listSerialPorts(filter, SerialPortRoots{}); }

std::vector<PortInfo> listSerialPorts(std::string_view filter, const SerialPortRoots& roots) {
  std::vector<PortInfo> ports;
  for (PortInfo& port : list_serial_device_nodes(roots)) {
    if (contains(port.description, "STLink") || contains(port.hardware_id, "n/a")) {
      continue;
    }
    if (!filter.empty() && !contains(app_utils::strutils::toUpper(port.hardware_id), filter)) {
      continue;
    }
    ports.push_back(std::move(port));
  }
  inject_mock_ports(ports);
  return ports;
}

}  // namespace vela
