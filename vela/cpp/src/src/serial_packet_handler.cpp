// The serial packet transport: connection with version check, scans and console commands
// over a serial connection.
#include "vela/serial_packet_handler.h"

#include <serial.h>

#include <algorithm>
#include <exception>

#include "app_utils/block_indent.h"
#include "app_utils/exception.h"
#include "app_utils/make_string.h"
#include "app_utils/string_utils.h"
#include "app_utils/type_names.h"
#include "vela/mock_port_registry.h"
#include "vela/serial_conn_wrapper.h"
#include "vela/serial_port_listing.h"
#include "vela/serial_vela_sim.h"
#include "vela_comm/byte_text.h"
#include "vela_comm/time_source.h"
#include "vela_comm/timeout_exception.h"

// The qualified name of the calling member function, as log lines start with it.
#define SERIAL_FUNCTION_NAME() ::app_utils::parsePrettyFunction(__PRETTY_FUNCTION__)

namespace vela {
namespace {

// The reader asks what is there and takes exactly that, so it never waits; a write gives up
// after 50 ms. (With a write time-out of 0 the serial library writes nothing at all.)
constexpr unsigned kReadTimeoutMs = 0;
constexpr unsigned kWriteTimeoutMs = 50;

// Whether the version text begins with one of the '|'-separated prefixes; blank parts do not
// count (an empty prefix would accept anything).
bool has_version_prefix(std::string_view version, std::string_view prefixes) {
  for (const std::string_view prefix : app_utils::strutils::split('|', prefixes, true, -1)) {
    if (!prefix.empty() && version.starts_with(prefix)) {
      return true;
    }
  }
  return false;
}

// The bytes after the packet id, as text.
std::string text_after_id(std::span<const std::byte> message) {
  if (message.size() <= 1) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(message.data()) + 1, message.size() - 1);
}

}  // namespace

SerialPacketHandler::SerialPacketHandler(std::uint8_t wrap_packet_id, receive_func_t on_receive)
    : SerialPacketHandler(wrap_packet_id, std::move(on_receive), std::make_unique<SerialConnWrapper>()) {}

SerialPacketHandler::SerialPacketHandler(std::uint8_t wrap_packet_id, receive_func_t on_receive,
                                         std::unique_ptr<SerialConnInterface> connection)
    : AsyncPacketHandler(std::move(on_receive)), wrap_packet_id(wrap_packet_id), serial_conn(std::move(connection)) {
  serial_conn->setTimeout(kReadTimeoutMs, kWriteTimeoutMs);
}

SerialPacketHandler::~SerialPacketHandler() { disconnect(true); }

bool SerialPacketHandler::is_connected() const { return is_serial_connected() && connected; }

void SerialPacketHandler::set_port_name(std::string name) {
  if (is_connected()) {
    THROW_APP_EXCEPTION("disconnect before changing port name");
  }
  set_port_name_unchecked(std::move(name));
}

void SerialPacketHandler::set_port_name_unchecked(std::string name) {
  const std::lock_guard lock(state_mutex);
  port_name = std::move(name);
}

std::string SerialPacketHandler::get_port_name() const {
  const std::lock_guard lock(state_mutex);
  return port_name;
}

void SerialPacketHandler::set_usb_vendor_id(std::string_view filter) {
  const std::lock_guard lock(state_mutex);
  usb_vendor_id = filter;
}

void SerialPacketHandler::set_serial_port_roots(SerialPortRoots roots) {
  const std::lock_guard lock(state_mutex);
  serial_port_roots = std::move(roots);
}

std::vector<PortInfo> SerialPacketHandler::list_ports() const {
  std::unique_lock lock(state_mutex);
  const std::string filter = usb_vendor_id;
  const SerialPortRoots roots = serial_port_roots;
  lock.unlock();
  return listSerialPorts(filter, roots);
}

bool SerialPacketHandler::connect(std::string_view port) {
  set_port_name_unchecked(std::string(port));
  return AsyncPacketHandler::connect();
}

bool SerialPacketHandler::connect_impl() {
  if (is_connected()) {
    disconnect(true);
  }
  const std::string prefixes(get_app_version_prefix());
  const std::string port = get_port_name();
  if (!port.empty()) {
    if (!connect_with_version_check(port, prefixes, true)) {
      // The port stays the caller's: a later connection asks it again, once the device there
      // answers with its version.
      THROW_APP_EXCEPTION("No", prefixes, "device found on", port, "at", time_since_start());
    }
  } else if (!connect_with_version_check(prefixes)) {
    return false;
  }
  connected = true;
  return true;
}

bool SerialPacketHandler::connect_with_version_check(std::string_view port_text, std::string_view prefixes,
                                                     bool throw_on_failure) {
  const std::string port(port_text);
  set_port_name_unchecked(port);
  std::string failure;
  try {
    close_port();
    open_port();
    start_background_thread_if_needed(true);

    std::string version = "<skipped version check>";
    if (!prefixes.empty()) {
      // The device on the port answers in turn: its version comes after what it owed before the
      // version request answered. Nodes behind it are asked nothing here, and owe on.
      version = check_version(version_query_timeout);
      if (!has_version_prefix(version, prefixes)) {
        disconnect(false);
        if (get_verbose()) {
          app_utils::BlockIndent(
              app_utils::make_string(SERIAL_FUNCTION_NAME(), port, "has no", std::string(prefixes), ":", version), true);
        }
        return false;
      }
      const std::lock_guard lock(state_mutex);
      connected_version = version;
    }
    if (get_verbose()) {
      app_utils::BlockIndent(app_utils::make_string(SERIAL_FUNCTION_NAME(), version, "connected successfully to", port),
                             true);
    }
    const std::lock_guard lock(state_mutex);
    if (latest_serial_scan.empty()) {
      latest_serial_scan.push_back({port, version, true});
    }
    return true;
  } catch (const TimeoutException&) {
    disconnect(false);
    // A busy device (a controller in a console routine) answers once it is free.
    failure = app_utils::make_string(port, "has no", std::string(prefixes),
                                     "(timed-out) - connect again once the device answers: a busy one answers once "
                                     "its routine ended");
  } catch (const DeviceRestartingException& error) {
    // A simulated device whose firmware restarts serves its link again once it has started.
    failure = app_utils::make_string(port, ":", error.reason(), "- connect again once the device has restarted");
  } catch (const serial::IOException& error) {
    // The port stays as the error left it; the text's last line names the cause: most often a
    // device unplugged, or the port held by another hub (a mock port takes one at a time).
    failure = app_utils::make_string(port, ": ", app_utils::strutils::lastLine(error.what()),
                                     "- connect again once the device is plugged in there and no other hub holds the "
                                     "port (disconnect that hub first)");
  }
  if (get_verbose()) {
    app_utils::BlockIndent(app_utils::make_string(SERIAL_FUNCTION_NAME(), failure), true);
  }
  if (throw_on_failure) {
    THROW_APP_EXCEPTION(failure);
  }
  return false;
}

bool SerialPacketHandler::connect_with_version_check(std::string_view prefixes) {
  for (const PortInfo& listed : list_ports()) {
    if (connect_with_version_check(listed.name, prefixes, false)) {
      return true;
    }
  }
  return false;
}

std::vector<SerialPacketHandler::port_info_t> SerialPacketHandler::scan_vela_serial(bool rescan) {
  const std::string port_to_restore = is_connected() ? get_port_name() : std::string();
  const auto connect_lock = get_connect_lock(false);
  // Every test names its port: the port chosen for the next connection would be the last one
  // tested, not the one set before the scan.
  const std::string chosen_port = get_port_name();
  const std::vector<port_info_t> earlier = get_latest_serial_scan();
  std::vector<port_info_t> result;
  try {
    for (const PortInfo& listed : list_ports()) {
      result.push_back(scan_port(listed.name, rescan, earlier));
    }
    if (!is_connected() && !port_to_restore.empty()) {
      connect(port_to_restore);
    }
  } catch (...) {
    // The checks record a first connection in the scan result; a failed scan changes nothing.
    if (!is_connected()) {
      set_port_name_unchecked(chosen_port);
    }
    const std::lock_guard lock(state_mutex);
    latest_serial_scan = earlier;
    throw;
  }
  if (!is_connected()) {
    set_port_name_unchecked(chosen_port);
  }
  const std::lock_guard lock(state_mutex);
  latest_serial_scan = result;
  return result;
}

SerialPacketHandler::port_info_t SerialPacketHandler::scan_port(const std::string& port, bool rescan,
                                                                const std::vector<port_info_t>& earlier) {
  if (!rescan) {
    const auto known = std::find_if(earlier.begin(), earlier.end(),
                                    [&port](const port_info_t& entry) { return entry.port == port; });
    if (known != earlier.end()) {
      return *known;
    }
  }
  if (is_connected() && port == get_port_name()) {
    return {port, get_connected_version(), true};
  }
  if (connect_with_version_check(port, get_app_version_prefix(), false)) {
    port_info_t entry{port, get_connected_version(), true};
    disconnect(false);
    return entry;
  }
  // Not a device of the kind: tell a port that opens from one that does not, and leave
  // neither open.
  bool opens = false;
  try {
    opens = connect_with_version_check(port, "", false);
  } catch (const std::exception&) {
    opens = false;
  }
  disconnect(false);
  return {port, opens ? "unrecognized serial port" : "no Vela found", false};
}

std::vector<SerialPacketHandler::port_info_t> SerialPacketHandler::get_latest_serial_scan() const {
  const std::lock_guard lock(state_mutex);
  return latest_serial_scan;
}

std::string SerialPacketHandler::get_connected_version() const {
  const std::lock_guard lock(state_mutex);
  return connected_version;
}

bool SerialPacketHandler::is_serial_connected() const {
  const std::shared_lock lock(serial_conn_mutex);
  return serial_conn && serial_conn->isOpen();
}

std::string SerialPacketHandler::pull_version(milliseconds /*timeout*/) { return {}; }

std::string SerialPacketHandler::check_version(milliseconds timeout) {
  // With no owed version answer, the version comes after anything the device still owed.
  forget_owed_answers(0);
  return pull_version(timeout);
}

std::string_view SerialPacketHandler::get_app_version_prefix() const { return {}; }

std::vector<std::string> SerialPacketHandler::send_ascii_command(std::string_view command, milliseconds timeout,
                                                                 std::uint8_t packet_id, int node) {
  std::vector<std::byte> message;
  message.reserve(command.size() + 4);
  if (node >= 0) {
    message.push_back(std::byte{wrap_packet_id});
    message.push_back(static_cast<std::byte>(node & 0xFF));
  }
  message.push_back(std::byte{packet_id});
  for (const char c : command) {
    message.push_back(static_cast<std::byte>(c));
  }
  message.push_back(std::byte{0});

  if (timeout == milliseconds::zero()) {
    send_bytes(message);
    return {};
  }
  const int queue_id = make_reply_id(static_cast<std::uint8_t>(std::max(node, 0) & 0xFF), packet_id);
  std::vector<std::string> lines;
  send_bytes_wait_reply(
      message,
      [&](std::vector<std::byte> reply) {
        // The device sends a command's lines one after the other, and the answer ends once no
        // further line comes within the pause. The pause runs on the transport's clock and is
        // judged by the reader's passes, as every reply wait is: a simulation that a busy
        // machine slows down, or a reader that lost its core, must not cut the answer short.
        while (!reply.empty()) {
          if (reply.size() > 1) {
            lines.push_back(text_after_id(reply));
          }
          reply = wait_for_reply(queue_id, -console_reply_pause);
        }
        return true;
      },
      timeout);
  return lines;
}

std::vector<std::string> SerialPacketHandler::pop_ascii_command_replies(int reply_id) {
  std::vector<std::string> lines;
  std::vector<std::byte> message;
  while (pop_received_queue(reply_id, message)) {
    lines.push_back(text_after_id(message));
  }
  return lines;
}

void SerialPacketHandler::process_background_thread_exception() {
  if (std::uncaught_exceptions() > 0) {
    return;
  }
  try {
    AsyncPacketHandler::process_background_thread_exception();
  } catch (const serial::IOException&) {
    // The reader's own: the port that failed shows itself again at the next read, and it is no
    // error of the send that found it. A caller's failed write is raised to that caller.
  }
}

void SerialPacketHandler::send_impl(const std::byte* data, std::size_t size) {
  const std::shared_lock lock(serial_conn_mutex);
  if (!serial_conn || !serial_conn->isOpen()) {
    THROW_APP_EXCEPTION("Client is not connected - please connect first");
  }
  const std::size_t written = serial_conn->write({data, size});
  if (written != size) {
    THROW_APP_EXCEPTION("not all bytes written:", written, "vs", size, "for:", ByteText{{data, size}});
  }
}

void SerialPacketHandler::send_frame_impl(std::span<const std::byte> header, std::span<const std::byte> payload,
                                          std::span<const std::byte> trailer) {
  frame_buffer.clear();
  frame_buffer.insert(frame_buffer.end(), header.begin(), header.end());
  frame_buffer.insert(frame_buffer.end(), payload.begin(), payload.end());
  frame_buffer.insert(frame_buffer.end(), trailer.begin(), trailer.end());
  send_impl(frame_buffer.data(), frame_buffer.size());
}

void SerialPacketHandler::disconnect_impl() {
  connected = false;
  {
    const std::lock_guard lock(state_mutex);
    connected_version.clear();
  }
  close_port();
}

bool SerialPacketHandler::read_once_impl(std::vector<std::byte>& bytes) {
  const std::shared_lock lock(serial_conn_mutex);
  if (read_link != link_changes) {
    // The port was closed or switched since the last read: the decoder's bytes belong to a
    // link that is gone, and would take the new port's first bytes (a version reply) for the
    // rest of their packet. Only this reader decodes, so it empties the decoder itself.
    clear_rx_buffer();
    read_link = link_changes;
  }
  const std::size_t ready = serial_conn->available();
  if (ready == 0) {
    return false;
  }
  bytes.resize(ready);
  bytes.resize(serial_conn->read(bytes));
  return !bytes.empty();
}

std::uint64_t SerialPacketHandler::link_changes_now() const {
  const std::shared_lock lock(serial_conn_mutex);
  return link_changes;
}

bool SerialPacketHandler::do_read() const { return is_serial_connected(); }

bool SerialPacketHandler::notifies_input() const {
  const std::shared_lock lock(serial_conn_mutex);
  return input_notified;
}

int SerialPacketHandler::input_descriptor() const {
  const std::shared_lock lock(serial_conn_mutex);
  return serial_conn && serial_conn->isOpen() ? serial_conn->input_descriptor() : -1;
}

void SerialPacketHandler::listen_for_input() {
  {
    const std::unique_lock lock(serial_conn_mutex);
    if (serial_conn->isOpen()) {
      input_notified = serial_conn->set_input_notifier([this] { notify_input(); });
    }
  }
  notify_input();
}

void SerialPacketHandler::open_port() {
  // A simulation's clock lasts as long as its port: any other port runs in real time again.
  if (const auto adopted = adopted_clock.lock(); adopted && adopted == get_time_source()) {
    set_time_source(std::make_shared<TimeSource>());
  }
  adopted_clock.reset();

  std::unique_lock lock(serial_conn_mutex);
  ++link_changes;
  serial_conn->setPort(get_port_name());
  try {
    serial_conn->open();
  } catch (const NewTimeSourceException& signal) {
    lock.unlock();
    if (!signal.get_time_source()) {
      THROW_APP_EXCEPTION("simulated port", get_port_name(), "reported no clock");
    }
    set_time_source(signal.get_time_source());
    adopted_clock = signal.get_time_source();
  }
  if (lock.owns_lock()) {
    lock.unlock();
  }
  listen_for_input();
}

void SerialPacketHandler::close_port() {
  {
    const std::unique_lock lock(serial_conn_mutex);
    if (serial_conn->isOpen()) {
      ++link_changes;
      serial_conn->set_input_notifier({});
      serial_conn->close();
    }
    input_notified = false;
  }
  // A reader polling the closed descriptor looks again.
  notify_input();
}

}  // namespace vela
