// The simulated board's CAN attachment (the firmware's adapter on a shared bus, the board's own
// endpoint) and its link counters.
#include <algorithm>
#include <utility>

#include "app_utils/block_indent.h"
#include "app_utils/exception.h"
#include "mock/vela/can_bus.h"
#include "mock/vela/comm_sim_controller.h"
#include "mock/vela_mc/can_hw.h"
#include "mock/vela_mc/serial_links.h"
#include "vela_mc/uart_adapter.h"

namespace vela {

// Puts the firmware's CAN adapter and the board's own endpoint on a bus that several boards can
// share, and reports on the board's links. can_bus holds the bus itself, while bus_slot and
// adapter_slot lead to the simulation thread's variables and are null while no firmware runs. A
// bus is set at most once, before the first plug, or else plugging creates one. Unplugging empties
// the slot but leaves can_bus set, so a later plug returns to the same bus.
void CommSimController::set_can_bus_locked(std::shared_ptr<comm::can::CANBus> bus) {
  if (can_bus) THROW_APP_EXCEPTION("can bus already set");
  if (!bus) bus = std::make_shared<comm::can::CANBus>();
  // The level belongs to the bus and so applies to every board on it; a board with verbosity 0
  // leaves it as it was.
  if (const int verbosity = get_verbose(); verbosity != 0) bus->set_verbose_level(verbosity);
  can_bus = std::move(bus);
}

void CommSimController::set_can_bus(std::shared_ptr<comm::can::CANBus> bus) {
  const std::lock_guard lock(slot_mutex);
  set_can_bus_locked(std::move(bus));
}

void CommSimController::set_can_bus_from(const CommSimController& other) {
  std::shared_ptr<comm::can::CANBus> bus;
  {
    // The other board's lock is released before set_can_bus takes this one's, so two boards doing
    // this to each other cannot deadlock.
    const std::lock_guard lock(other.slot_mutex);
    bus = other.can_bus;
  }
  // Passed on, a null bus would make set_can_bus create a new one, and the boards would sit on
  // separate buses.
  if (!bus) THROW_APP_EXCEPTION("can bus not set on", other.get_name());
  set_can_bus(std::move(bus));
}

void CommSimController::plug_can() {
  log_link_operation("plug_can");
  // Held throughout: the slots lead to the simulation thread's variables, which a stop on
  // that thread would take away meanwhile.
  const std::lock_guard lock(slot_mutex);
  if (bus_slot == nullptr) THROW_APP_EXCEPTION("sim init not done");
  if (!can_bus) set_can_bus_locked(nullptr);
  *bus_slot = can_bus.get();
  can_endpoint.set_bus(can_bus.get());
  // A firmware that has not initialised its CAN hardware yet joins the plugged bus when it does.
  if (CANAdapter* const adapter = adapter_slot->load()) can_bus->connect_node(*adapter, *this);
}

void CommSimController::unplug_can() {
  log_link_operation("unplug_can");
  const std::lock_guard lock(slot_mutex);
  if (bus_slot == nullptr) THROW_APP_EXCEPTION("sim init not done");
  CANAdapter* const adapter = adapter_slot->load();
  // Either may be null: the adapter before the firmware has initialised its CAN hardware, the bus
  // when the board is already unplugged.
  if (comm::can::CANBus* const bus = bus_slot->load(); adapter != nullptr && bus != nullptr) {
    bus->disconnect_node(*adapter);
  }
  *bus_slot = nullptr;
}

// Also false between a reset and the restarted firmware, so the deinit hook saves this answer
// before it clears the slots.
bool CommSimController::is_can_plugged() const {
  const std::lock_guard lock(slot_mutex);
  return bus_slot != nullptr && bus_slot->load() != nullptr;
}

// Takes the adapter off the bus but leaves the bus slot set: after a reboot the board still counts
// as plugged, and the init hook plugs it in again.
void CommSimController::remove_from_can_bus() {
  const std::lock_guard lock(slot_mutex);
  remove_from_can_bus_locked();
}

// The caller holds slot_mutex. A reboot gets here twice, from on_reboot_exception and from the
// deinit hook; the is_connected check makes the second call do nothing.
void CommSimController::remove_from_can_bus_locked() {
  if (bus_slot == nullptr || adapter_slot == nullptr) return;
  CANAdapter* const adapter = adapter_slot->load();
  comm::can::CANBus* const bus = bus_slot->load();
  if (adapter != nullptr && bus != nullptr && bus->is_connected(*adapter)) bus->disconnect_node(*adapter);
}

void CommSimController::process_can() {
  if (!is_can_plugged()) return;
  // Taken in one step under the bus's lock: a frame published meanwhile waits for the next call.
  const comm::can::CANBus::history_t history = can_bus->take_history();
  for (const comm::can::CANBus::can_bus_frame_t& entry : history) can_endpoint.process_frame(*entry.frame);
}

CommSimController::rx_tx_stats_t CommSimController::link_stats() const {
  rx_tx_stats_t stats = get_rx_tx_stats();
  const rx_tx_stats_t uart = uart_output.get_rx_tx_stats();
  // A high-water mark, so the larger one counts: 40 and 90 give 90, not 130.
  stats.rx_max_write_pos = std::max(stats.rx_max_write_pos, uart.rx_max_write_pos);
  stats.num_resets_on_timeout += uart.num_resets_on_timeout;
  stats.num_out_of_space += uart.num_out_of_space;
  stats.num_rx_packets += uart.num_rx_packets;
  stats.invalid_count += uart.invalid_count;
  // num_tx_packets stays the board's own count, because payloads for USB and UART both leave
  // through its send_packet.
  return stats;
}

void CommSimController::print_comm_status() {
  const rx_tx_stats_t stats = link_stats();
  app_utils::BlockIndent(app_utils::make_string("# rx packets        :", stats.num_rx_packets));
  app_utils::BlockIndent(app_utils::make_string("# tx packets        :", stats.num_tx_packets));
  app_utils::BlockIndent(app_utils::make_string("# resets on timeout :", stats.num_resets_on_timeout));
  app_utils::BlockIndent(app_utils::make_string("# invalid count     :", stats.invalid_count));
  app_utils::BlockIndent(app_utils::make_string("# out of space      :", stats.num_out_of_space));
  app_utils::BlockIndent(app_utils::make_string("rx max write pos    :", stats.rx_max_write_pos));
}

void CommSimController::validate_comm_stats() const {
  const rx_tx_stats_t stats = link_stats();
  if (stats.num_resets_on_timeout != 0) THROW_APP_EXCEPTION("resets_on_timeout");
  if (stats.num_out_of_space != 0) THROW_APP_EXCEPTION("num_out_of_space");
  if (stats.invalid_count != 0) THROW_APP_EXCEPTION("invalid_count");
  const std::lock_guard lock(slot_mutex);
  // Without running firmware only the counters above are checked.
  if (uart_link_slot == nullptr || adapter_slot == nullptr) return;
  if (const UARTAdapter* const uart = uart_link_slot->load()) {
    if (const std::uint64_t dropped = uart->dropped_byte_count(); dropped != 0) {
      THROW_APP_EXCEPTION(dropped, "UART dropped bytes");
    }
  }
  if (const CANAdapter* const adapter = adapter_slot->load()) {
    if (const std::uint64_t dropped = adapter->rx_frame_drop_count(); dropped != 0) {
      THROW_APP_EXCEPTION(dropped, "CAN dropped frames");
    }
    if (const std::uint64_t refused = adapter->rx_invalid_crc_count(); refused != 0) {
      THROW_APP_EXCEPTION(refused, "CAN invalid CRCs");
    }
    if (const std::uint64_t refused = adapter->rx_multi_frame_drop_count(); refused != 0) {
      THROW_APP_EXCEPTION(refused, "CAN multi-frame drops");
    }
  }
}

}  // namespace vela
