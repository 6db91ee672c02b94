// The device factories the mock-port registry builds simulations with.
#include "vela/mock_device_factories.h"

#include <mutex>

#include "app_utils/exception.h"

namespace vela {
namespace {

struct Factories {
  std::mutex mutex;
  mock_controller_factory_t controller;  // mutex
  mock_gateway_factory_t gateway;        // mutex
};

// Function-local, so the factories exist before any library installs one, whatever the
// start-up order.
Factories& factories() {
  static Factories installed;
  return installed;
}

}  // namespace

// Replaces whatever was installed. An empty factory uninstalls it, and mock_controller_factory
// then throws until another is set.
void set_mock_controller_factory(mock_controller_factory_t factory) {
  Factories& all = factories();
  const std::lock_guard lock(all.mutex);
  all.controller = std::move(factory);
}

void set_mock_gateway_factory(mock_gateway_factory_t factory) {
  // Half a pair counts as none: with make set but attach empty, both are cleared. This lets
  // mock_gateway_factory test make alone.
  if (!factory.make || !factory.attach) factory = {};
  Factories& all = factories();
  const std::lock_guard lock(all.mutex);
  all.gateway = std::move(factory);
}

// The port only serves the error message; one factory answers for every port.
mock_controller_factory_t mock_controller_factory(std::string_view port) {
  Factories& all = factories();
  const std::lock_guard lock(all.mutex);
  if (!all.controller) {
    THROW_APP_EXCEPTION("cannot register mock port", std::string(port) + ":",
                        "no motor-controller simulation is installed (vela::MCSimulation)");
  }
  // The copy is made while the lock is still held. The caller then runs it without the lock, and a
  // later installation does not change the copy it has.
  return all.controller;
}

mock_gateway_factory_t mock_gateway_factory(std::string_view port) {
  Factories& all = factories();
  const std::lock_guard lock(all.mutex);
  if (!all.gateway.make) {
    THROW_APP_EXCEPTION("cannot register mock port", std::string(port) + ":",
                        "no gateway simulation is installed (vela::VelaGatewaySim)");
  }
  return all.gateway;
}

}  // namespace vela
