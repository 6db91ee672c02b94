// The serial connection over the serial library and the mock-port registry.
#include "vela/serial_conn_wrapper.h"

#include <fcntl.h>
#include <serial.h>
#include <unistd.h>

#include <cerrno>

#include "app_utils/exception.h"
#include "mock/vela/comm_sim_controller.h"
#include "vela/mock_port_registry.h"
#include "vela/serial_vela_sim.h"

namespace vela {
namespace {

constexpr std::uint32_t kBaudRate = 115200;

// The serial library keeps the descriptor of a path that opens but is no terminal (it fails
// reading the terminal settings after the open and never closes it), so a retried connection
// to such a name would run out of descriptors: such a path is refused before the library
// sees it. A path that does not open at all is left to the library and its own error.
void refuse_non_terminal(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  const bool terminal = ::isatty(fd) == 1;
  ::close(fd);
  if (!terminal) {
    throw serial::IOException(__FILE__, __LINE__, ENOTTY);
  }
}

}  // namespace

SerialConnWrapper::SerialConnWrapper()
    : serial(std::make_unique<serial::Serial>("", kBaudRate, serial::Timeout(0, 0, 0, 0, 0), serial::eightbits,
                                              serial::parity_none, serial::stopbits_one,
                                              serial::flowcontrol_none)) {}

SerialConnWrapper::~SerialConnWrapper() {
  close_poll_descriptor();
  sim.reset();
  release_registry_mark();
}

bool SerialConnWrapper::isOpen() const { return sim ? sim->isOpen() : serial->isOpen(); }

void SerialConnWrapper::open() {
  if (isOpen()) {
    return;
  }
  const auto lock = make_mock_registry_lock();
  auto& registry = get_mock_device_registry();
  const auto entry = registry.find(port);
  if (entry == registry.end()) {
    // Whatever an earlier, failed open of a mock port left behind belongs to another name.
    sim.reset();
    refuse_non_terminal(port);
    serial->open();
    // The terminal's input queue is shared by its descriptors, so this one polls readable
    // whenever the library's has bytes. Without it the reader looks again every idle step.
    close_poll_descriptor();
    poll_descriptor = ::open(port.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    return;
  }
  MockDeviceHandle& device = entry->second;
  if (device.in_use) {
    const std::string message = app_utils::make_string(port, "port in use with", device.sim_instance->get_name());
    throw serial::IOException(__FILE__, __LINE__, message.c_str());
  }
  sim = std::make_unique<SerialVelaSim>(device.connection_type, device.sim_instance);
  sim->setPort(port);
  try {
    sim->open();
  } catch (...) {
    // A simulation on its own clock reports it after opening: the port is held all the same.
    if (sim->isOpen()) {
      device.in_use = true;
      marked_port = port;
    }
    throw;
  }
  device.in_use = true;
  marked_port = port;
}

void SerialConnWrapper::close() {
  if (sim) {
    sim->close();
    sim.reset();
    release_registry_mark();
  } else {
    close_poll_descriptor();
    serial->close();
  }
}

void SerialConnWrapper::close_poll_descriptor() {
  if (poll_descriptor >= 0) {
    ::close(poll_descriptor);
    poll_descriptor = -1;
  }
}

int SerialConnWrapper::input_descriptor() const {
  if (sim) {
    return sim->input_descriptor();
  }
  return serial->isOpen() ? poll_descriptor : -1;
}

bool SerialConnWrapper::set_input_notifier(std::function<void()> notify) {
  return sim && sim->set_input_notifier(std::move(notify));
}

std::size_t SerialConnWrapper::write(std::span<const std::byte> data) {
  if (sim) {
    return sim->write(data);
  }
  return serial->write(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

std::size_t SerialConnWrapper::read(std::span<std::byte> buffer) {
  if (sim) {
    return sim->read(buffer);
  }
  return serial->read(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size());
}

void SerialConnWrapper::setTimeout(unsigned read_ms, unsigned write_ms) {
  if (!sim) {
    serial->setTimeout(0, read_ms, 0, write_ms, 0);
  }
}

std::size_t SerialConnWrapper::available() { return sim ? sim->available() : serial->available(); }

void SerialConnWrapper::setPort(const std::string& name) {
  if (isOpen()) {
    THROW_APP_EXCEPTION("connection already open");
  }
  if (name.find('\0') != std::string::npos) {
    THROW_APP_EXCEPTION("port name holds a NUL character:", std::string_view(name.data(), name.find('\0')));
  }
  port = name;
  serial->setPort(port);
  if (sim) {
    sim->setPort(port);
  }
}

void SerialConnWrapper::release_registry_mark() {
  if (!marked_port) {
    return;
  }
  const auto lock = make_mock_registry_lock();
  auto& registry = get_mock_device_registry();
  if (const auto entry = registry.find(*marked_port); entry != registry.end()) {
    entry->second.in_use = false;
  }
  marked_port.reset();
}

}  // namespace vela
