// The interpreter-exit hook. Every wait of a bound call ends once the hubs are disconnected,
// so a call pending at exit (an asynchronous one's task among them) does not hold it up.
#include "exit_hook.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <vector>

#include "interpreter_gate.h"
#include "vela/mock_port_registry.h"
#include "vela/vela_serial_hub.h"

namespace vela::pybind {
namespace {

namespace py = pybind11;

struct WatchedHubs {
  std::mutex mutex;
  std::vector<std::weak_ptr<VelaSerialHub>> hubs;  // mutex
};

// Never destroyed, as the interpreter gate is not: threads left blocked at exit outlive the
// static objects of the process.
WatchedHubs& watched_hubs() {
  static auto* const watched = new WatchedHubs;
  return *watched;
}

bool same_hub(const std::weak_ptr<VelaSerialHub>& watched, const std::shared_ptr<VelaSerialHub>& hub) {
  return !watched.owner_before(hub) && !hub.owner_before(watched);
}

// Disconnects every watched hub that is still alive; the first error, if any, once all are.
std::exception_ptr disconnect_watched_hubs() {
  std::vector<std::weak_ptr<VelaSerialHub>> hubs;
  {
    WatchedHubs& watched = watched_hubs();
    const std::lock_guard lock(watched.mutex);
    hubs = watched.hubs;
  }
  std::exception_ptr first_error;
  for (const auto& watched : hubs) {
    if (const auto hub = watched.lock()) {
      try {
        hub->disconnect(true);
      } catch (const std::exception&) {
        if (!first_error) {
          first_error = std::current_exception();
        }
      }
    }
  }
  return first_error;
}

}  // namespace

void stop_at_exit(const std::shared_ptr<VelaSerialHub>& hub) {
  WatchedHubs& watched = watched_hubs();
  const std::lock_guard lock(watched.mutex);
  std::erase_if(watched.hubs, [](const auto& entry) { return entry.expired(); });
  if (std::none_of(watched.hubs.begin(), watched.hubs.end(), [&](const auto& entry) { return same_hub(entry, hub); })) {
    watched.hubs.push_back(hub);
  }
}

void bind_exit_hook() {
  py::module_::import("atexit").attr("register")(py::cpp_function([] {
    close_interpreter_gate();
    const GilRelease released;
    const std::exception_ptr hub_error = disconnect_watched_hubs();
    clear_mock_devices();
    if (hub_error) {
      std::rethrow_exception(hub_error);
    }
  }));
}

}  // namespace vela::pybind
