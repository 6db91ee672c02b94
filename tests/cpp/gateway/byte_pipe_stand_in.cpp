// The USB link's byte pipe for the gateway's tests while the simulation library has none of its
// own (CMakeLists.txt compiles this file only then): the host queues bytes and wakes the
// firmware's reader; the firmware's output goes straight to the pipe's handler.
#include <mutex>

#include "mock/ChibiOS/ch.h"
#include "mock/vela/mock_connection.h"
#include "vela_mc/sys_lock_scope.h"
#include "vela_mc/thread_bases.h"

namespace vela::mock {

MockConnection::MockConnection(DataHandler& handler) : handler(handler) {}

void MockConnection::add_data(std::span<const std::byte> data) {
  {
    const std::lock_guard<std::mutex> lock(pipe_lock);
    bytes.insert(bytes.end(), data.begin(), data.end());
  }
  data_event.signal();
}

std::byte MockConnection::pop_data() {
  const std::lock_guard<std::mutex> lock(pipe_lock);
  const std::byte oldest = bytes.front();
  bytes.pop_front();
  return oldest;
}

bool MockConnection::is_all_data_processed() {
  const std::lock_guard<std::mutex> lock(pipe_lock);
  return bytes.empty();
}

void MockConnection::wait_data_thread_local() const {
  while (const_cast<MockConnection*>(this)->is_all_data_processed()) data_event.wait();
}

void MockConnection::set_reader_thread(HybridThread* reader) { reader_thread = reader; }

void MockConnection::on_plug() {
  if (reader_thread == nullptr) return;
  reader_thread->period_ticks = 0;
  if (reader_thread->thread == nullptr) return;  // not started: its first pass reads at once
  const utils::sys_lock_scope_t section;
  reader_thread->wait_next = false;
  chEvtSignalI(reader_thread->thread, 0);
}

}  // namespace vela::mock
