// One direction of a simulated serial link. Host-to-device: the bytes the host side queues for
// the firmware's reader, which sleeps on the pipe's event while it is empty. Device-to-host:
// the bytes the firmware sent, polled by the host's reader. The simulated board owns four
// pipes and plugs its host-to-device ones into the simulation thread (device_links.h); the
// firmware's link mocks use the operations below from the fibers of that thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <span>

#include "fiber/event.h"
#include "vela_comm/packet_interfaces.h"

class HybridThread;

namespace vela::mock {

class MockConnection {
 public:
  explicit MockConnection(DataHandler& handler);
  MockConnection(const MockConnection&) = delete;
  MockConnection& operator=(const MockConnection&) = delete;

  // Appends one byte without waking a fiber or thread waiting on the pipe (the device-to-host
  // side is read by the host), then calls the listener.
  void add_data(std::byte data);
  // Appends the bytes in order, then signals the data event once, also for no bytes, and calls
  // the listener. A signal nobody waits for is remembered: the next wait returns at once.
  void add_data(std::span<const std::byte> data);
  // Keeps `listener` (empty for none) and calls it after each add_data and each notify_listener,
  // until replaced; once this returns, the previous listener is not running and is not called
  // again. Any thread; the listener must not block nor call back into the pipe.
  void set_listener(std::function<void()> listener);
  // Calls the listener, as when the pipe's reader must look again without new bytes.
  void notify_listener();
  // The oldest byte; call only when one is queued.
  std::byte pop_data();
  std::size_t available_data() const;
  // True when no byte is queued (a momentary answer).
  bool is_all_data_processed() const;
  // Returns once a byte is queued. On a fiber it suspends only that fiber meanwhile, so the
  // simulation goes on; on a plain thread it blocks the thread.
  void wait_data_thread_local() const;
  // The firmware thread that reads this pipe; null allowed. Kept across unplug and replug.
  void set_reader_thread(HybridThread* reader);
  // Makes the recorded reader read continuously and wakes it if it sleeps on its event.
  // Simulation thread only.
  void on_plug();
  // Lets the recorded reader sleep on its event after its current pass. Simulation thread
  // only.
  void on_unplug();
  // Clears the data event for a restarted firmware; queued bytes stay for it to read. Fibers
  // of the previous firmware instance left the event's waiter list when their scheduler
  // released them. The reader thread is forgotten too: it belonged to the previous instance,
  // whose threads are gone, and the restarted firmware records its own.
  void reset();

  // Receives the bytes the firmware sends on this link; not owned.
  DataHandler& handler;

 private:
  marl::Event data_event{marl::Event::Mode::Auto, false};
  mutable std::mutex pipe_lock;
  std::deque<std::byte> bytes;
  HybridThread* reader_thread = nullptr;
  std::mutex listener_lock;
  // Whether a listener is kept: lets the firmware's bytes skip the lock while nobody listens.
  std::atomic<bool> listening{false};
  std::function<void()> data_listener;  // listener_lock
};

}  // namespace vela::mock
