// The mock-port registry: one map and one lock for the whole process.
#include "vela/mock_port_registry.h"

#include <iostream>

#include "app_utils/exception.h"
#include "app_utils/file_path.h"
#include "mock/vela/comm_sim_controller.h"
#include "vela/mock_device_factories.h"
#include "vela/mock_group_spec.h"

namespace vela {
namespace {

// Function-local, so the registry exists before any caller, whatever the start-up order.
std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Without "=", find gives npos and substr returns the whole text, so a plain port name passes
// unchanged.
std::string_view port_of(std::string_view spec) {
  return spec.substr(0, spec.find('='));
}

// A factory's result, which must be a simulation.
std::shared_ptr<CommSimController> built(std::shared_ptr<CommSimController> sim, std::string_view kind,
                                         std::string_view port) {
  if (!sim) THROW_APP_EXCEPTION("cannot register mock port", std::string(port) + ":", "the", kind, "factory built nothing");
  return sim;
}

}  // namespace

MockDeviceHandle::MockDeviceHandle(std::string port_name, std::shared_ptr<CommSimController> sim_instance,
                                   ConnectionType_wrapper_t::EnumType connection_type)
    : port_name(std::move(port_name)), sim_instance(std::move(sim_instance)), connection_type(connection_type) {}

MockDeviceHandle::~MockDeviceHandle() { release(); }

// The simulation held so far is released first, since overwriting the pointer alone would drop it
// without stop(). The moved-from handle is left with a null pointer, so its own destructor has
// nothing to stop.
MockDeviceHandle& MockDeviceHandle::operator=(MockDeviceHandle&& other) noexcept {
  if (this != &other) {
    release();
    port_name = std::move(other.port_name);
    sim_instance = std::move(other.sim_instance);
    connection_type = other.connection_type;
    in_use = other.in_use;
  }
  return *this;
}

void MockDeviceHandle::release() noexcept {
  // Stops the simulation only as its last owner; while anyone else shares it, just this reference
  // is dropped and it keeps running.
  if (sim_instance && sim_instance.use_count() == 1) {
    // An exception leaving this noexcept function would end the process, so a std::exception from
    // stop() is printed and dropped.
    try {
      sim_instance->stop();
    } catch (const std::exception& error) {
      std::cerr << port_name << ": simulation error dropped when unregistering: " << error.what() << std::endl;
    }
  }
  sim_instance.reset();
}

// The mutex is not recursive: a caller holding this lock must not call the functions below that
// take it themselves, such as is_mock_port or register_mock_instance.
std::unique_lock<std::mutex> make_mock_registry_lock() { return std::unique_lock(registry_mutex()); }

// The map comes back unguarded, so hold make_mock_registry_lock() for as long as it or an entry is
// used.
std::unordered_map<std::string, MockDeviceHandle>& get_mock_device_registry() {
  static std::unordered_map<std::string, MockDeviceHandle> registry;
  return registry;
}

// Parses and builds without the registry lock, which is taken only in register_mock_instance at
// the end. A failure before that leaves the registry as it was, including an earlier device on the
// same port.
MockDeviceHandle& register_mock_device(std::string_view spec, bool track_real_time,
                                       ConnectionType_wrapper_t::EnumType connection_type) {
  const mock_group_plan_t plan = parse_mock_group(spec);
  app_utils::require_file_path(plan.port_name, "the port name");
  if (plan.gateway && connection_type == ConnectionType_wrapper_t::CAN) {
    THROW_APP_EXCEPTION("connection type CAN cannot reach the gateway of mock port", plan.port_name + ":",
                        "its CAN link is the bus to its motor controllers");
  }
  // Every factory the plan needs is found before anything is built. What is built is released
  // (and so stopped) when a later step fails.
  const bool has_controllers = !plan.controllers.empty();
  // A gateway without controllers keeps the empty factory, which is never called because the loop
  // below has nothing to visit.
  const mock_controller_factory_t make_controller =
      has_controllers ? mock_controller_factory(plan.port_name) : mock_controller_factory_t{};
  std::shared_ptr<CommSimController> sim;
  if (plan.gateway) {
    const mock_gateway_factory_t gateway = mock_gateway_factory(plan.port_name);
    sim = built(gateway.make(*plan.gateway), "gateway", plan.port_name);
    sim->init_mock_sim(track_real_time, &connection_type);
    sim->plug_can();
    for (const mock_controller_plan_t& controller : plan.controllers) {
      gateway.attach(*sim, built(make_controller(controller), "motor-controller", plan.port_name));
    }
  } else {
    // A plan without a gateway comes from a single entry, so front() exists.
    sim = built(make_controller(plan.controllers.front()), "motor-controller", plan.port_name);
    sim->init_mock_sim(track_real_time, &connection_type);
  }
  return register_mock_instance(plan.port_name, std::move(sim), connection_type);
}

// Registering a name again replaces its device. The returned reference outlives the lock and stays
// valid until the entry is erased; later insertions do not move it.
MockDeviceHandle& register_mock_instance(std::string_view port_name, std::shared_ptr<CommSimController> sim,
                                         ConnectionType_wrapper_t::EnumType connection_type) {
  app_utils::require_file_path(port_name, "the port name");
  if (!sim) THROW_APP_EXCEPTION("no simulation to register under", port_name);
  const auto lock = make_mock_registry_lock();
  auto& registry = get_mock_device_registry();
  MockDeviceHandle handle(std::string(port_name), std::move(sim), connection_type);
  // When the name is already there, try_emplace leaves the handle unmoved, so it can still be
  // assigned. That assignment releases the old simulation and overwrites its in_use mark.
  const auto [entry, added] = registry.try_emplace(std::string(port_name), std::move(handle));
  if (!added) entry->second = std::move(handle);
  return entry->second;
}

// Accepts the full specification used for registering: "p=A+B" removes port "p".
void unregister_mock_device(const std::string& name) {
  const std::string port(port_of(name));
  const auto lock = make_mock_registry_lock();
  auto& registry = get_mock_device_registry();
  const auto entry = registry.find(port);
  if (entry == registry.end()) THROW_APP_EXCEPTION(port, "not registered");
  // Erasing runs the handle's destructor, so a stop() of the simulation happens with the registry
  // lock held.
  registry.erase(entry);
}

void clear_mock_devices() {
  const auto lock = make_mock_registry_lock();
  get_mock_device_registry().clear();
}

// The name is looked up exactly as given, with no cut at "=".
bool is_mock_port(const std::string& name) {
  const auto lock = make_mock_registry_lock();
  return get_mock_device_registry().contains(name);
}

// The names are copied under the lock and come in the map's unspecified order.
std::vector<std::string> list_mock_ports() {
  const auto lock = make_mock_registry_lock();
  std::vector<std::string> names;
  for (const auto& [name, entry] : get_mock_device_registry()) names.push_back(name);
  return names;
}

// Appends to the ports the caller already has. The simulation pointers are used unchecked because
// register_mock_instance refuses a null one.
void inject_mock_ports(std::vector<PortInfo>& ports) {
  const auto lock = make_mock_registry_lock();
  for (const auto& [name, entry] : get_mock_device_registry()) {
    ports.push_back({name, entry.sim_instance->description(), entry.sim_instance->usb_vid_pid()});
  }
}

// One line per port, "name = description"; empty when nothing is registered.
std::string mock_device_state() {
  const auto lock = make_mock_registry_lock();
  std::string state;
  for (const auto& [name, entry] : get_mock_device_registry()) {
    state += name + " = " + entry.sim_instance->description() + "\n";
  }
  return state;
}

// The board itself serves as the clock, and the result shares its ownership, so the clock can
// outlast this exception. SerialPacketHandler::open_port adopts it and raises an error when it is
// null.
std::shared_ptr<const TimeSourceInterface> NewTimeSourceException::get_time_source() const noexcept { return board; }

}  // namespace vela
