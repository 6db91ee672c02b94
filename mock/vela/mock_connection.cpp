// The byte pipe of a simulated serial link.
#include "mock/vela/mock_connection.h"

#include "mock/ChibiOS/ch.h"
#include "vela_mc/sys_lock_scope.h"
#include "vela_mc/thread_bases.h"

namespace vela::mock {

MockConnection::MockConnection(DataHandler& handler) : handler(handler) {}

void MockConnection::add_data(std::byte data) {
  {
    const std::lock_guard<std::mutex> lock(pipe_lock);
    bytes.push_back(data);
  }
  // Called once pipe_lock is released, so a listener may read the pipe through pop_data or
  // available_data without deadlocking on it.
  notify_listener();
}

void MockConnection::add_data(std::span<const std::byte> data) {
  {
    const std::lock_guard<std::mutex> lock(pipe_lock);
    bytes.insert(bytes.end(), data.begin(), data.end());
  }
  data_event.signal();
  notify_listener();
}

// Waits for a running listener to return, so a listener must not call this on its own connection:
// listener_lock is not recursive. An empty function removes the listener.
void MockConnection::set_listener(std::function<void()> listener) {
  const std::lock_guard<std::mutex> lock(listener_lock);
  data_listener = std::move(listener);
  listening.store(static_cast<bool>(data_listener));
}

void MockConnection::notify_listener() {
  if (!listening.load()) return;
  // Called under the lock so that a listener replaced by set_listener is never called after.
  const std::lock_guard<std::mutex> lock(listener_lock);
  // Checked again because set_listener may have emptied it between the load above and taking the
  // lock.
  if (data_listener) data_listener();
}

std::byte MockConnection::pop_data() {
  const std::lock_guard<std::mutex> lock(pipe_lock);
  // Needs a non-empty pipe, as front() on an empty container is undefined.
  const std::byte oldest = bytes.front();
  bytes.pop_front();
  return oldest;
}

std::size_t MockConnection::available_data() const {
  const std::lock_guard<std::mutex> lock(pipe_lock);
  return bytes.size();
}

bool MockConnection::is_all_data_processed() const { return available_data() == 0; }

void MockConnection::wait_data_thread_local() const {
  while (is_all_data_processed()) data_event.wait();
}

void MockConnection::set_reader_thread(HybridThread* reader) { reader_thread = reader; }

// Replaces the infinite period left by on_unplug and signals a reader already started, so that it
// need not wait out the old period.
void MockConnection::on_plug() {
  if (reader_thread == nullptr) return;
  reader_thread->period_ticks = 0;
  if (reader_thread->thread == nullptr) return;  // not started: its first pass reads at once
  const utils::sys_lock_scope_t section;
  reader_thread->wait_next = false;
  chEvtSignalI(reader_thread->thread, 0);
}

void MockConnection::on_unplug() {
  if (reader_thread == nullptr) return;
  reader_thread->period_ticks = TIME_INFINITE;
}

// With no reader, on_plug and on_unplug do nothing until set_reader_thread is called again.
void MockConnection::reset() {
  data_event.clear();
  reader_thread = nullptr;
}

}  // namespace vela::mock
