// The simulated board's serial links, payload queues, resets and thread hooks.
#include "mock/vela/comm_sim_controller.h"

#include <algorithm>
#include <iostream>

#include "app_utils/block_indent.h"
#include "app_utils/exception.h"
#include "mock/vela_mc/can_hw.h"
#include "mock/vela_mc/device_links.h"
#include "mock/vela_mc/serial_links.h"

namespace vela {

namespace {
using connection_t = MockCommInterface::connection_t;

std::string_view type_name(connection_t type) { return Enumatic<connection_t>::to_string(type); }
}  // namespace

CommSimController::CommSimController(std::function<void()> main_function, std::string_view name)
    : SimulationController(std::move(main_function), name),
      uart_output(*this, uart_output_pipe, sent_uart_payloads),
      usb_input(*this),
      uart_input(uart_output),
      usb_output(*this),
      uart_output_pipe(uart_output),
      can_endpoint(*this, can_frames, can_buffers) {}

CommSimController::~CommSimController() {
  try {
    stop();
  } catch (const std::exception& error) {
    std::cerr << get_name() << ": simulation error dropped at destruction: " << error.what() << std::endl;
  }
  // The hosts' readers look again and find the board gone.
  usb_output.notify_listener();
  uart_output_pipe.notify_listener();
}

void CommSimController::init_mock_sim(bool track_real_time, const connection_t* connection) {
  // One turn: another thread's run between the start-up and the resume would lose its condition.
  const run_turn_t turn(*this);
  run_until_init_done();
  if (connection != nullptr) plug(*connection);
  set_track_real_time(track_real_time);
  resume(true);
}

void CommSimController::run_until_init_done() {}
bool CommSimController::has_can() const { return false; }
bool CommSimController::has_usb() const { return false; }
bool CommSimController::has_uart() const { return false; }

// ---- Links ----------------------------------------------------------------------------------

bool CommSimController::has_serial(connection_t type) const {
  switch (type) {
    case ConnectionType_wrapper_t::USB:
      return has_usb();
    case ConnectionType_wrapper_t::UART:
      return has_uart();
    default:
      return false;
  }
}

bool CommSimController::is_plugged(connection_t type) const {
  switch (type) {
    case ConnectionType_wrapper_t::USB:
      return is_usb_plugged();
    case ConnectionType_wrapper_t::UART:
      return is_uart_plugged();
    case ConnectionType_wrapper_t::CAN:
      return is_can_plugged();
    default:
      return false;
  }
}

void CommSimController::plug(connection_t type) {
  switch (type) {
    case ConnectionType_wrapper_t::USB:
      return plug_usb();
    case ConnectionType_wrapper_t::UART:
      return plug_uart();
    case ConnectionType_wrapper_t::CAN:
      return plug_can();
    default:
      THROW_APP_EXCEPTION("unsupported");
  }
}

void CommSimController::unplug(connection_t type) {
  switch (type) {
    case ConnectionType_wrapper_t::USB:
      return unplug_usb();
    case ConnectionType_wrapper_t::UART:
      return unplug_uart();
    case ConnectionType_wrapper_t::CAN:
      return unplug_can();
    default:
      THROW_APP_EXCEPTION("unsupported");
  }
}

void CommSimController::log_link_operation(std::string_view operation) const {
  if (get_verbose() == 0) return;
  app_utils::BlockIndent(app_utils::make_string("[" + get_name() + "]", "vela::CommSimController::" + std::string(operation)));
}

void CommSimController::plug_usb() {
  log_link_operation("plug_usb");
  HybridThread* reader = nullptr;
  {
    const std::lock_guard lock(slot_mutex);
    if (usb_slot == nullptr && set_cable_while_restarting(saved_usb_plugged, true)) return;
    if (usb_slot == nullptr || reader_slot == nullptr) THROW_APP_EXCEPTION("sim init not done");
    *usb_slot = &usb_input;
    reader = *reader_slot;
  }
  // Without a reader yet, the firmware's USB start-up finds the pipe and wakes itself. The
  // pipe's reader is recorded on the simulation thread, where the firmware records it too,
  // and read when the task runs: a reset in between has replaced the firmware and its reader.
  if (reader == nullptr) return;
  inject_custom_task_ll(
      [this] {
        if (HybridThread* const current = mock::usb_reader) {
          usb_input.set_reader_thread(current);
          usb_input.on_plug();
        }
      },
      run_now_value);
}

void CommSimController::unplug_usb() {
  log_link_operation("unplug_usb");
  {
    const std::lock_guard lock(slot_mutex);
    if (usb_slot == nullptr) {
      if (!set_cable_while_restarting(saved_usb_plugged, false)) THROW_APP_EXCEPTION("sim init not done");
      usb_output.notify_listener();
      return;
    }
    *usb_slot = nullptr;
  }
  usb_output.notify_listener();
  inject_custom_task_ll([this] { usb_input.on_unplug(); }, run_now_value);
}

void CommSimController::plug_uart() {
  log_link_operation("plug_uart");
  {
    const std::lock_guard lock(slot_mutex);
    if (uart_slot == nullptr && set_cable_while_restarting(saved_uart_plugged, true)) return;
    if (uart_slot == nullptr) THROW_APP_EXCEPTION("sim init not done");
    *uart_slot = &uart_input;
  }
  // A UART the firmware started while unplugged (at its start-up, before a mock port plugs it)
  // has no receive task left; the UART mock starts one on the simulation thread.
  inject_custom_task_ll([] { mock::on_uart_plugged(); }, run_now_value);
}

void CommSimController::unplug_uart() {
  log_link_operation("unplug_uart");
  {
    const std::lock_guard lock(slot_mutex);
    if (uart_slot == nullptr && !set_cable_while_restarting(saved_uart_plugged, false)) {
      THROW_APP_EXCEPTION("sim init not done");
    }
    if (uart_slot != nullptr) *uart_slot = nullptr;
  }
  uart_output_pipe.notify_listener();
}

bool CommSimController::is_usb_plugged() const {
  const std::lock_guard lock(slot_mutex);
  return serial_link_plugged(usb_slot, saved_usb_plugged);
}

bool CommSimController::is_uart_plugged() const {
  const std::lock_guard lock(slot_mutex);
  return serial_link_plugged(uart_slot, saved_uart_plugged);
}

bool CommSimController::serial_link_plugged(const std::atomic<mock::MockConnection*>* slot,
                                            const std::atomic<bool>& plugged_at_reset) const {
  if (slot != nullptr) return slot->load() != nullptr;
  // Between a reset and the restarted firmware no thread holds the link variables; the cable
  // stays in all the same. A host that saw the link unplugged for that moment would give it up.
  return plugged_at_reset.load() && is_running();
}

bool CommSimController::set_cable_while_restarting(std::atomic<bool>& plugged_at_reset, bool plugged) {
  // Running without the link variables: between a reset and the restarted firmware, which
  // plugs the links as their cables are.
  if (!is_running()) return false;
  plugged_at_reset = plugged;
  return true;
}

bool CommSimController::has_firmware_on_links() const {
  const std::lock_guard lock(slot_mutex);
  return usb_slot != nullptr;
}

// ---- Bytes ----------------------------------------------------------------------------------

bool CommSimController::receive_bytes(connection_t type, std::span<const std::byte> bytes) {
  if (!is_plugged(type)) return false;
  // A processor in reset takes nothing; the restarted firmware starts with an empty input.
  if (!has_firmware_on_links()) return true;
  switch (type) {
    case ConnectionType_wrapper_t::USB:
      usb_input.add_data(bytes);
      return true;
    case ConnectionType_wrapper_t::UART:
      uart_input.add_data(bytes);
      return true;
    default:
      THROW_APP_EXCEPTION("wrong connection type:", type_name(type));
  }
}

bool CommSimController::receive_bytes_serial(std::span<const std::byte> bytes) {
  if (is_usb_plugged()) return receive_bytes(ConnectionType_wrapper_t::USB, bytes);
  if (is_uart_plugged()) return receive_bytes(ConnectionType_wrapper_t::UART, bytes);
  THROW_APP_EXCEPTION("board not plugged-in");
}

mock::MockConnection& CommSimController::output_pipe(connection_t type) {
  return type == ConnectionType_wrapper_t::UART ? uart_output_pipe : usb_output;
}

const mock::MockConnection& CommSimController::output_pipe(connection_t type) const {
  return type == ConnectionType_wrapper_t::UART ? uart_output_pipe : usb_output;
}

bool CommSimController::available_bytes(connection_t type, std::size_t& count) const {
  if (!is_plugged(type)) return false;
  count = output_pipe(type).available_data();
  return true;
}

bool CommSimController::pop_bytes(connection_t type, std::span<std::byte>& bytes) {
  if (!is_plugged(type)) return false;
  mock::MockConnection& pipe = output_pipe(type);
  // The host's reader is the only one taking bytes, so the count only grows meanwhile.
  const std::size_t moved = std::min(pipe.available_data(), bytes.size());
  for (std::size_t i = 0; i < moved; ++i) bytes[i] = pipe.pop_data();
  bytes = bytes.first(moved);
  return true;
}

void CommSimController::set_output_listener(connection_t type, std::function<void()> listener) {
  output_pipe(type).set_listener(std::move(listener));
}

bool CommSimController::inputs_drained() const {
  return usb_input.is_all_data_processed() && uart_input.is_all_data_processed();
}

// ---- Payloads -------------------------------------------------------------------------------

void CommSimController::push_payload(std::deque<payload_t>& queue, std::span<const std::byte> payload) {
  if (queue.size() == kPayloadQueueCapacity) queue.pop_front();
  queue.emplace_back(payload.begin(), payload.end());
}

void CommSimController::send_to_vela(std::deque<payload_t>& received, std::span<const std::byte> payload,
                                     bool wait) {
  {
    const std::lock_guard lock(payload_mutex);
    push_payload(received, payload);
  }
  send_packet(payload.data(), payload.size());
  if (wait) wait_messages_processed();
}

void CommSimController::send_to_vela_USB(std::span<const std::byte> payload, bool wait) {
  send_to_vela(received_usb_payloads, payload, wait);
}

void CommSimController::send_to_vela_UART(std::span<const std::byte> payload, bool wait) {
  send_to_vela(received_uart_payloads, payload, wait);
}

CommSimController::payload_t CommSimController::pop_payload(std::deque<payload_t>& queue) {
  const std::lock_guard lock(payload_mutex);
  if (queue.empty()) THROW_APP_EXCEPTION();
  payload_t oldest = std::move(queue.front());
  queue.pop_front();
  return oldest;
}

std::size_t CommSimController::count_payloads(const std::deque<payload_t>& queue) const {
  const std::lock_guard lock(payload_mutex);
  return queue.size();
}

CommSimController::payload_t CommSimController::pop_sent_usb_payloads() { return pop_payload(sent_usb_payloads); }
CommSimController::payload_t CommSimController::pop_sent_uart_payloads() { return pop_payload(sent_uart_payloads); }
CommSimController::payload_t CommSimController::pop_received_usb_payloads() {
  return pop_payload(received_usb_payloads);
}
CommSimController::payload_t CommSimController::pop_received_uart_payloads() {
  return pop_payload(received_uart_payloads);
}
std::size_t CommSimController::num_sent_usb_payloads() const { return count_payloads(sent_usb_payloads); }
std::size_t CommSimController::num_sent_uart_payloads() const { return count_payloads(sent_uart_payloads); }
std::size_t CommSimController::num_received_usb_payloads() const { return count_payloads(received_usb_payloads); }
std::size_t CommSimController::num_received_uart_payloads() const {
  return count_payloads(received_uart_payloads);
}

void CommSimController::clear_sent_usb_payloads() {
  const std::lock_guard lock(payload_mutex);
  sent_usb_payloads.clear();
}

void CommSimController::clear_received_usb_payloads() {
  const std::lock_guard lock(payload_mutex);
  received_usb_payloads.clear();
}

// ---- Resets ---------------------------------------------------------------------------------

void CommSimController::wait_num_reboots(std::size_t n) {
  run_while([this, n] { return num_reboots() < n; });
  run_until_init_done();
}

bool CommSimController::filter_out_error(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const reboot_exception_t& reset) {
    app_utils::BlockIndent(app_utils::make_string("-------", get_name(), "is rebooting -------"));
    // A host that reads the count, then the flag, then finds the link down knows from one or the
    // other whether this restart is why. The restarted firmware clears it once ready.
    restarting = true;
    reboot_count.fetch_add(1);
    inject_firmware_task([this] { restarting = false; });
    on_reboot_exception(reset);
    return true;
  } catch (...) {
    return false;
  }
}

void CommSimController::on_reboot_exception(const reboot_exception_t&) { remove_from_can_bus(); }

// A reset drops the pending task that would have ended a restart.
void CommSimController::reset() {
  SimulationController::reset();
  restarting = false;
}

// ---- Firmware output ------------------------------------------------------------------------

void CommSimController::record_sent_payload(std::deque<payload_t>& queue, const std::byte* data,
                                            std::size_t length) {
  {
    const std::lock_guard lock(payload_mutex);
    push_payload(queue, {data, length});
  }
  notify_waiting_threads();
}

void CommSimController::process_byte(std::byte b) {
  usb_output.add_data(b);
  BufferedPacketHandler<512>::process_byte(b);
}

void CommSimController::process_impl(const std::byte* data, std::size_t length) {
  record_sent_payload(sent_usb_payloads, data, length);
  on_firmware_payload(data, length);
}

void CommSimController::on_firmware_payload(const std::byte*, std::size_t) {}

void CommSimController::send_impl(const std::byte* data, std::size_t length) {
  receive_bytes_serial({data, length});
}

void CommSimController::LinkOutput::process_byte(std::byte b) {
  output.add_data(b);
  BufferedPacketHandler<512>::process_byte(b);
}

void CommSimController::LinkOutput::process_impl(const std::byte* data, std::size_t length) {
  board.record_sent_payload(sent, data, length);
  board.on_firmware_payload(data, length);
}

void CommSimController::process_packet(std::span<const std::byte> packet, PacketSender*) {
  can_packets.emplace_back(packet.begin(), packet.end());
}

// ---- Thread hooks ---------------------------------------------------------------------------

void CommSimController::sim_thread_local_init_hook() {
  SimulationController::sim_thread_local_init_hook();
  usb_input.reset();
  uart_input.reset();
  {
    const std::lock_guard lock(slot_mutex);
    reader_slot = &mock::usb_reader;
    usb_slot = &mock::usb_connection;
    uart_slot = &mock::uart_connection;
    bus_slot = &mock::plugged_can_bus;
    adapter_slot = &mock::initialized_can_adapter;
    uart_link_slot = &mock::started_uart_link;
    // Plugged again in the same step: a host looking in between would find the serial links
    // unplugged. The plug calls below do the rest.
    if (saved_usb_plugged) *usb_slot = &usb_input;
    if (saved_uart_plugged) *uart_slot = &uart_input;
  }
  // Also this thread's CANAdapter::instance until the firmware initialises its own adapter.
  can_endpoint.init_base(1, true);
  if (saved_usb_plugged) plug_usb();
  if (saved_uart_plugged) plug_uart();
  if (saved_can_plugged) plug_can();
}

void CommSimController::sim_thread_local_deinit_hook() {
  saved_can_plugged = is_can_plugged();
  {
    const std::lock_guard lock(slot_mutex);
    // Taken with the links in one step: a cable pulled meanwhile is either seen here or pulled
    // from the restart.
    saved_usb_plugged = serial_link_plugged(usb_slot, saved_usb_plugged);
    saved_uart_plugged = serial_link_plugged(uart_slot, saved_uart_plugged);
    if (usb_slot != nullptr) *usb_slot = nullptr;
    if (uart_slot != nullptr) *uart_slot = nullptr;
    // The link belongs to this firmware instance; a restarted one enters its own.
    if (uart_link_slot != nullptr) *uart_link_slot = nullptr;
    remove_from_can_bus_locked();
    if (bus_slot != nullptr) *bus_slot = nullptr;
    reader_slot = nullptr;
    usb_slot = nullptr;
    uart_slot = nullptr;
    bus_slot = nullptr;
    adapter_slot = nullptr;
    uart_link_slot = nullptr;
  }
  SimulationController::sim_thread_local_deinit_hook();
}

}  // namespace vela
