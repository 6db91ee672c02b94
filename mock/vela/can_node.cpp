// One adapter's end of the simulated CAN bus: the receive queue and the delivery loop.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app_utils/block_indent.h"
#include "app_utils/enumatic.h"
#include "fiber/event.h"
#include "mock/ChibiOS/ch.h"
#include "mock/vela/can_bus.h"
#include "vela_mc/can_adapter.h"

namespace comm::can {

// What the delivery loop shares with the node. The loop holds it through its own reference,
// so removing the node or destroying the bus while the loop waits frees none of it.
struct CANNode::Shared {
  explicit Shared(CANAdapter& adapter) : adapter(adapter) {}

  void process_frames() {
    std::lock_guard<std::mutex> held(lock);
    const ::mock::InterruptContextSwitch interrupt;
    for (const can_frame_ptr& frame : queue) {
      adapter.get_next_blank_frame() = *frame;
      adapter.can_msg_signals();
    }
    queue.clear();
  }

  // Nothing owning lives on the loop's stack across its wait: a simulation that ends releases
  // the waiting fiber without unwinding its stack.
  void process_loop() {
    while (!stop_event.isSignalled()) {
      frame_event.wait();
      process_frames();
    }
  }

  CANAdapter& adapter;
  std::mutex lock;
  std::vector<can_frame_ptr> queue;  // lock
  marl::Event stop_event{marl::Event::Mode::Auto, false};
  marl::Event frame_event{marl::Event::Mode::Auto, false};
};

CANNode::CANNode(CANAdapter& adapter)
    : adapter(&adapter), shared(std::make_shared<Shared>(adapter)) {}

void CANNode::receive_frame(can_frame_ptr frame, can_baudrate_t baudrate) {
  const can_baudrate_t own = adapter->get_baudrate();
  if (baudrate != own) {
    using names = Enumatic<can_baudrate_t>;
    const app_utils::BlockIndent line(
        std::string("CAN Bus - baudrate discrepancy: frame publish at ") +
        std::string(names::to_string(baudrate)) + " to " + std::to_string(get_node_id()) +
        " working at " + std::string(names::to_string(own)));
    return;
  }
  {
    std::lock_guard<std::mutex> held(shared->lock);
    shared->queue.push_back(std::move(frame));
  }
  shared->frame_event.signal();
}

void CANNode::process_frames() { shared->process_frames(); }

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
