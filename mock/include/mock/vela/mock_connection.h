// One direction of a simulated serial link: the bytes the host side queues for the firmware's
// reader, which sleeps on the pipe's event while it is empty, and the handler that receives
// the bytes the firmware sends. The device simulation owns the pipes and plugs them into the
// simulation thread (mock/vela_mc/device_links.h); the firmware's link mocks use the
// operations below from the fibers of that thread.
#pragma once

#include <cstddef>
#include <deque>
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

  // Appends the bytes in order, then signals the data event once.
  void add_data(std::span<const std::byte> data);
  // The oldest byte; call only when one is queued.
  std::byte pop_data();
  // True when no byte is queued (a momentary answer).
  bool is_all_data_processed();
  // Returns once a byte is queued; on a fiber it suspends only that fiber meanwhile.
  void wait_data_thread_local() const;
  // The firmware thread that reads this pipe; null allowed.
  void set_reader_thread(HybridThread* reader);
  // Wakes the recorded reader for continuous reading.
  void on_plug();

  // Receives the bytes the firmware sends on this link.
  DataHandler& handler;

 private:
  marl::Event data_event{marl::Event::Mode::Auto, false};
  mutable std::mutex pipe_lock;
  std::deque<std::byte> bytes;
  HybridThread* reader_thread = nullptr;
};

}  // namespace vela::mock
