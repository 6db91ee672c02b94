// The answers the packet transport's devices still owe: requests whose wait ended without their
// answer, whose late answers must not pass for a later request's of the same reply id.
#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_utils/exception.h"
#include "call_turn.h"
#include "vela_comm/async_packet_handler.h"
#include "vela_comm/timeout_exception.h"
#include "vela_comm/detail/spin_wait.h"
#include "wait_bounds.h"

namespace vela {

std::size_t AsyncPacketHandler::owed_answers(int reply_id) const {
  const std::lock_guard lock(rx_queue_mutex);
  const auto debt = owed.find(reply_id);
  return debt == owed.end() ? 0 : debt->second.answers.size() + debt->second.probes.size();
}

std::size_t AsyncPacketHandler::owed_plain_answers_locked(int reply_id) const {
  const auto debt = owed.find(reply_id);
  return debt == owed.end() ? 0 : debt->second.answers.size();
}

void AsyncPacketHandler::forget_owed_answers(std::uint8_t source) {
  const clock_time_t now = clock_time_now();
  const std::lock_guard lock(rx_queue_mutex);
  forget_owed_answers_locked(source, std::numeric_limits<std::uint64_t>::max(), now);
}

void AsyncPacketHandler::forget_owed_answers_locked(std::uint8_t source, std::uint64_t announcement,
                                                   const clock_time_t& told) {
  const auto before = [announcement](std::uint64_t request) { return request < announcement; };
  std::size_t ended = 0;
  for (auto& [id, debt] : owed) {
    if (extract_source_id(id) == source) {
      const std::size_t answers_ended = std::erase_if(debt.answers, before);
      if (answers_ended != 0 && debt.answers.empty()) {
        debt.settled_at = told;
      }
      ended += answers_ended + std::erase_if(debt.probes, before);
    }
  }
  if (ended != 0) {
    exchange_cv.notify_all();  // a request waiting for a probe's exchange may go without it
  }
}

bool AsyncPacketHandler::pay_owed_answer_locked(int reply_id, std::span<const std::byte> packet) {
  const auto debt = owed.find(reply_id);
  if (debt == owed.end()) {
    return false;
  }
  // An answer of the probes' form pays only a probe's debt: no other request gets that form.
  std::deque<std::uint64_t>& debts = debt->second.probe_size != 0 && packet.size() == debt->second.probe_size
                                         ? debt->second.probes
                                         : debt->second.answers;
  if (debts.empty()) {
    return false;
  }
  const std::uint64_t answered = debts.front();
  debts.pop_front();
  if (debt->second.answers.empty()) {
    debt->second.settled_at = routing_pass;
  }
  exchange_cv.notify_all();  // the id may owe nothing now: a request waiting for a probe's exchange may go
  forget_owed_answers_locked(extract_source_id(reply_id), answered, routing_pass);
  return true;
}

void AsyncPacketHandler::answered_in_turn_locked(int reply_id, std::uint64_t announcement,
                                                 std::deque<std::uint64_t>& earlier) {
  std::uint64_t answered = announcement;
  if (!earlier.empty()) {
    answered = earlier.front();
    earlier.pop_front();
    earlier.push_back(announcement);
  }
  forget_owed_answers_locked(extract_source_id(reply_id), answered, routing_pass);
}

std::optional<std::chrono::nanoseconds> AsyncPacketHandler::debts_settled_into_call_locked(
    int reply_id, const clock_time_t& start) const {
  const auto debt = owed.find(reply_id);
  if (debt == owed.end() || !debt->second.answers.empty()) {
    return std::nullopt;
  }
  return time_between(start, debt->second.settled_at);
}

std::optional<AsyncPacketHandler::clock_time_t> AsyncPacketHandler::debts_settled_in_time_locked(
    int reply_id, const clock_time_t& start, milliseconds timeout) const {
  // Ended before the call began, they were no step of it; ended once its time was over, they
  // leave it no time for an answer, as a turn handed over then does.
  const std::optional<std::chrono::nanoseconds> into_the_call = debts_settled_into_call_locked(reply_id, start);
  if (!into_the_call || *into_the_call < std::chrono::nanoseconds::zero() ||
      *into_the_call >= std::chrono::abs(detail::bounded_wait(timeout))) {
    return std::nullopt;
  }
  return owed.find(reply_id)->second.settled_at;
}

bool AsyncPacketHandler::debts_settled_past_time_locked(int reply_id, const clock_time_t& start,
                                                        milliseconds timeout) const {
  const std::optional<std::chrono::nanoseconds> into_the_call = debts_settled_into_call_locked(reply_id, start);
  return into_the_call && *into_the_call >= std::chrono::abs(detail::bounded_wait(timeout));
}

std::uint64_t AsyncPacketHandler::announcement_count() const {
  const std::lock_guard lock(rx_queue_mutex);
  return announcements_made;
}

std::vector<std::byte> AsyncPacketHandler::send_bytes_wait_any_answer(std::span<const std::byte> message,
                                                                      milliseconds timeout) {
  return send_bytes_wait_any_answer(message, timeout, 0);
}

std::vector<std::byte> AsyncPacketHandler::send_bytes_wait_any_answer(std::span<const std::byte> message,
                                                                      milliseconds timeout,
                                                                      std::uint64_t asked_after) {
  check_reply_wait(timeout);
  const int id = to_reply_identifier(message);
  // One deadline bounds the whole call, as it bounds any request's: its turn, the debts it asks
  // past and its reply wait.
  const clock_time_t start = clock_time_now();
  const std::optional<detail::call_turn_t> turn = detail::take_call_turn(*this, id, timeout, start);
  if (!turn) {
    return {};
  }
  // Read in the exchange: a request asked by then that still waits owes only once it ended.
  const bool owes_an_earlier_answer = [&] {
    const std::lock_guard lock(rx_queue_mutex);
    const auto debt = owed.find(id);
    return debt != owed.end() && !debt->second.answers.empty() && debt->second.answers.front() <= asked_after;
  }();
  if (owes_an_earlier_answer) {
    // Asked past as any request asks past it, in the same turn: no earlier debt comes anew
    // meanwhile (later requests' announcements are greater).
    call_writes_t written;
    return send_and_wait_in_exchange(message, id, timeout, start, written, std::nullopt);
  }
  // Its answer is settled in turn as it is routed.
  std::uint64_t announcement = 0;
  // Owing nothing, the call's deadline moves later by its own thread's way to the write, as a
  // request's does.
  const std::optional<clock_time_t> wait_start =
      write_by_deadline(message, id, {timeout, start, turn->free_from}, announcement, nullptr, true);
  if (!wait_start) {
    return {};
  }
  bool announced = true;
  return wait_for_announced_reply(id, timeout, *wait_start, announced, announcement);
}

bool AsyncPacketHandler::keeps_owed_answers(int) const { return true; }

bool AsyncPacketHandler::pays_owed_answer(int, std::span<const std::byte>) const { return true; }

AsyncPacketHandler::owed_answers_probe_t AsyncPacketHandler::owed_answers_probe(int) const { return {}; }

std::string AsyncPacketHandler::owed_answers_text(int reply_id, std::size_t count) const {
  return app_utils::make_string(reply_id_to_str(reply_id), "still owes", count,
                                count == 1 ? "answer to an earlier request" : "answers to earlier requests",
                                "that got none in time");
}

std::optional<std::string> AsyncPacketHandler::settle_owed_answers(int reply_id, milliseconds timeout,
                                                                   const clock_time_t& start, bool& written) {
  const auto owes = [this, reply_id] { return owed_plain_answers_locked(reply_id) != 0; };
  const auto owing = [&] {
    const std::lock_guard lock(rx_queue_mutex);
    return owes();
  };
  if (!owing()) {
    return std::nullopt;
  }
  const owed_answers_probe_t probe = owed_answers_probe(reply_id);
  const int probe_id = probe.request.empty() ? reply_id : to_reply_identifier(probe.request);
  if (probe.request.empty() || (probe_id == reply_id && probe.answer_size == 0)) {
    return app_utils::make_string(owed_answers_text(reply_id, owed_answers(reply_id)),
                                  ", which would pass for this one's: nothing sent -", probe.refused_until);
  }
  // The probe's exchange is waited for in turn: its holder waits for no other exchange. Another
  // request's answer (of any id of the device) may end the debts first. The wait is one of the
  // request's steps, bounded by the request's deadline as each of its reply waits is.
  const std::optional<ExchangeScope> probe_turn =
      probe_id != reply_id ? ExchangeScope::take_unless(*this, probe_id, timeout, start, [&] { return !owes(); })
                           : std::nullopt;
  if (probe_id != reply_id && !probe_turn) {
    if (!owing()) {
      return std::nullopt;
    }
    const std::size_t count = owed_answers(reply_id);
    throw TimeoutException(APP_UTILS_STACK_INFO(),
                           app_utils::make_string(reply_id_to_str(reply_id), "timed out after", timeout,
                                                  "waiting for the turn of", reply_id_to_str(probe_id),
                                                  ", which another thread's request holds, to ask the device past the",
                                                  count, count == 1 ? "answer it still owes" : "answers it still owes",
                                                  ": no request of", reply_id_to_str(reply_id),
                                                  "sent - ask again once that request ended"));
  }
  await_frame_ahead_of_debts(reply_id, timeout, start);
  // Each answered round ends what came before the earliest probe whose answer it can be, and the
  // probe asked is owed in that one's place. Nothing adds to the debts of either id meanwhile
  // (their exchanges are held), so once each probe owed before the rounds had its turn, the next
  // answer ends every debt asked before them: the rounds end, or a probe's wait raises.
  while (owing()) {
    probe_owed_answers(reply_id, probe, probe_id, owed_answers(reply_id), timeout, start, written);
  }
  return std::nullopt;
}

bool AsyncPacketHandler::answer_behind_held_frame_locked() const {
  const auto asked_after_head = [this](const std::deque<std::uint64_t>& debts) {
    return std::any_of(debts.begin(), debts.end(), [this](std::uint64_t request) { return request > frame_held_after; });
  };
  return frame_held_after != kNoFrameHeld && std::any_of(owed.begin(), owed.end(), [&](const auto& entry) {
           return asked_after_head(entry.second.answers) || asked_after_head(entry.second.probes);
         });
}

void AsyncPacketHandler::await_frame_ahead_of_debts(int reply_id, milliseconds timeout, const clock_time_t& start) {
  // Any request asked after the head that got no answer, a probe's as much as the id's own: its
  // answer lies behind the head, where the next probe's would lie too.
  const std::function<bool()> decided = [this, reply_id] {
    return owed_plain_answers_locked(reply_id) == 0 || !answer_behind_held_frame_locked();
  };
  turn_bound_t bound{decided, std::chrono::abs(detail::bounded_wait(timeout)), start};
  std::unique_lock lock = detail::lock_spinning(rx_queue_mutex);
  while (!turn_bound_over_locked(bound)) {
    exchange_cv.wait(lock);
  }
  if (decided()) {
    return;
  }
  const std::size_t count = owed_plain_answers_locked(reply_id);
  throw TimeoutException(
      APP_UTILS_STACK_INFO(),
      app_utils::make_string(reply_id_to_str(reply_id), "timed out after", timeout, "waiting for the decoder to drop",
                             "the frame it holds, whose rest has not come: the answers to requests asked after",
                             "that frame's head lie behind it, and so would the probe's past the", count,
                             count == 1 ? "answer it still owes" : "answers it still owes",
                             "; the frame goes once the link has been silent for",
                             receive_gap, ": no request of", reply_id_to_str(reply_id),
                             "sent - ask again once the link has been silent for that long"));
}

void AsyncPacketHandler::probe_owed_answers(int reply_id, const owed_answers_probe_t& probe, int probe_id,
                                            std::size_t count, milliseconds timeout, const clock_time_t& start,
                                            bool& written) {
  if (call_time_over(start, timeout)) {
    // Sent now, the probe would owe an answer nobody waits for.
    throw TimeoutException(APP_UTILS_STACK_INFO(),
                           app_utils::make_string(reply_id_to_str(reply_id), "timed out after", timeout,
                                                  "asking the device past the answers it owed, as",
                                                  owed_answers_text(reply_id, count), ": no request of",
                                                  reply_id_to_str(reply_id), "sent - ask again"));
  }
  std::uint64_t announcement = 0;
  write_deadline_t deadline{timeout, start, std::nullopt};
  try {
    // Its answer is settled in turn as it is routed, whatever its form.
    send_message(probe.request, &probe_id, &announcement, &written, probe.answer_size, true, &deadline);
    if (deadline.lapsed) {
      raise_write_wait_over(reply_id, timeout);
    }
    bool announced = true;
    static_cast<void>(wait_for_announced_reply(probe_id, timeout, start, announced, announcement));
    // Answering in turn, the device may have sent the late answer that ended the debts before the
    // probe's: the call still waited for this one on the device, and its own thread's stretch
    // begins only once it came.
    const std::lock_guard lock(rx_queue_mutex);
    clock_time_t& settled_at = owed[reply_id].settled_at;
    const clock_time_t& answered_at = awaited_replies[probe_id].answered_at;
    if (time_between(settled_at, answered_at) > std::chrono::nanoseconds::zero()) {
      settled_at = answered_at;
    }
  } catch (const app_utils::Exception& error) {
    if (!written || deadline.lapsed) {
      // Not asked (a closed port): the send's own error. A round that found the call's time over
      // at the send lock says itself that nothing of the request was sent.
      throw;
    }
    std::string_view cause = app_utils::stripTrace(error.what());
    cause.remove_prefix(std::min(cause.size(), cause.find_first_not_of(" \n")));
    const std::string text = app_utils::make_string(
        cause, "- asked because", owed_answers_text(reply_id, count), ": no request of", reply_id_to_str(reply_id),
        "sent - ask again: a request that waits asks the device past the late answers first");
    if (dynamic_cast<const TimeoutException*>(&error) != nullptr) {
      throw TimeoutException(APP_UTILS_STACK_INFO(), text);
    }
    throw app_utils::Exception(APP_UTILS_STACK_INFO(), text);
  }
}

}  // namespace vela
