// One adapter's end of the simulated CAN bus: its view of the wire, the receive queue and the
// delivery loop.
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_utils/block_indent.h"
#include "app_utils/enumatic.h"
#include "fiber/event.h"
#include "mock/ChibiOS/ch.h"
#include "mock/simulation_controller.h"
#include "mock/vela/can_bus.h"
#include "vela_mc/can_adapter.h"

namespace comm::can {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

// What the delivery loop shares with the node. The loop holds it through its own reference,
// so removing the node or destroying the bus while the loop waits frees none of it.
struct CANNode::Shared {
  struct queued_frame_t {
    can_frame_ptr frame;
    time_point due;  // on the receiving simulation's clock
  };

  Shared(CANAdapter& adapter, const vela::sim_clock& clock) : adapter(adapter), clock(clock) {}

  // Moves the frames due by now (every frame with `all`) into the adapter; the time until the
  // next queued one is due, or nothing when none is left. The queue keeps its room, so a warm
  // queue allocates nothing.
  std::optional<microseconds> deliver(bool all) {
    std::lock_guard<std::mutex> held(lock);
    const time_point now = clock.time_now();
    const auto first_not_due =
        all ? queue.end()
            : std::find_if(queue.begin(), queue.end(), [now](const queued_frame_t& queued) { return queued.due > now; });
    if (first_not_due != queue.begin()) {
      const ::mock::InterruptContextSwitch interrupt;
      for (auto queued = queue.begin(); queued != first_not_due; ++queued) {
        adapter.get_next_blank_frame() = *queued->frame;
        adapter.can_msg_signals();
      }
      queue.erase(queue.begin(), first_not_due);
    }
    if (queue.empty()) return std::nullopt;
    return std::chrono::ceil<microseconds>(queue.front().due - now);
  }

  // Nothing owning lives on the loop's stack across its wait: a simulation that ends releases
  // the waiting fiber without unwinding its stack.
  void process_loop() {
    while (!stop_event.isSignalled()) {
      if (const std::optional<microseconds> next_due = deliver(false)) {
        frame_event.wait_for(*next_due);
      } else {
        frame_event.wait();
      }
    }
    // Frames the bus carried before the node left still arrive.
    deliver(true);
  }

  CANAdapter& adapter;
  const vela::sim_clock& clock;
  std::mutex lock;
  std::vector<queued_frame_t> queue;  // lock; due times ascending
  marl::Event stop_event{marl::Event::Mode::Auto, false};
  marl::Event frame_event{marl::Event::Mode::Auto, false};
};

CANNode::CANNode(CANAdapter& adapter, const vela::SimulationController& simulation)
    : adapter(&adapter), simulation(simulation), shared(std::make_shared<Shared>(adapter, simulation.get_clock())) {}

CANNode::time_point CANNode::now() const { return simulation.get_clock().time_now(); }

bool CANNode::runs() const { return simulation.is_running() && !simulation.is_paused(); }

nanoseconds CANNode::wire_backlog() const {
  if (!runs()) return nanoseconds{0};
  return std::max(wire_free - now(), nanoseconds{0});
}

void CANNode::note_frame_on_wire(nanoseconds carried_in) { wire_free = now() + carried_in; }

void CANNode::receive_frame(can_frame_ptr frame, can_baudrate_t baudrate, nanoseconds wire_time) {
  const can_baudrate_t own = adapter->get_baudrate();
  if (baudrate != own) {
    using names = Enumatic<can_baudrate_t>;
    const app_utils::BlockIndent line(
        std::string("CAN Bus - baudrate discrepancy: frame publish at ") +
        std::string(names::to_string(baudrate)) + " to " + std::to_string(get_node_id()) +
        " working at " + std::string(names::to_string(own)));
    return;
  }
  if (frame->id_kind == kExtendedId) {
    const auto destination = static_cast<std::uint8_t>(frame->id);
    if (destination != CANAdapter::kBroadcastId && destination != get_node_id()) return;
  }
  // A node whose clock stood still while the wire went on (it was paused, or its simulation
  // lags) still gets its frames one wire time apart.
  last_due = std::max(wire_free, last_due + wire_time);
  {
    std::lock_guard<std::mutex> held(shared->lock);
    shared->queue.push_back({std::move(frame), last_due});
  }
  shared->frame_event.signal();
}

void CANNode::process_frames() { shared->deliver(false); }

void CANNode::process_loop() { shared->process_loop(); }

std::function<void()> CANNode::delivery_loop_task() const {
  return [loop_state = shared] { loop_state->process_loop(); };
}

void CANNode::notify_disconnect() { shared->stop_event.signal(); }

void CANNode::stop_delivery(bool keep_queued) {
  if (!keep_queued) {
    std::lock_guard<std::mutex> held(shared->lock);
    shared->queue.clear();
  }
  notify_disconnect();
  shared->frame_event.signal();
}

std::uint8_t CANNode::get_node_id() const { return adapter->get_node_id(); }

}  // namespace comm::can
