// The messaging half of the packet transport: reply ids, sending under the send lock,
// routing of received packets, receive queues, reply waits and statistics.
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app_utils/exception.h"
#include "call_turn.h"
#include "transport_log.h"
#include "vela_comm/async_packet_handler.h"
#include "vela_comm/byte_text.h"
#include "vela_comm/timeout_exception.h"
#include "wait_bounds.h"

namespace vela {
namespace {

using detail::kLongestWait;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// How long a reply wait spins for the receive queues' next notification before it blocks:
// once the reply is on the link the reader routes it within microseconds, while waking a
// blocked caller on an idle core costs tens of microseconds on a virtual machine. Long enough
// to cover a local terminal's echo and the reader's own wake-up (a 50 us spin ran out first and
// doubled that round trip). A reply that takes longer (a device's) costs at most this much of a
// core more, spent mostly in yields.
constexpr std::chrono::microseconds kReplySpin = 150us;

// |timeout|, bounded so that deadlines cannot overflow.
milliseconds wait_magnitude(milliseconds timeout) {
  if (timeout == milliseconds::min() || timeout < -kLongestWait || timeout > kLongestWait) {
    return kLongestWait;
  }
  return timeout < milliseconds::zero() ? -timeout : timeout;
}

// Report entries in reply-id order.
std::vector<std::pair<int, unsigned long>> by_reply_id(const std::unordered_map<int, unsigned long>& counts) {
  std::vector<std::pair<int, unsigned long>> entries(counts.begin(), counts.end());
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace

// ---- Reply ids ---------------------------------------------------------------------------

void AsyncPacketHandler::validate_message_pre_send(std::span<const std::byte>) const {}

void AsyncPacketHandler::validate_reply_wait_on_reader(milliseconds) const {}

void AsyncPacketHandler::check_reply_wait(milliseconds timeout) const {
  if (timeout != milliseconds::zero() && background_thread.is_current()) {
    validate_reply_wait_on_reader(timeout);
  }
}

int AsyncPacketHandler::to_reply_identifier(std::span<const std::byte>& data, bool) const {
  if (data.empty()) {
    THROW_APP_EXCEPTION();
  }
  return std::to_integer<int>(data.front());
}

int AsyncPacketHandler::to_reply_identifier(std::span<const std::byte> const& data) const {
  std::span<const std::byte> view = data;
  return to_reply_identifier(view, false);
}

std::uint8_t AsyncPacketHandler::extract_packet_id(int reply_id) const {
  return static_cast<std::uint8_t>(reply_id & 0xFF);
}

std::uint8_t AsyncPacketHandler::extract_source_id(int reply_id) const {
  return static_cast<std::uint8_t>((reply_id >> 8) & 0xFF);
}

std::string AsyncPacketHandler::packet_id_to_str(std::uint8_t id) const { return std::to_string(id); }

std::string AsyncPacketHandler::source_id_to_str(std::uint8_t id) const { return std::to_string(id); }

int AsyncPacketHandler::make_reply_id(std::uint8_t source, std::uint8_t packet_id) {
  return (static_cast<int>(source) << 8) | packet_id;
}

std::string AsyncPacketHandler::reply_id_to_str(int reply_id) const {
  std::string text;
  if ((reply_id >> 16) != 0) {
    text += packet_id_to_str(extract_packet_id(reply_id >> 16));
  }
  text += packet_id_to_str(extract_packet_id(reply_id));
  if (const std::uint8_t source = extract_source_id(reply_id); source != 0) {
    text += '[';
    text += source_id_to_str(source);
    text += ']';
  }
  return text;
}

// ---- Sending -----------------------------------------------------------------------------

int AsyncPacketHandler::send_bytes(std::span<const std::byte> message, const int* reply_id) {
  return send_message(message, reply_id, nullptr);
}

int AsyncPacketHandler::send_message(std::span<const std::byte> message, const int* reply_id,
                                     std::uint64_t* announcement, bool* written, std::size_t answer_size,
                                     bool in_turn, write_deadline_t* deadline) {
  validate_message_pre_send(message);
  if (message.size() > kMaxSendPayload) {
    // The framing would refuse it silently, and the caller would wait for nothing.
    THROW_APP_EXCEPTION("message of", message.size(), "bytes exceeds the packet limit of", kMaxSendPayload,
                        "bytes");
  }
  process_background_thread_exception();
  std::exception_ptr write_error;
  detail::ConnectionEpoch::mark_t written_on = 0;
  int own_id = 0;
  {
    std::unique_lock lock(send_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
      // Read before it is counted: whoever sees the count knows the wait's start was taken.
      if (deadline != nullptr) {
        deadline->lock_waited_from = clock_time_now();
      }
      ++send_lock_waited;
      lock.lock();
      if (deadline != nullptr && deadline->timeout != milliseconds::zero() &&
          call_time_over(deadline_start(*deadline), deadline->timeout)) {
        // The other write took the rest of the call's time: sent now, this one would owe an answer
        // that nobody waits for.
        deadline->lapsed = true;
        return reply_id != nullptr ? *reply_id : to_reply_identifier(message);
      }
    }
    if (reply_id != nullptr) {
      // Announced before the write, so a reply cannot arrive before its waiter is known.
      const auto rx_lock = detail::lock_spinning(rx_queue_mutex);
      announcements_t& announcements = awaited_replies[*reply_id];
      ++announcements.outstanding;
      announcements.made = ++announcements_made;
      announcements.answer_size = answer_size;
      announcements.in_turn = in_turn || answer_size != 0;
      if (announcement != nullptr) {
        *announcement = announcements.made;
      }
      if (answer_size != 0) {
        // The form of the id's probe answers is known before any of them can arrive.
        owed[*reply_id].probe_size = answer_size;
      }
    }
    own_id = to_reply_identifier(message);
    ++sent_counts[own_id];
    if (get_verbose()) {
      if (message.size() == 2) {
        detail::write_log_line(" sending message with id", reply_id_to_str(own_id),
                               reply_id_to_str(std::to_integer<int>(message[0])), std::to_integer<int>(message[1]));
      } else {
        detail::write_log_line(" sending message with id", reply_id_to_str(own_id), "(", message.size(), "B)");
      }
    }
    written_on = connection_epoch.mark();
    try {
      const bool sent = send_packet(message.data(), message.size());
      if (written != nullptr) {
        *written = sent;
      }
    } catch (...) {
      write_error = std::current_exception();
    }
  }
  if (write_error) {
    if (reply_id != nullptr) {
      // Nothing waits for the reply of a request that never left, and nothing is owed for it: a
      // packet of its id that comes later (a late answer to an earlier request) goes to the
      // callback.
      const std::lock_guard lock(rx_queue_mutex);
      withdraw_announcement(*reply_id, false);
    }
    if (on_own_thread()) {
      // The transport's own threads' sends (heartbeat, polling) do not break the link: the
      // background loop notices a dead link by itself. A request of theirs fails with its
      // write's error rather than wait for an answer to nothing.
      if (reply_id != nullptr) {
        std::rethrow_exception(write_error);
      }
      return own_id;
    }
    // A caller's failed write is its own error on whatever thread it calls, so that its call
    // fails there as it would anywhere.
    // Disconnecting joins the polling and background threads, which may be waiting for the
    // send lock: it is released above. The constructing thread's failed write ends auto-connect
    // while the link is read; another caller's leaves it as its user set it, so that it brings
    // the link back as after a loss the reader finds.
    // Only the connection the write was made on is closed: a write refused while the link was
    // down, or one that failed while another thread disconnected, may end after a connection
    // that thread made meanwhile.
    if (is_connected()) {
      disconnect_written_connection(written_on, is_on_main_thread() && needs_background_thread());
    }
    raise_link_error(write_error);
  }
  return reply_id != nullptr ? *reply_id : own_id;
}

std::vector<std::byte> AsyncPacketHandler::send_bytes_wait_reply(std::span<const std::byte> message,
                                                                 const int* reply_id, milliseconds timeout) {
  call_writes_t written;
  return send_bytes_wait_reply(message, reply_id, timeout, written);
}

std::vector<std::byte> AsyncPacketHandler::send_bytes_wait_reply(std::span<const std::byte> message,
                                                                 const int* reply_id, milliseconds timeout,
                                                                 call_writes_t& written) {
  const clock_time_t start = clock_time_now();
  return send_bytes_wait_reply(message, reply_id, timeout, written, {start, start});
}

std::vector<std::byte> AsyncPacketHandler::send_bytes_wait_reply(std::span<const std::byte> message,
                                                                 const int* reply_id, milliseconds timeout,
                                                                 call_writes_t& written, const call_start_t& started) {
  check_reply_wait(timeout);
  const int id = reply_id != nullptr ? *reply_id : to_reply_identifier(message);
  // One deadline bounds the whole call: the wait for its turn, the probe's turn, each probe and
  // its own reply wait.
  const std::optional<detail::call_turn_t> turn = detail::take_call_turn(*this, id, timeout, started);
  if (!turn) {
    return {};
  }
  return send_and_wait_in_exchange(message, id, timeout, started.at, written, turn->free_from);
}

std::vector<std::byte> AsyncPacketHandler::send_and_wait_in_exchange(std::span<const std::byte> message, int id,
                                                                      milliseconds timeout, const clock_time_t& start,
                                                                      call_writes_t& written,
                                                                      const std::optional<clock_time_t>& free_from) {
  // Nothing but its own thread holds a call before its write once its turn was free or handed to
  // it and its id owes nothing: its deadline then moves later by the time its thread took from
  // there to the write. On a simulation's clock that runs free, that time would count against a
  // device not yet asked, and the call would time out while the device answers in time (a starved
  // host, a few calls in a test run under load). A turn handed over once the deadline had passed
  // was never taken.
  const bool waits_for_nothing = free_from && [this, id] {
    const std::lock_guard lock(rx_queue_mutex);
    return owed_plain_answers_locked(id) == 0;
  }();
  if (timeout > milliseconds::zero()) {
    if (const std::optional<std::string> refusal = settle_owed_answers(id, timeout, start, written.probe)) {
      throw app_utils::Exception(APP_UTILS_STACK_INFO(), *refusal);
    }
  } else if (timeout < milliseconds::zero()) {
    // A late answer would pass for this one's all the same: the device is asked past it first.
    // A wait that gives up quietly gives up so when a probe times out or is refused, with nothing
    // of its own sent. A stored error of the reader is raised first, as the send would, and every
    // other error (a closed port, a failed write, a lost link) as the request's own would be,
    // whatever state the link is in by then: auto-connect may have brought it back meanwhile.
    process_background_thread_exception();
    try {
      if (settle_owed_answers(id, wait_magnitude(timeout), start, written.probe)) {
        return {};
      }
    } catch (const TimeoutException&) {
      return {};
    }
  } else if ([this, id] {
               const std::lock_guard lock(rx_queue_mutex);
               return owed_plain_answers_locked(id) != 0;
             }()) {
    // A request that does not wait cannot ask the device past a late answer, which would pass
    // for its own: it gives up at once, as with no answer, nothing of it sent. A stored error of
    // the reader is raised first, as the send would.
    process_background_thread_exception();
    return {};
  }
  // Once the debts it asked past ended in time, nothing but its own thread holds it either: from
  // the routing of the answer that ended them (the device's time up to it counts), not from
  // whenever its thread got on after it.
  std::optional<clock_time_t> own_way_from = waits_for_nothing ? free_from : std::nullopt;
  bool time_over = false;
  if (!waits_for_nothing && timeout != milliseconds::zero()) {
    // Judged under the lock the reader publishes under: debts seen ended by a pass past the
    // deadline took the call's time, though that pass may not have published its time yet.
    const std::lock_guard lock(rx_queue_mutex);
    own_way_from = debts_settled_in_time_locked(id, start, timeout);
    time_over = !own_way_from &&
                (call_time_over_locked(start, timeout) || debts_settled_past_time_locked(id, start, timeout));
  }
  if (time_over) {
    // The time went on the steps before it: sent now, it would owe an answer nobody waits for.
    if (timeout < milliseconds::zero()) {
      return {};
    }
    throw TimeoutException(APP_UTILS_STACK_INFO(),
                           app_utils::make_string(reply_id_to_str(id), "timed out after", timeout,
                                                  "asking the device past the answers it owed: no request of",
                                                  reply_id_to_str(id), "sent - ask again"));
  }
  // Its id owes no answer that would pass for its own (nobody else adds one while it holds the
  // exchange): the answer it takes is its own, which the device gave after what it was asked
  // before. An id out of the rule gets packets that are no answer as well.
  const bool own_answer = [&] {
    const std::lock_guard lock(rx_queue_mutex);
    return keeps_owed_answers(id) && owed_plain_answers_locked(id) == 0;
  }();
  std::uint64_t announcement = 0;
  const std::optional<clock_time_t> wait_start =
      write_by_deadline(message, id, {timeout, start, own_way_from}, announcement, &written.request);
  if (!wait_start) {
    return {};
  }
  bool announced = true;
  std::vector<std::byte> reply = wait_for_announced_reply(id, timeout, *wait_start, announced, announcement);
  if (own_answer && !reply.empty()) {
    const clock_time_t now = clock_time_now();
    const std::lock_guard lock(rx_queue_mutex);
    forget_owed_answers_locked(extract_source_id(id), announcement, now);
  }
  return reply;
}

bool AsyncPacketHandler::gave_up_at_the_send_lock(const write_deadline_t& deadline, int reply_id) const {
  if (!deadline.lapsed) {
    return false;
  }
  if (deadline.timeout < milliseconds::zero()) {
    return true;
  }
  raise_write_wait_over(reply_id, deadline.timeout);
}

std::optional<AsyncPacketHandler::clock_time_t> AsyncPacketHandler::write_by_deadline(
    std::span<const std::byte> message, int reply_id, write_deadline_t deadline, std::uint64_t& announcement,
    bool* written, bool in_turn) {
  send_message(message, &reply_id, &announcement, written, 0, in_turn, &deadline);
  if (gave_up_at_the_send_lock(deadline, reply_id)) {
    return std::nullopt;
  }
  return deadline_start(deadline);
}

void AsyncPacketHandler::raise_write_wait_over(int reply_id, milliseconds timeout) const {
  throw TimeoutException(APP_UTILS_STACK_INFO(),
                         app_utils::make_string(reply_id_to_str(reply_id), "timed out after", timeout,
                                                "waiting for another thread's write to end: no request of",
                                                reply_id_to_str(reply_id), "sent - ask again"));
}

AsyncPacketHandler::clock_time_t AsyncPacketHandler::deadline_start(const write_deadline_t& deadline) const {
  if (!deadline.free_from) {
    return deadline.start;
  }
  // Another thread's write under way is a wait of the call's own, as a turn is: counted from when
  // it began.
  const clock_time_t reached = deadline.lock_waited_from ? *deadline.lock_waited_from : clock_time_now();
  return {deadline.start.at + time_between(*deadline.free_from, reached), deadline.start.clock, deadline.start.ahead};
}

std::vector<std::byte> AsyncPacketHandler::send_bytes_wait_reply(std::span<const std::byte> message,
                                                                 milliseconds timeout) {
  return send_bytes_wait_reply(message, nullptr, timeout);
}

std::vector<std::vector<std::byte>> AsyncPacketHandler::send_bytes_wait_reply(std::span<const std::byte> message,
                                                                              const int* reply_id,
                                                                              std::size_t count,
                                                                              milliseconds timeout) {
  // Reserved before anything is sent, so a count that cannot be held fails with no reply
  // announced and no packet on the link.
  std::vector<std::vector<std::byte>> replies;
  replies.reserve(count);
  check_reply_wait(timeout);
  const int id = reply_id != nullptr ? *reply_id : to_reply_identifier(message);
  // The time-out bounds the turn, the write and the first reply wait together, as a single reply's
  // call; each further reply then gets the whole time-out from the one before.
  const clock_time_t start = clock_time_now();
  const std::optional<detail::call_turn_t> turn = detail::take_call_turn(*this, id, timeout, start);
  std::uint64_t announcement = 0;
  const std::optional<clock_time_t> first_wait_start =
      turn ? write_by_deadline(message, id, {timeout, start, turn->free_from}, announcement) : std::nullopt;
  if (!first_wait_start) {
    // Given up quietly before anything was sent: every wait gave up.
    replies.resize(count);
    return replies;
  }
  bool announced = true;
  for (std::size_t i = 0; i < count; ++i) {
    const clock_time_t wait_start = i == 0 ? *first_wait_start : clock_time_now();
    replies.push_back(wait_for_announced_reply(id, timeout, wait_start, announced, announcement));
  }
  return replies;
}

std::vector<std::vector<std::byte>> AsyncPacketHandler::send_bytes_wait_reply(std::span<const std::byte> message,
                                                                              std::size_t count,
                                                                              milliseconds timeout) {
  return send_bytes_wait_reply(message, nullptr, count, timeout);
}

void AsyncPacketHandler::send_bytes_wait_reply(std::span<const std::byte> message, const int* reply_id,
                                               const reply_collector_t& collector, milliseconds timeout) {
  bool written = false;
  send_bytes_wait_reply(message, reply_id, collector, timeout, written);
}

void AsyncPacketHandler::send_bytes_wait_reply(std::span<const std::byte> message, const int* reply_id,
                                               const reply_collector_t& collector, milliseconds timeout,
                                               bool& written) {
  check_reply_wait(timeout);
  const int id = reply_id != nullptr ? *reply_id : to_reply_identifier(message);
  // A console's answer may go on for as long as its lines keep coming: the wait for the turn
  // behind it is bounded by this call's own time-out, which bounds the turn, the write and the
  // first reply wait together, as a single reply's call. Each further line restarts the wait.
  const clock_time_t start = clock_time_now();
  if (const std::optional<detail::call_turn_t> turn = detail::take_call_turn(*this, id, timeout, start)) {
    send_and_collect_in_exchange(message, id, collector, timeout, start, turn->free_from, written);
  }
}

void AsyncPacketHandler::send_and_collect_in_exchange(std::span<const std::byte> message, int reply_id,
                                                      const reply_collector_t& collector, milliseconds timeout,
                                                      const clock_time_t& start,
                                                      const std::optional<clock_time_t>& free_from, bool& written) {
  std::uint64_t announcement = 0;
  const std::optional<clock_time_t> first_wait_start =
      write_by_deadline(message, reply_id, {timeout, start, free_from}, announcement, &written);
  if (first_wait_start) {
    collect_replies(collector, reply_id, timeout, announcement, *first_wait_start);
  }
}

AsyncPacketHandler::TimedExchange::TimedExchange(AsyncPacketHandler& transport, int reply_id, milliseconds timeout)
    : TimedExchange(transport, reply_id, timeout, [&transport] {
        const clock_time_t now = transport.clock_time_now();
        return call_start_t{now, now};
      }()) {}

AsyncPacketHandler::TimedExchange::TimedExchange(AsyncPacketHandler& transport, int reply_id, milliseconds timeout,
                                                 const call_start_t& started)
    : transport(transport), reply_id(reply_id), timeout(timeout), start(started.at) {
  if (timeout <= milliseconds::zero()) {
    // A turn given up quietly (a negative time-out) leaves no exchange to hold, and one waited for
    // without bound (zero) no time-out to share.
    THROW_APP_EXCEPTION("a timed exchange of", transport.reply_id_to_str(reply_id), "needs a positive time-out, not",
                        timeout);
  }
  // A positive time-out raises when the turn does not come in time.
  detail::call_turn_t turn = *detail::take_call_turn(transport, reply_id, timeout, started);
  exchange.emplace(std::move(turn.exchange));
  free_from = turn.free_from;
}

void AsyncPacketHandler::TimedExchange::send_and_collect(std::span<const std::byte> message,
                                                         const reply_collector_t& collector, bool& written) {
  transport.send_and_collect_in_exchange(message, reply_id, collector, timeout, start, free_from, written);
}

void AsyncPacketHandler::send_bytes_wait_reply(std::span<const std::byte> message,
                                               const reply_collector_t& collector, milliseconds timeout) {
  send_bytes_wait_reply(message, nullptr, collector, timeout);
}

// ---- Routing -----------------------------------------------------------------------------

void AsyncPacketHandler::process_impl(const std::byte* data, std::size_t size) {
  std::span<const std::byte> view(data, size);
  const int id = to_reply_identifier(view, true);
  VELA_TRANSPORT_LOG("receiving", reply_id_to_str(id), "@", time_since_start());
  // Stamped as it is counted: a request announced while the callback runs is not answered by it.
  // A packet that no request may take is stamped 0, so that no announced wait takes it from the
  // queue: one that is no answer (a node's own report), and a late answer, which paid a debt.
  std::uint64_t stamp = 0;
  {
    const auto lock = detail::lock_spinning(rx_queue_mutex);
    ++received_counts[id];
    receive_rates[id].bytes += size;
    if (pays_owed_answer(id, view)) {
      const auto awaited = awaited_replies.find(id);
      const auto debt = owed.find(id);
      // A probe's waiter takes only its own form; any other waiter takes every answer but one of
      // the form of the id's probes, which no other request gets (see "Which packet goes to which
      // waiter" in the header).
      const bool probes_form =
          debt != owed.end() && debt->second.probe_size != 0 && view.size() == debt->second.probe_size;
      if (awaited != awaited_replies.end() && awaited->second.outstanding > 0 &&
          (awaited->second.answer_size != 0 ? view.size() == awaited->second.answer_size : !probes_form)) {
        if (awaited->second.in_turn) {
          // Taken in turn, it is the earliest answer still owed of its form: settled now, as it is
          // taken. Settled on the waiter's thread, a later answer routed meanwhile had ended that
          // debt as answered, or paid it in place of the next, and the waiter's own answer was
          // then owed to nobody, free to pass for a later request's.
          answered_in_turn_locked(id, awaited->second.made,
                                  awaited->second.answer_size != 0 ? owed[id].probes : owed[id].answers);
        }
        awaited->second.answered_at = routing_pass;
        if (--awaited->second.outstanding == 0) {
          awaited->second.answer_size = 0;
          awaited->second.in_turn = false;
        }
        enqueue_packet(id, view, awaited->second.made);
        return;
      }
      // Routed all the same (a kept move's confirmation is a late answer). With a request
      // outstanding, the packet was of another form than the one it takes.
      if (!pay_owed_answer_locked(id, view) && awaited != awaited_replies.end() &&
          awaited->second.outstanding == 0) {
        stamp = awaited->second.made;  // a collector's further replies
      }
    }
  }
  // No lock is held here, so the callback may send.
  if (const auto callback = on_receive.load(); callback && (*callback)(std::span<const std::byte>(data, size))) {
    return;
  }
  VELA_TRANSPORT_LOG("---------- orphaned packet:", reply_id_to_str(id), ByteText{view});
  const std::lock_guard lock(rx_queue_mutex);
  enqueue_packet(id, view, stamp);
}

void AsyncPacketHandler::enqueue_message(int reply_id, std::span<const std::byte> packet) {
  const auto awaited = awaited_replies.find(reply_id);
  enqueue_packet(reply_id, packet, awaited == awaited_replies.end() ? 0 : awaited->second.made);
}

void AsyncPacketHandler::enqueue_packet(int reply_id, std::span<const std::byte> packet,
                                        std::uint64_t announcements) {
  auto& queue = received_queues[reply_id];
  // The limit changes only under the receive lock, which trims the queues to it.
  if (queue.size() >= max_queued_packets.load()) {
    // The oldest packet goes, and its bytes' storage takes the new packet.
    queued_packet_t recycled = std::move(queue.front());
    queue.pop_front();
    ++dropped_counts[reply_id];
    recycled.bytes.assign(packet.begin(), packet.end());
    recycled.announcements = announcements;
    queue.push_back(std::move(recycled));
  } else {
    queue.push_back({std::vector<std::byte>(packet.begin(), packet.end()), announcements});
  }
  rx_queue_cv.notify_all();
}

// ---- Waiting -----------------------------------------------------------------------------

std::vector<std::byte> AsyncPacketHandler::wait_for_reply(int reply_id, milliseconds timeout) {
  bool announced = true;
  return wait_for_announced_reply(reply_id, timeout, announced, 0);
}

std::vector<std::byte> AsyncPacketHandler::wait_for_announced_reply(int reply_id, milliseconds timeout,
                                                                    bool& announced, std::uint64_t announcement) {
  return wait_for_announced_reply(reply_id, timeout, clock_time_now(), announced, announcement);
}

std::vector<std::byte> AsyncPacketHandler::wait_for_announced_reply(int reply_id, milliseconds timeout,
                                                                    clock_time_t start, bool& announced,
                                                                    std::uint64_t announcement) {
  std::vector<std::byte> result;
  bool taken = false;
  if (get_verbose()) {
    detail::write_log_line(">>> waiting for reply id", reply_id_to_str(reply_id), "up to", wait_magnitude(timeout),
                           "at", time_since_start());
  }
  // Called with rx_queue_mutex held.
  const auto take = [&](time_point now) {
    return take_reply_or_expire(reply_id, timeout, start, now, result, taken, announced, announcement);
  };
  const bool done = wait_for_reply([&] { return take(loop_time.load()); }, timeout, start);
  if (!done) {
    // The real-time floor passed. A time source that ran past the time-out while the reader
    // lagged still decides the outcome, so the floor never replaces a time-out's own result.
    const auto lock = get_rx_queue_lock();
    if (!take(time_now())) {
      // Nobody waits any more: a late reply goes to the callback, as after a time-out.
      if (announced) {
        withdraw_announcement(reply_id, true, announcement);
        announced = false;
      }
      const std::string text =
          app_utils::make_string("failed real-time timeout waiting for", reply_id_to_str(reply_id), "at",
                                 time_since_start());
      detail::write_log_line("<<<", text);
      throw app_utils::Exception(APP_UTILS_STACK_INFO(), text);
    }
  }
  if (taken && get_verbose()) {
    const auto shown = std::span<const std::byte>(result).subspan(std::min<std::size_t>(result.size(), 1));
    detail::write_log_line("<<<     done waiting for", reply_id_to_str(reply_id), "    in",
                           std::chrono::duration_cast<std::chrono::microseconds>(time_now() - start.at), "at",
                           time_since_start(), "- received", result.size(), "bytes:",
                           ByteText{shown.first(std::min<std::size_t>(shown.size(), 4))});
  }
  return result;
}

bool AsyncPacketHandler::take_reply_or_expire(int reply_id, milliseconds timeout, clock_time_t& start, time_point now,
                                              std::vector<std::byte>& result, bool& taken, bool& announced,
                                              std::uint64_t announcement) {
  auto& queue = received_queues[reply_id];
  // Packets that arrived before the request was sent answer another one (a late reply).
  while (!queue.empty() && queue.front().announcements < announcement) {
    queue.pop_front();
    ++stale_counts[reply_id];
  }
  if (!queue.empty()) {
    result = std::move(queue.front().bytes);
    queue.pop_front();
    taken = true;
    // The reply that came used the announcement up when it was routed to the queue.
    announced = false;
    return true;
  }
  // The link gone, or the reader waiting for this call to end: no reply can come, and one that
  // comes later (on a link connected again) goes to the callback.
  const bool lost = !do_read() || reader_lost();
  if (lost || polling_call_abandoned()) {
    if (announced) {
      // The answer is owed as after a time-out: a device behind the link (a node behind a
      // gateway) may still send it once the link is connected again.
      withdraw_announcement(reply_id, true, announcement);
      announced = false;
    }
    if (lost) {
      ++lost_link_waits;
      THROW_APP_EXCEPTION("connection was lost while waiting for", reply_id_to_str(reply_id));
    }
    THROW_APP_EXCEPTION("polling call abandoned while waiting for", reply_id_to_str(reply_id));
  }
  // A wait begun on a replaced clock goes on on the new one with what is left of its time-out.
  carry_over(start, current_clock);
  const milliseconds magnitude = wait_magnitude(timeout);
  // Whatever the decoder holds: a reply behind the head of a cut frame is delivered once the
  // decoder decides on it, and is then a late answer, owed as any other.
  const bool expired = timeout != milliseconds::zero() ? now > start.at + magnitude : now > start.at;
  if (!expired) {
    return false;
  }
  std::string text = timeout > milliseconds::zero()
                         ? app_utils::make_string("timed out waiting for", reply_id_to_str(reply_id), "after",
                                                  magnitude, "at", time_since_start())
                         : app_utils::make_string("    stop waiting for", reply_id_to_str(reply_id), "after",
                                                  magnitude, "at", time_since_start());
  if (get_verbose()) {
    detail::write_log_line("<<<", text);
  }
  if (announced) {
    withdraw_announcement(reply_id, true, announcement);
    announced = false;
  }
  if (timeout > milliseconds::zero()) {
    throw TimeoutException(APP_UTILS_STACK_INFO(), text);
  }
  return true;
}

void AsyncPacketHandler::withdraw_announcement(int reply_id, bool answer_may_come, std::uint64_t announcement) {
  // A count below zero would make the next announced reply of the id pass as unawaited.
  const auto awaited = awaited_replies.find(reply_id);
  if (awaited == awaited_replies.end() || awaited->second.outstanding == 0) {
    return;
  }
  const std::size_t answer_size = std::exchange(awaited->second.answer_size, 0);
  awaited->second.in_turn = false;
  --awaited->second.outstanding;
  if (answer_may_come && keeps_owed_answers(reply_id)) {
    owed_t& debt = owed[reply_id];
    // A wait with no announcement of its own waits for its id's last: a later one of another id
    // would end, once this answer came, debts of requests that the device answered after it.
    const std::uint64_t request = announcement != 0 ? announcement : awaited->second.made;
    (answer_size == 0 ? debt.answers : debt.probes).push_back(request);
  }
}

bool AsyncPacketHandler::call_time_over(clock_time_t start, milliseconds timeout) const {
  const std::lock_guard lock(rx_queue_mutex);
  return call_time_over_locked(start, timeout);
}

bool AsyncPacketHandler::call_time_over_locked(clock_time_t start, milliseconds timeout) const {
  // Judged as a reply wait's time-out: by the time of the reader's passes.
  carry_over(start, current_clock);
  return loop_time.load() > start.at + wait_magnitude(timeout);
}

bool AsyncPacketHandler::reader_lost() const { return reader_failing.load() || !background_running.load(); }

std::chrono::steady_clock::duration AsyncPacketHandler::real_time_limit(milliseconds timeout) const {
  const milliseconds floor = std::min(real_time_floor.load(), kLongestWait);
  // The tenth on top lets the time source's own time-out win over the floor when both are
  // close, whatever the time-out's sign.
  return std::max(wait_magnitude(timeout), floor) + floor / 10;
}

void AsyncPacketHandler::wait_for_reply(const reply_collector_t& collector, int reply_id, milliseconds timeout) {
  collect_replies(collector, reply_id, timeout, 0, clock_time_now());
}

void AsyncPacketHandler::collect_replies(const reply_collector_t& collector, int reply_id, milliseconds timeout,
                                         std::uint64_t announcement, const clock_time_t& first_wait_start) {
  bool announced = true;
  std::vector<std::byte> reply = wait_for_announced_reply(reply_id, timeout, first_wait_start, announced, announcement);
  while (!reply.empty() && !collector(std::move(reply))) {
    reply = wait_for_announced_reply(reply_id, timeout, announced, announcement);
  }
}

bool AsyncPacketHandler::wait_for_reply(const std::function<bool()>& predicate, milliseconds timeout) {
  return wait_for_reply(predicate, timeout, clock_time_now());
}

bool AsyncPacketHandler::wait_for_reply(const std::function<bool()>& predicate, milliseconds timeout,
                                        clock_time_t start) {
  check_reply_wait(timeout);
  const milliseconds magnitude = wait_magnitude(timeout);
  std::unique_lock lock = detail::lock_spinning(rx_queue_mutex);
  const auto steady_now = std::chrono::steady_clock::now();
  const auto deadline = steady_now + real_time_limit(timeout);
  const auto spin_end = steady_now + kReplySpin;
  while (!predicate()) {
    // No reply comes over a link that is gone: the wait ends now, not at the floor.
    if (!do_read() || reader_lost()) {
      return false;
    }
    // A time-out is judged by the time of the reader's passes: a reader blocked for input must
    // pass once it is over, even when nothing arrives. One begun on a replaced clock is over on
    // the new one after what was left of its time-out at the install.
    carry_over(start, current_clock);
    request_pass_at(start.at + magnitude + std::chrono::microseconds(1));
    if (rx_queue_cv.spin_for_notification(lock, spin_end)) {
      continue;
    }
    if (rx_queue_cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      return predicate();
    }
  }
  return true;
}

// ---- Receive queues ----------------------------------------------------------------------

std::unique_lock<std::mutex> AsyncPacketHandler::get_rx_queue_lock() const {
  return std::unique_lock(rx_queue_mutex);
}

bool AsyncPacketHandler::pop_received_queue(int reply_id, std::vector<std::byte>& out) {
  const std::lock_guard lock(rx_queue_mutex);
  const auto queue = received_queues.find(reply_id);
  if (queue == received_queues.end() || queue->second.empty()) {
    return false;
  }
  out = std::move(queue->second.front().bytes);
  queue->second.pop_front();
  return true;
}

void AsyncPacketHandler::clear_received_queue(int reply_id) {
  const std::lock_guard lock(rx_queue_mutex);
  if (const auto queue = received_queues.find(reply_id); queue != received_queues.end()) {
    queue->second.clear();
  }
}

void AsyncPacketHandler::clear_received_queues() {
  const std::lock_guard lock(rx_queue_mutex);
  received_queues.clear();
}

std::size_t AsyncPacketHandler::received_queue_size(int reply_id) const {
  const std::lock_guard lock(rx_queue_mutex);
  const auto queue = received_queues.find(reply_id);
  return queue == received_queues.end() ? 0 : queue->second.size();
}

void AsyncPacketHandler::set_max_queued_packets(std::size_t count) {
  if (count == 0) {
    THROW_APP_EXCEPTION("a receive queue must hold at least one packet");
  }
  const std::lock_guard lock(rx_queue_mutex);
  max_queued_packets = count;
  for (auto& [id, queue] : received_queues) {
    while (queue.size() > count) {
      queue.pop_front();
      ++dropped_counts[id];
    }
  }
}

std::size_t AsyncPacketHandler::get_max_queued_packets() const { return max_queued_packets.load(); }

std::size_t AsyncPacketHandler::received_queues_size() const {
  const std::lock_guard lock(rx_queue_mutex);
  std::size_t total = 0;
  for (const auto& [id, queue] : received_queues) {
    total += queue.size();
  }
  return total;
}

// ---- Statistics --------------------------------------------------------------------------

float AsyncPacketHandler::receive_rate_read_reset(int reply_id) {
  // Taken under the lock that replaces the clock, so that it is a time of current_clock.
  const std::lock_guard lock(rx_queue_mutex);
  const time_point now = time_now();
  stat_record_t& record = receive_rates[reply_id];
  if (record.last_reset.clock != 0) {
    // A reading on a replaced clock is carried over to the current one.
    carry_over(record.last_reset, current_clock);
  }
  const auto elapsed_ms = (now - record.last_reset.at).count() / 1'000'000;
  const float rate = static_cast<float>(record.bytes * 1000) / static_cast<float>(elapsed_ms);
  record.bytes = 0;
  record.last_reset = {now, current_clock.clock, current_clock.ahead};
  return rate;
}

std::unordered_map<int, unsigned long> AsyncPacketHandler::sent_stats() const {
  const std::lock_guard lock(send_mutex);
  return sent_counts;
}

std::unordered_map<int, unsigned long> AsyncPacketHandler::received_stats() const {
  const std::lock_guard lock(rx_queue_mutex);
  return received_counts;
}

std::unordered_map<int, unsigned long> AsyncPacketHandler::dropped_stats() const {
  const std::lock_guard lock(rx_queue_mutex);
  return dropped_counts;
}

std::unordered_map<int, unsigned long> AsyncPacketHandler::stale_stats() const {
  const std::lock_guard lock(rx_queue_mutex);
  return stale_counts;
}

std::unordered_map<int, unsigned long> AsyncPacketHandler::waited_stats() const {
  const std::lock_guard lock(rx_queue_mutex);
  return waited_counts;
}

unsigned long AsyncPacketHandler::send_lock_waits() const { return send_lock_waited.load(); }

void AsyncPacketHandler::clear_dropped_stats() {
  const std::lock_guard lock(rx_queue_mutex);
  dropped_counts.clear();
}

void AsyncPacketHandler::clear_sent_stats() {
  const std::lock_guard lock(send_mutex);
  sent_counts.clear();
}

void AsyncPacketHandler::clear_received_stats() {
  const std::lock_guard lock(rx_queue_mutex);
  received_counts.clear();
}

void AsyncPacketHandler::print_received_stats() const {
  const auto received = received_stats();
  detail::write_log_line("Received stats @", time_since_start());
  for (const auto& [id, count] : by_reply_id(received)) {
    detail::write_log_line(reply_id_to_str(id), count);
  }
}

void AsyncPacketHandler::print_sent_stats() const {
  const auto sent = sent_stats();
  detail::write_log_line("Sent stats @", time_since_start());
  for (const auto& [id, count] : by_reply_id(sent)) {
    detail::write_log_line(reply_id_to_str(id), count);
  }
}

void AsyncPacketHandler::print_comm_stats() const {
  const auto sent = sent_stats();
  const auto received = received_stats();
  detail::write_log_line("tx/rx stats @", time_since_start());
  for (const auto& [id, count] : by_reply_id(sent)) {
    const auto other = received.find(id);
    detail::write_log_line(reply_id_to_str(id), count, "/", other == received.end() ? 0UL : other->second);
  }
  for (const auto& [id, count] : by_reply_id(received)) {
    if (!sent.contains(id)) {
      detail::write_log_line(reply_id_to_str(id), 0UL, "/", count);
    }
  }
}

}  // namespace vela
