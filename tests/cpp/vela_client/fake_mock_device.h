// Test double of a device simulation behind a mock port name: its simulated connections keep
// the bytes in memory, record what the serial connection asks of them, and open as the test
// says (plugged, not plugged, or on the simulation's own clock).
#pragma once

#include <serial.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vela/mock_port_registry.h"
#include "vela_comm/serial_id.h"
#include "vela_comm/time_source.h"

namespace vela::testing {

class FakeMockDevice : public MockPortDevice, public std::enable_shared_from_this<FakeMockDevice> {
 public:
  enum class Open { plugged, not_plugged, own_clock };

  explicit FakeMockDevice(std::string name, Open how = Open::plugged)
      : name(std::move(name)), how_it_opens(how) {}

  std::string get_name() const override { return name; }
  std::string get_description() const override { return name + " simulation"; }
  std::string get_hardware_id() const override {
    return make_serial_id(kVelaUsbVendorId, kSimulatedControllerProductId, 0x200);
  }
  std::unique_ptr<SerialConnInterface> make_connection(ConnectionType_wrapper_t::EnumType type) override;

  // Bytes for the host, as if the device had sent them.
  void send_to_host(const std::vector<std::byte>& bytes) {
    std::function<void()> notify;
    {
      const std::lock_guard lock(mutex);
      to_host.insert(to_host.end(), bytes.begin(), bytes.end());
      notify = reader_notifier;
    }
    if (notify) {
      notify();
    }
  }
  // Whether a connection holds the transport reader's notifier.
  bool holds_reader_notifier() const {
    const std::lock_guard lock(mutex);
    return static_cast<bool>(reader_notifier);
  }
  std::vector<std::byte> received_from_host() const {
    const std::lock_guard lock(mutex);
    return from_host;
  }

  const std::string name;
  Open how_it_opens;
  // The simulation's clock, reported by an open of kind own_clock.
  std::shared_ptr<const TimeSourceInterface> clock = std::make_shared<TimeSource>();
  // What the serial connection did.
  int connections_made = 0;
  ConnectionType_wrapper_t::EnumType last_connection_type = ConnectionType_wrapper_t::USB;
  int timeouts_set = 0;
  std::string last_port_name;
  // Faults to play: writes that stop short, and a device that stops answering reads.
  std::atomic<std::size_t> write_limit{SIZE_MAX};
  std::atomic<bool> reads_fail{false};
  // Whether its connections take the reader's notifier and call it for bytes to the host.
  std::atomic<bool> tells_reader{false};

 private:
  friend class FakeSimulatedConnection;
  mutable std::mutex mutex;
  std::vector<std::byte> from_host;
  std::deque<std::byte> to_host;
  std::function<void()> reader_notifier;
};

class FakeSimulatedConnection : public SerialConnInterface {
 public:
  explicit FakeSimulatedConnection(std::shared_ptr<FakeMockDevice> device) : device(std::move(device)) {}

  bool isOpen() const override { return open_flag; }
  void open() override {
    switch (device->how_it_opens) {
      case FakeMockDevice::Open::not_plugged:
        throw serial::PortNotOpenedException((port + " USB not plugged-in").c_str());
      case FakeMockDevice::Open::own_clock:
        open_flag = true;
        throw NewTimeSourceException(APP_UTILS_STACK_INFO(), device->clock);
      case FakeMockDevice::Open::plugged:
        open_flag = true;
        return;
    }
  }
  void close() override {
    open_flag = false;
    set_input_notifier({});
  }
  bool set_input_notifier(std::function<void()> notify) override {
    if (!device->tells_reader) {
      return false;
    }
    const std::lock_guard lock(device->mutex);
    device->reader_notifier = std::move(notify);
    return true;
  }
  std::size_t write(std::span<const std::byte> data) override {
    const std::lock_guard lock(device->mutex);
    const std::size_t n = std::min(data.size(), device->write_limit.load());
    device->from_host.insert(device->from_host.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  std::size_t read(std::span<std::byte> buffer) override {
    const std::lock_guard lock(device->mutex);
    std::size_t n = 0;
    for (; n < buffer.size() && !device->to_host.empty(); ++n) {
      buffer[n] = device->to_host.front();
      device->to_host.pop_front();
    }
    return n;
  }
  void setTimeout(unsigned, unsigned) override { ++device->timeouts_set; }
  std::size_t available() override {
    if (device->reads_fail) {
      throw serial::IOException(__FILE__, __LINE__, (port + " is not responding").c_str());
    }
    const std::lock_guard lock(device->mutex);
    return device->to_host.size();
  }
  void setPort(const std::string& name) override {
    port = name;
    device->last_port_name = name;
  }

 private:
  std::shared_ptr<FakeMockDevice> device;
  bool open_flag = false;
  std::string port;
};

inline std::unique_ptr<SerialConnInterface> FakeMockDevice::make_connection(ConnectionType_wrapper_t::EnumType type) {
  ++connections_made;
  last_connection_type = type;
  return std::make_unique<FakeSimulatedConnection>(shared_from_this());
}

// Registers fake devices for the life of a test and removes them afterwards, so every test
// starts from the empty registry.
class MockPortRegistration {
 public:
  MockPortRegistration() = default;
  MockPortRegistration(const MockPortRegistration&) = delete;
  MockPortRegistration& operator=(const MockPortRegistration&) = delete;
  ~MockPortRegistration() {
    const auto lock = make_mock_registry_lock();
    for (const std::string& port : ports) {
      get_mock_device_registry().erase(port);
    }
  }

  std::shared_ptr<FakeMockDevice> add(const std::string& port, FakeMockDevice::Open how = FakeMockDevice::Open::plugged,
                                      ConnectionType_wrapper_t::EnumType type = ConnectionType_wrapper_t::USB) {
    auto device = std::make_shared<FakeMockDevice>(port + "-sim", how);
    const auto lock = make_mock_registry_lock();
    get_mock_device_registry()[port] = MockDeviceHandle{device, type, false};
    ports.push_back(port);
    return device;
  }

  static bool in_use(const std::string& port) {
    const auto lock = make_mock_registry_lock();
    return get_mock_device_registry().at(port).in_use;
  }

 private:
  std::vector<std::string> ports;
};

}  // namespace vela::testing
