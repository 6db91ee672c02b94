// The simulated CAN bus between the firmware CAN adapters of several simulations of one
// process: every frame one adapter transmits is handed, as one shared read-only object, to
// every other adapter on the bus, whose delivery loop (a fiber of the receiving simulation)
// moves it into the adapter's receive ring as the controller's receive interrupt would. The bus
// checks that sender and receiver run at the same bit rate, can drop frames by per-node
// countdowns, keeps a history of the latest frames and logs traffic by verbose level.
//
// The wire: frames take the bus one after the other, in the order they are published, each for
// its wire time at the sender's bit rate (can_wire.h), and reach a node when the bus has carried
// them, never closer together than their wire times on that node's simulated clock. So a node
// gets frames no faster than a real bus could carry them, however fast the simulations'
// threads publish; a sender learns when the bus will have carried its frame, and a firmware
// sender waits for that with its transmit mailboxes (can_hw.h), so the frames waiting at the
// nodes stay few. The simulations' clocks need not agree (one tracking real time may have
// started later): every time is counted on each node's own clock from the moment of
// publishing, and a paused or stopped simulation holds nobody up.
//
// Like a real controller's acceptance filter, a node takes in only frames addressed to its
// adapter's node id or to all (255), so the traffic between other nodes never fills its ring.
//
// Lock order everywhere: the bus lock, then a node's lock, then an event's own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "app_utils/circular_vector.h"
#include "app_utils/record_enums.h"
#include "mock/sim_clock.h"
#include "vela_mc/can_frame.h"

class CANAdapter;

namespace vela {
class SimulationController;
}  // namespace vela

namespace comm::can {

using can_frame_ptr = std::shared_ptr<const rx_can_frame_t>;
using can_baudrate_t = CAN_Baudrate_wrapper_t::EnumType;

// One adapter on the bus: its receive queue, filled on the publishers' threads, and its
// delivery loop on the receiving simulation's thread. The queue, its lock and both events live
// in a state that the loop shares, so a node removed (or a bus destroyed) while its loop still
// runs frees nothing the loop uses.
class CANNode {
 public:
  using time_point = vela::sim_clock::time_point;

  // simulation: the receiving simulation, which runs the delivery loop and whose clock times
  // the deliveries; it outlives the node's time on the bus, as the adapter does.
  CANNode(CANAdapter& adapter, const vela::SimulationController& simulation);
  CANNode(const CANNode&) = delete;
  CANNode& operator=(const CANNode&) = delete;

  // Whether the receiving simulation runs (is neither paused nor stopped).
  bool runs() const;
  // How much longer the wire is busy as this node's clock sees it; zero while its simulation
  // does not run, so that its stopped clock holds nobody up. Under the bus lock.
  std::chrono::nanoseconds wire_backlog() const;
  // A frame takes the wire, carried in that time from now on this node's clock. Under the bus
  // lock, for every node.
  void note_frame_on_wire(std::chrono::nanoseconds carried_in);
  // Queues the last frame noted on the wire for delivery once it is carried, and at least its
  // wire time after the frame before, and wakes the loop; when it was sent at another bit rate
  // than the adapter's, writes the discrepancy line instead, and when it is addressed neither to
  // the adapter's node id nor to all, leaves it out. Under the bus lock.
  void receive_frame(can_frame_ptr frame, can_baudrate_t baudrate, std::chrono::nanoseconds wire_time);
  // Moves every queued frame that is due, oldest first, into the adapter in simulated
  // interrupt context.
  void process_frames();
  // Until the stop event: waits for the next frame to be due (only the calling fiber sleeps)
  // and moves it in; once stopped it moves in what is still queued at once and ends.
  void process_loop();
  // The loop ends at its next check of the stop event.
  void notify_disconnect();
  // Read live from the adapter, so an id assigned after connection counts at once.
  std::uint8_t get_node_id() const;
  CANAdapter* get_physical_id() const { return adapter; }

 private:
  friend class CANBus;
  struct Shared;

  // The delivery loop as a task that holds the shared state while it runs.
  std::function<void()> delivery_loop_task() const;
  // Signals the stop event, then wakes the loop, which moves what is still queued (or
  // nothing, without keep_queued) and ends.
  void stop_delivery(bool keep_queued);
  time_point now() const;

  CANAdapter* adapter;
  const vela::SimulationController& simulation;
  // On this node's clock, under the bus lock: when the wire is free, and when the latest frame
  // queued here is due.
  time_point wire_free{};
  time_point last_due{};
  std::shared_ptr<Shared> shared;
};

class CANBus {
 public:
  static constexpr std::size_t kHistoryCapacity = 1000;

  // One history entry: the node id the publisher gave, and the frame.
  struct can_bus_frame_t {
    std::uint8_t sender_id = 0;
    can_frame_ptr frame;
  };
  using history_t = circular_vector_t<can_bus_frame_t>;

  CANBus();
  ~CANBus();
  CANBus(const CANBus&) = delete;
  CANBus& operator=(const CANBus&) = delete;

  // Adds a node for adapter and injects its delivery loop into simulation, due now. Throws
  // "node is already connected". Callable from any thread.
  CANNode* connect_node(CANAdapter& adapter, vela::SimulationController& simulation);
  // Stops and removes the adapter's node; frames already queued still reach the adapter.
  // Throws "node is not connected".
  void disconnect_node(CANAdapter& adapter);
  bool is_connected(const CANAdapter& adapter) const;
  std::size_t num_connected_nodes() const;

  // Puts the frame on the wire after those before it and hands it to every node but the
  // sender's (sender compared by address), subject to the drop countdowns, each receiver's bit
  // rate and its acceptance filter; records it in the history, then yields the processor.
  // Returns how long from now the bus takes to carry it (zero for a frame the sender's
  // countdown drops). Throws what log_frame throws (verbose level 2 and above), delivering
  // nothing then.
  std::chrono::nanoseconds publish_frame(const can_frame_ptr& frame, std::uint8_t sender_id, const void* sender,
                                         can_baudrate_t baudrate);

  // An extended frame with zero-filled data. Throws "CAN (Extended) ID must not exceed 29
  // bits" and "max CAN payload exceeded: <length>" (more than 8 bytes).
  static can_frame_ptr make_frame(std::uint32_t id, const std::byte* data, std::uint8_t length);

  // The frame's log line, filtered by frame type and verbose level. Throws "inconsistent
  // sender_id: <id's sender> vs <sender_id>".
  void log_frame(const rx_can_frame_t& frame, std::uint8_t sender_id) const;
  // The log line of every history entry, oldest first (from a copy taken under the lock).
  void print_history() const;
  // A copy of the history taken under the bus lock.
  history_t get_bus_history() const;
  // The history, leaving it empty with its capacity: what a reader that consumes it uses, so
  // no frame published between reading and clearing is lost.
  history_t take_history();
  // Empties the history; a capacity above 0 becomes the new capacity.
  void clear_history(std::size_t capacity);

  // Drop countdowns by node id: N lets N more frames of that sender pass (reach that receiver)
  // and drops the next one, after which the entry is gone.
  void set_sender_drop_countdown(std::uint8_t node_id, int count);
  void set_receiver_drop_countdown(std::uint8_t node_id, int count);

  // 0 silent; 1 connections; 2 and above frames too (see log_frame).
  void set_verbose_level(int level) { verbose_level.store(level); }
  int get_verbose_level() const { return verbose_level.load(); }

 private:
  // Under the bus lock.
  std::vector<std::unique_ptr<CANNode>>::iterator find_node(const CANAdapter& adapter);
  // Under the bus lock: how much longer the wire is busy, on the sender's own clock when the
  // sender is a node whose simulation runs (the clock it waits on), else as the busiest view of
  // a running simulation has it. Each publish counts from every node's own clock, so taking
  // one view keeps the clocks' small differences from adding up.
  std::chrono::nanoseconds wire_backlog_seen_by(const void* sender) const;
  // Under the bus lock: whether the countdown of node_id in countdowns lets this frame pass.
  static bool countdown_passes(std::unordered_map<std::uint8_t, int>& countdowns,
                               std::uint8_t node_id);

  std::unordered_map<std::uint8_t, int> sender_drop_countdowns;    // bus_mutex
  std::unordered_map<std::uint8_t, int> receiver_drop_countdowns;  // bus_mutex
  std::atomic<int> verbose_level{0};
  mutable std::mutex bus_mutex;
  std::vector<std::unique_ptr<CANNode>> nodes;                     // bus_mutex
  history_t bus_history{kHistoryCapacity};                         // bus_mutex
};

}  // namespace comm::can
