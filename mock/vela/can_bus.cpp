// The simulated CAN bus: connecting adapters, publishing frames to them, the frame history.
#include "mock/vela/can_bus.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <typeinfo>
#include <utility>

#include "app_utils/block_indent.h"
#include "app_utils/exception.h"
#include "app_utils/make_string.h"
#include "app_utils/type_names.h"
#include "mock/simulation_controller.h"
#include "mock/vela/can_wire.h"
#include "vela_comm/detail/spin_gate.h"
#include "vela_mc/can_adapter.h"

namespace comm::can {
namespace {

// The adapter's class name, its address and its node id: how connection lines name a node.
std::string node_text(const CANAdapter& adapter) {
  return app_utils::make_string(app_utils::parseTypeName(typeid(adapter).name()),
                                static_cast<const void*>(&adapter), adapter.get_node_id());
}

// Lets the receiving simulations' threads take a frame before its sender sends on, while the
// machine has cores to spare. On a busy machine a yield hands the core to another process for
// a whole scheduler slice at every frame (gateway and four controllers with their state feeds
// ran about ten times slower for it); a gate of its own tells when. Its threshold is above the
// few milliseconds a partner simulation sharing the core may take before it blocks.
void yield_to_receivers() {
  static vela::detail::SpinGate gate(std::chrono::milliseconds(5));
  const auto began = std::chrono::steady_clock::now();
  if (!gate.open(began)) return;
  sched_yield();
  gate.round_ended(began, std::chrono::steady_clock::now());
}

}  // namespace

CANBus::CANBus() = default;

// A loop outliving its bus ends at its next wake-up, and with nothing queued it no longer
// touches an adapter that may be gone with the bus's owners.
CANBus::~CANBus() {
  for (const std::unique_ptr<CANNode>& node : nodes) node->stop_delivery(/*keep_queued=*/false);
}

std::vector<std::unique_ptr<CANNode>>::iterator CANBus::find_node(const CANAdapter& adapter) {
  return std::find_if(nodes.begin(), nodes.end(), [&adapter](const std::unique_ptr<CANNode>& node) {
    return node->get_physical_id() == &adapter;
  });
}

CANNode* CANBus::connect_node(CANAdapter& adapter, vela::SimulationController& simulation) {
  std::lock_guard<std::mutex> held(bus_mutex);
  const bool found = find_node(adapter) != nodes.end();
  if (verbose_level.load() != 0) {
    const app_utils::BlockIndent line(app_utils::make_string(
        "comm::can::CANBus::connect_node", node_text(adapter), "(", nodes.size(),
        "node(s) on bus already)"));
  }
  if (found) THROW_APP_EXCEPTION("node is already connected");
  CANNode* node = nodes.emplace_back(std::make_unique<CANNode>(adapter, simulation)).get();
  simulation.inject_custom_task_ll(node->delivery_loop_task(),
                                   vela::SimulationController::run_now_value);
  return node;
}

void CANBus::disconnect_node(CANAdapter& adapter) {
  if (verbose_level.load() != 0) {
    const app_utils::BlockIndent line(
        app_utils::make_string("comm::can::CANBus::disconnect_node", node_text(adapter)));
  }
  std::lock_guard<std::mutex> held(bus_mutex);
  const auto node = find_node(adapter);
  if (node == nodes.end()) THROW_APP_EXCEPTION("node is not connected");
  (*node)->stop_delivery(/*keep_queued=*/true);
  nodes.erase(node);
}

bool CANBus::is_connected(const CANAdapter& adapter) const {
  std::lock_guard<std::mutex> held(bus_mutex);
  return std::any_of(nodes.begin(), nodes.end(), [&adapter](const std::unique_ptr<CANNode>& node) {
    return node->get_physical_id() == &adapter;
  });
}

std::size_t CANBus::num_connected_nodes() const {
  std::lock_guard<std::mutex> held(bus_mutex);
  return nodes.size();
}

std::chrono::nanoseconds CANBus::wire_backlog_seen_by(const void* sender) const {
  const auto own = std::find_if(nodes.begin(), nodes.end(), [sender](const std::unique_ptr<CANNode>& node) {
    return node->get_physical_id() == sender && node->runs();
  });
  if (own != nodes.end()) return (*own)->wire_backlog();
  std::chrono::nanoseconds backlog{0};
  for (const std::unique_ptr<CANNode>& node : nodes) backlog = std::max(backlog, node->wire_backlog());
  return backlog;
}

bool CANBus::countdown_passes(std::unordered_map<std::uint8_t, int>& countdowns,
                              std::uint8_t node_id) {
  const auto entry = countdowns.find(node_id);
  if (entry == countdowns.end()) return true;
  const int count = entry->second--;
  if (count != 0) return true;
  countdowns.erase(entry);
  return false;
}

std::chrono::nanoseconds CANBus::publish_frame(const can_frame_ptr& frame, std::uint8_t sender_id,
                                               const void* sender, can_baudrate_t baudrate) {
  if (verbose_level.load() > 1) log_frame(*frame, sender_id);
  const std::chrono::nanoseconds wire_time = frame_wire_time(frame->length, baudrate);
  std::chrono::nanoseconds carried_in{0};
  {
    std::lock_guard<std::mutex> held(bus_mutex);
    if (!countdown_passes(sender_drop_countdowns, sender_id)) return carried_in;
    carried_in = wire_backlog_seen_by(sender) + wire_time;
    for (const std::unique_ptr<CANNode>& node : nodes) {
      node->note_frame_on_wire(carried_in);
      if (node->get_physical_id() == sender) continue;
      if (!countdown_passes(receiver_drop_countdowns, node->get_node_id())) continue;
      node->receive_frame(frame, baudrate, wire_time);
    }
    bus_history.emplace_back(can_bus_frame_t{sender_id, frame});
  }
  yield_to_receivers();
  return carried_in;
}

void CANBus::print_history() const {
  for (const can_bus_frame_t& entry : get_bus_history()) log_frame(*entry.frame, entry.sender_id);
}

CANBus::history_t CANBus::get_bus_history() const {
  std::lock_guard<std::mutex> held(bus_mutex);
  return bus_history;
}

CANBus::history_t CANBus::take_history() {
  std::lock_guard<std::mutex> held(bus_mutex);
  // The fresh history reserves its room here, so publishing still never grows it.
  history_t taken(bus_history.capacity());
  std::swap(taken, bus_history);
  return taken;
}

void CANBus::clear_history(std::size_t capacity) {
  std::lock_guard<std::mutex> held(bus_mutex);
  if (capacity == 0) {
    bus_history.clear();
  } else {
    bus_history.reset(capacity);
  }
}

void CANBus::set_sender_drop_countdown(std::uint8_t node_id, int count) {
  std::lock_guard<std::mutex> held(bus_mutex);
  sender_drop_countdowns[node_id] = count;
}

void CANBus::set_receiver_drop_countdown(std::uint8_t node_id, int count) {
  std::lock_guard<std::mutex> held(bus_mutex);
  receiver_drop_countdowns[node_id] = count;
}

}  // namespace comm::can
