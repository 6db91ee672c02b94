// Test helper: echo boards registered under mock port names for the life of a test, started as
// the test says (link plugged, no link plugged, or on the simulation's own clock).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "test_support/echo_board.h"
#include "vela/mock_port_registry.h"

namespace vela::testing {

enum class BoardStart { plugged, not_plugged, own_clock };

// Every test starts from the empty registry: the ports added are removed afterwards.
class MockPortRegistration {
 public:
  MockPortRegistration() = default;
  MockPortRegistration(const MockPortRegistration&) = delete;
  MockPortRegistration& operator=(const MockPortRegistration&) = delete;
  ~MockPortRegistration() {
    const auto lock = make_mock_registry_lock();
    for (const std::string& port : ports) get_mock_device_registry().erase(port);
  }

  // The board is named after the port with "-sim" appended.
  std::shared_ptr<vela_test::EchoBoard> add(const std::string& port, BoardStart how = BoardStart::plugged,
                                            ConnectionType_wrapper_t::EnumType type = ConnectionType_wrapper_t::USB) {
    auto board = vela_test::EchoBoard::started(port + "-sim", how == BoardStart::not_plugged ? nullptr : &type,
                                               how != BoardStart::own_clock);
    register_mock_instance(port, board, type);
    ports.push_back(port);
    return board;
  }

  static bool in_use(const std::string& port) {
    const auto lock = make_mock_registry_lock();
    return get_mock_device_registry().at(port).in_use;
  }

 private:
  std::vector<std::string> ports;
};

}  // namespace vela::testing
