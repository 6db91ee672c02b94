// The exchanges of the packet transport: one request per reply id at a time, handed on first
// come, first served.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app_utils/exception.h"
#include "call_turn.h"
#include "vela_comm/async_packet_handler.h"
#include "vela_comm/detail/spin_wait.h"
#include "vela_comm/timeout_exception.h"
#include "wait_bounds.h"

namespace vela {
namespace {

// A kept hold that a take ending kept holds ends goes to that take itself, ahead of the threads
// queued for the id: the take ends the pattern that the kept hold's packets still belong to (a
// move of the node whose samples still come), and a waiter handed the exchange first would
// start its own pattern before that end.
constexpr auto ends_kept_hold = [](const auto& exchange, bool ends_kept) {
  return ends_kept && exchange.busy && exchange.kept;
};
// A lapsed hold ends before anyone asks for the exchange: its holder is not coming back for it.
constexpr auto lapsed = [](const auto& exchange) {
  return exchange.busy && std::chrono::steady_clock::now() >= exchange.lapses_at;
};

}  // namespace

std::uint64_t AsyncPacketHandler::begin_exchange(int reply_id, std::optional<milliseconds> lapse_timeout,
                                                 bool ends_kept) {
  std::unique_lock lock = detail::lock_spinning(rx_queue_mutex);
  const std::uint64_t hold = *take_exchange_locked(lock, reply_id, ends_kept, nullptr);
  if (lapse_timeout) {
    exchanges[reply_id].lapses_at = std::chrono::steady_clock::now() + real_time_limit(*lapse_timeout);
  }
  return hold;
}

std::optional<std::uint64_t> AsyncPacketHandler::begin_exchange_unless(int reply_id, milliseconds timeout,
                                                                       const clock_time_t& start,
                                                                       const std::function<bool()>& given_up,
                                                                       std::optional<clock_time_t>& handed_at,
                                                                       bool ends_kept) {
  turn_bound_t bound{given_up, std::chrono::abs(detail::bounded_wait(timeout)), start};
  std::unique_lock lock = detail::lock_spinning(rx_queue_mutex);
  const std::optional<std::uint64_t> hold = take_exchange_locked(lock, reply_id, ends_kept, &bound);
  handed_at = bound.handed_at;
  return hold;
}

bool AsyncPacketHandler::turn_bound_over_locked(turn_bound_t& bound) {
  if (bound.given_up()) {
    return true;
  }
  // Judged as a reply wait's time-out: by the time of the reader's passes, so that what the
  // reader read by then (the holder's reply, which hands the exchange on) comes first.
  carry_over(bound.start, current_clock);
  const time_point deadline = bound.start.at + bound.timeout;
  if (loop_time.load() > deadline) {
    return true;
  }
  request_pass_at(deadline + std::chrono::microseconds(1));
  return false;
}

std::optional<std::uint64_t> AsyncPacketHandler::take_exchange_locked(std::unique_lock<std::mutex>& lock, int reply_id,
                                                                      bool ends_kept, turn_bound_t* bound) {
  exchange_t& exchange = exchanges[reply_id];
  const std::thread::id self = std::this_thread::get_id();
  if (bound != nullptr && bound->given_up()) {
    return std::nullopt;
  }
  if (!ends_kept_hold(exchange, ends_kept) && lapsed(exchange) && hand_on_locked(exchange)) {
    exchange_cv.notify_all();
  }
  if (!exchange.busy || ends_kept_hold(exchange, ends_kept)) {
    take_over_locked(exchange, self);
    return exchange.holds;
  }
  if (exchange.holder == self) {
    // A collector that asks again for its own id would wait for itself.
    THROW_APP_EXCEPTION("a request of", reply_id_to_str(reply_id),
                        "cannot be sent while this thread awaits a reply of that id - send it once that wait has ended");
  }
  if (background_thread.is_current()) {
    // The holder waits for a reply that only this thread can route.
    THROW_APP_EXCEPTION("a request of", reply_id_to_str(reply_id),
                        "cannot wait on the reader for the one of another thread to get its reply - send it again once "
                        "that request has its reply or gave up, or from another thread");
  }
  ++waited_counts[reply_id];
  exchange_waiter_t waiter{self};
  (exchange.last != nullptr ? exchange.last->next : exchange.first) = &waiter;
  exchange.last = &waiter;
  bool gave_up = false;
  while (!waiter.granted && !polling_call_abandoned() && !gave_up) {
    if (ends_kept_hold(exchange, ends_kept)) {
      leave_queue_locked(exchange, waiter);
      take_over_locked(exchange, self);
      waiter.granted = true;
      waiter.granted_at = clock_time_now();
    } else if (bound != nullptr && turn_bound_over_locked(*bound)) {
      gave_up = true;
    } else if (lapsed(exchange)) {
      hand_on_locked(exchange);
      exchange_cv.notify_all();
    } else if (exchange.lapses_at == std::chrono::steady_clock::time_point::max()) {
      exchange_cv.wait(lock);
    } else {
      exchange_cv.wait_until(lock, exchange.lapses_at);
    }
  }
  if (waiter.granted && bound != nullptr) {
    // A clock that stepped back cannot date the turn before the call began.
    const clock_time_t handed =
        time_between(bound->start, waiter.granted_at) < std::chrono::nanoseconds::zero() ? bound->start
                                                                                         : waiter.granted_at;
    if (time_between(bound->start, handed) < bound->timeout) {
      bound->handed_at = handed;
    }
  }
  if (waiter.granted && (bound == nullptr || bound->handed_at)) {
    return exchange.holds;
  }
  if (waiter.granted) {
    // The turn came once the time-out was over, by the clock at the handover, not by which of
    // the woken threads ran first. A turn at the deadline itself leaves no time for an
    // answer: a request sent then would owe one nobody waits for. It goes on to the next in turn.
    if (hand_on_locked(exchange)) {
      exchange_cv.notify_all();
    }
    return std::nullopt;
  }
  leave_queue_locked(exchange, waiter);
  if (gave_up) {
    return std::nullopt;
  }
  // The reader waits for this polling call to end: it leaves the queue.
  THROW_APP_EXCEPTION("polling call abandoned while waiting for", reply_id_to_str(reply_id));
}

std::optional<std::uint64_t> AsyncPacketHandler::try_begin_exchange(int reply_id) {
  std::unique_lock lock = detail::lock_spinning(rx_queue_mutex);
  exchange_t& exchange = exchanges[reply_id];
  if (lapsed(exchange) && hand_on_locked(exchange)) {
    exchange_cv.notify_all();
  }
  if (exchange.busy) {
    return std::nullopt;
  }
  take_over_locked(exchange, std::this_thread::get_id());
  return exchange.holds;
}

std::optional<AsyncPacketHandler::ExchangeScope> AsyncPacketHandler::ExchangeScope::take_unless(
    AsyncPacketHandler& transport, int reply_id, milliseconds timeout, const clock_time_t& start,
    const std::function<bool()>& given_up) {
  return take_bounded(transport, reply_id, timeout, start, given_up, false);
}

std::optional<AsyncPacketHandler::ExchangeScope> AsyncPacketHandler::ExchangeScope::take_unless(
    AsyncPacketHandler& transport, int reply_id, ending_kept_t /*tag*/, milliseconds timeout, const clock_time_t& start,
    const std::function<bool()>& given_up) {
  return take_bounded(transport, reply_id, timeout, start, given_up, true);
}

std::optional<AsyncPacketHandler::ExchangeScope> AsyncPacketHandler::ExchangeScope::take_bounded(
    AsyncPacketHandler& transport, int reply_id, milliseconds timeout, const clock_time_t& start,
    const std::function<bool()>& given_up, bool ends_kept) {
  std::optional<clock_time_t> handed_at;
  const std::optional<std::uint64_t> hold =
      transport.begin_exchange_unless(reply_id, timeout, start, given_up, handed_at, ends_kept);
  if (!hold) {
    return std::nullopt;
  }
  return ExchangeScope(transport, reply_id, *hold, taken_t{}, handed_at);
}

std::optional<detail::call_turn_t> detail::take_call_turn(AsyncPacketHandler& transport, int reply_id,
                                                          AsyncPacketHandler::milliseconds timeout,
                                                          const AsyncPacketHandler::clock_time_t& start) {
  return take_call_turn(transport, reply_id, timeout, {start, start});
}

std::optional<detail::call_turn_t> detail::take_call_turn(AsyncPacketHandler& transport, int reply_id,
                                                          AsyncPacketHandler::milliseconds timeout,
                                                          const AsyncPacketHandler::call_start_t& started) {
  using milliseconds = AsyncPacketHandler::milliseconds;
  using ExchangeScope = AsyncPacketHandler::ExchangeScope;
  const AsyncPacketHandler::clock_time_t& start = started.at;
  if (std::optional<ExchangeScope> free_turn = ExchangeScope::try_take(transport, reply_id)) {
    return call_turn_t{std::move(*free_turn), started.free_from};
  }
  if (timeout == milliseconds::zero()) {
    // A request that does not wait waits for its turn as long as it takes.
    return call_turn_t{ExchangeScope(transport, reply_id), std::nullopt};
  }
  std::optional<ExchangeScope> exchange =
      ExchangeScope::take_unless(transport, reply_id, timeout, start, [] { return false; });
  if (exchange) {
    const std::optional<AsyncPacketHandler::clock_time_t> handed_at = exchange->handed_over_at();
    return call_turn_t{std::move(*exchange), handed_at};
  }
  if (timeout < milliseconds::zero()) {
    return std::nullopt;
  }
  const std::string id = transport.reply_id_to_str(reply_id);
  throw TimeoutException(APP_UTILS_STACK_INFO(),
                         app_utils::make_string(id, "timed out after", timeout, "waiting for the turn of", id,
                                                ", which another thread's request holds: no request of", id,
                                                "sent - ask again once that request ended"));
}

std::optional<AsyncPacketHandler::ExchangeScope> AsyncPacketHandler::ExchangeScope::try_take(
    AsyncPacketHandler& transport, int reply_id) {
  const std::optional<std::uint64_t> hold = transport.try_begin_exchange(reply_id);
  if (!hold) {
    return std::nullopt;
  }
  return ExchangeScope(transport, reply_id, *hold, taken_t{});
}

void AsyncPacketHandler::keep_exchange(int reply_id, std::uint64_t hold) {
  {
    const auto lock = detail::lock_spinning(rx_queue_mutex);
    exchange_t& exchange = exchanges.find(reply_id)->second;  // made by begin_exchange
    if (exchange.holds != hold || !exchange.busy) {
      return;
    }
    exchange.kept = true;
  }
  // A take that ends kept holds may be queued for it.
  exchange_cv.notify_all();
}

void AsyncPacketHandler::end_exchange(int reply_id, std::uint64_t hold) noexcept {
  {
    const auto lock = detail::lock_spinning(rx_queue_mutex);
    exchange_t& exchange = exchanges.find(reply_id)->second;  // made by begin_exchange
    if (exchange.holds != hold || !exchange.busy) {
      return;
    }
    if (!hand_on_locked(exchange)) {
      return;
    }
  }
  exchange_cv.notify_all();
}

void AsyncPacketHandler::take_over_locked(exchange_t& exchange, std::thread::id taker) {
  exchange.lapses_at = std::chrono::steady_clock::time_point::max();
  exchange.kept = false;
  exchange.busy = true;
  exchange.holder = taker;
  ++exchange.holds;
}

void AsyncPacketHandler::leave_queue_locked(exchange_t& exchange, exchange_waiter_t& waiter) {
  exchange_waiter_t* before = nullptr;
  for (exchange_waiter_t* queued = exchange.first; queued != &waiter; queued = queued->next) {
    before = queued;
  }
  (before != nullptr ? before->next : exchange.first) = waiter.next;
  if (exchange.last == &waiter) {
    exchange.last = before;
  }
}

bool AsyncPacketHandler::hand_on_locked(exchange_t& exchange) {
  exchange.lapses_at = std::chrono::steady_clock::time_point::max();
  exchange.kept = false;
  exchange_waiter_t* const next = exchange.first;
  if (next == nullptr) {
    exchange.busy = false;
    exchange.holder = {};
    return false;
  }
  exchange.first = next->next;
  if (exchange.first == nullptr) {
    exchange.last = nullptr;
  }
  exchange.holder = next->thread;
  ++exchange.holds;
  next->granted = true;
  // The clock read now, under the lock that also replaces it: the reader's last stored pass may
  // be older than the handover, even than the waiter's start (its pass that routed the holder's
  // answer is stored only once its callbacks ran), and would pass for time the waiter waited.
  next->granted_at = clock_time_now();
  return true;
}

}  // namespace vela
