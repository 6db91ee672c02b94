// The exchanges of the packet transport: one request per reply id at a time, handed on first
// come, first served.
#include <thread>

#include "app_utils/exception.h"
#include "vela_comm/async_packet_handler.h"
#include "vela_comm/detail/spin_wait.h"

namespace vela {

void AsyncPacketHandler::begin_exchange(int reply_id) {
  std::unique_lock lock = detail::lock_spinning(rx_queue_mutex);
  exchange_t& exchange = exchanges[reply_id];
  const std::thread::id self = std::this_thread::get_id();
  if (!exchange.busy) {
    exchange.busy = true;
    exchange.holder = self;
    return;
  }
  if (exchange.holder == self) {
    // A collector that asks again for its own id would wait for itself.
    THROW_APP_EXCEPTION("a request of", reply_id_to_str(reply_id),
                        "cannot be sent while this thread awaits a reply of that id");
  }
  if (background_thread.is_current()) {
    // The holder waits for a reply that only this thread can route.
    THROW_APP_EXCEPTION("a request of", reply_id_to_str(reply_id),
                        "cannot wait on the reader for the one of another thread to get its reply");
  }
  ++waited_counts[reply_id];
  exchange_waiter_t waiter{self};
  (exchange.last != nullptr ? exchange.last->next : exchange.first) = &waiter;
  exchange.last = &waiter;
  exchange_cv.wait(lock, [&] { return waiter.granted || polling_call_abandoned(); });
  if (waiter.granted) {
    return;
  }
  // The reader waits for this polling call to end: it leaves the queue.
  exchange_waiter_t* before = nullptr;
  for (exchange_waiter_t* queued = exchange.first; queued != &waiter; queued = queued->next) {
    before = queued;
  }
  (before != nullptr ? before->next : exchange.first) = waiter.next;
  if (exchange.last == &waiter) {
    exchange.last = before;
  }
  THROW_APP_EXCEPTION("polling call abandoned while waiting for", reply_id_to_str(reply_id));
}

void AsyncPacketHandler::end_exchange(int reply_id) noexcept {
  {
    const auto lock = detail::lock_spinning(rx_queue_mutex);
    exchange_t& exchange = exchanges.find(reply_id)->second;  // made by begin_exchange
    exchange_waiter_t* const next = exchange.first;
    if (next == nullptr) {
      exchange.busy = false;
      exchange.holder = {};
      return;
    }
    exchange.first = next->next;
    if (exchange.first == nullptr) {
      exchange.last = nullptr;
    }
    exchange.holder = next->thread;
    next->granted = true;
  }
  exchange_cv.notify_all();
}

}  // namespace vela
