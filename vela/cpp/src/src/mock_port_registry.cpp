// Storage of the mock-port registry: one map and one lock for the whole process.
#include "vela/mock_port_registry.h"

namespace vela {
namespace {

// Function-local, so the registry exists before any caller, whatever the start-up order.
std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

std::unique_lock<std::mutex> make_mock_registry_lock() { return std::unique_lock(registry_mutex()); }

std::unordered_map<std::string, MockDeviceHandle>& get_mock_device_registry() {
  static std::unordered_map<std::string, MockDeviceHandle> registry;
  return registry;
}

void inject_mock_ports(std::vector<PortInfo>& ports) {
  const auto lock = make_mock_registry_lock();
  for (const auto& [name, entry] : get_mock_device_registry()) {
    ports.push_back({name, entry.simulation->get_description(), entry.simulation->get_hardware_id()});
  }
}

}  // namespace vela
