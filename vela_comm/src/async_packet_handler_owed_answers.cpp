// The answers the packet transport's devices still owe: requests whose wait ended without their
// answer, whose late answers must not pass for a later request's of the same reply id.
#include <algorithm>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_utils/exception.h"
#include "vela_comm/async_packet_handler.h"
#include "vela_comm/timeout_exception.h"

namespace vela {
namespace {

// The request whose answer a request of `announcement` took, when earlier ones of its id still
// owe theirs (`earlier`, oldest first) and the answer cannot be told from theirs: in turn, the
// earliest one's, which it pays; this request's own answer is then owed in its place.
std::uint64_t answered_in_turn(std::deque<std::uint64_t>& earlier, std::uint64_t announcement) {
  if (earlier.empty()) {
    return announcement;
  }
  const std::uint64_t answered = earlier.front();
  earlier.pop_front();
  earlier.push_back(announcement);
  return answered;
}

}  // namespace

std::size_t AsyncPacketHandler::owed_answers(int reply_id) const {
  const std::lock_guard lock(rx_queue_mutex);
  const auto debt = owed.find(reply_id);
  return debt == owed.end() ? 0 : debt->second.answers.size() + debt->second.probes.size();
}

std::size_t AsyncPacketHandler::owed_probe_answers(int reply_id) const {
  const std::lock_guard lock(rx_queue_mutex);
  const auto debt = owed.find(reply_id);
  return debt == owed.end() ? 0 : debt->second.probes.size();
}

void AsyncPacketHandler::forget_owed_answers(std::uint8_t source) {
  const std::lock_guard lock(rx_queue_mutex);
  forget_owed_answers_locked(source, std::numeric_limits<std::uint64_t>::max());
}

void AsyncPacketHandler::forget_owed_answers_locked(std::uint8_t source, std::uint64_t announcement) {
  const auto before = [announcement](std::uint64_t request) { return request < announcement; };
  for (auto& [id, debt] : owed) {
    if (extract_source_id(id) == source) {
      std::erase_if(debt.answers, before);
      std::erase_if(debt.probes, before);
    }
  }
}

std::vector<std::byte> AsyncPacketHandler::send_bytes_wait_any_answer(std::span<const std::byte> message,
                                                                      milliseconds timeout) {
  check_reply_wait(timeout);
  const int id = to_reply_identifier(message);
  const ExchangeScope exchange(*this, id);
  std::uint64_t announcement = 0;
  send_message(message, &id, &announcement);
  bool announced = true;
  std::vector<std::byte> reply = wait_for_announced_reply(id, timeout, announced, announcement);
  if (reply.empty()) {
    return reply;
  }
  const std::lock_guard lock(rx_queue_mutex);
  forget_owed_answers_locked(extract_source_id(id), answered_in_turn(owed[id].answers, announcement));
  return reply;
}

bool AsyncPacketHandler::keeps_owed_answers(int) const { return true; }

bool AsyncPacketHandler::pays_owed_answer(int, std::span<const std::byte>) const { return true; }

AsyncPacketHandler::owed_answers_probe_t AsyncPacketHandler::owed_answers_probe(int) const { return {}; }

std::string AsyncPacketHandler::owed_answers_text(int reply_id, std::size_t count) const {
  return app_utils::make_string(reply_id_to_str(reply_id), "still owes", count,
                                count == 1 ? "answer to an earlier request" : "answers to earlier requests",
                                "that got none in time");
}

void AsyncPacketHandler::settle_owed_answers(int reply_id, milliseconds timeout, bool& written) {
  // Each probe answered ends what the device was asked before the earliest probe of its id still
  // owed, so that a device which lost answers it owed (it restarted) is settled past them too, a
  // round a probe. The rounds are bounded, as other threads' requests may leave new debts.
  std::size_t rounds = 0;
  std::size_t most_rounds = 0;
  for (std::size_t count = owed_answers(reply_id); count != 0; count = owed_answers(reply_id)) {
    if (rounds == 0) {
      const std::lock_guard lock(rx_queue_mutex);
      for (const auto& [id, debt] : owed) {
        most_rounds += extract_source_id(id) == extract_source_id(reply_id) ? debt.probes.size() : 0;
      }
      most_rounds += 2;  // one more past the last probe owed, and one of another id
    } else if (rounds == most_rounds) {
      THROW_APP_EXCEPTION(owed_answers_text(reply_id, count),
                          ", which would pass for this one's, after", rounds,
                          "requests that asked the device past earlier ones: nothing sent - ask again");
    }
    ++rounds;
    probe_owed_answers(reply_id, count, timeout, written);
  }
}

void AsyncPacketHandler::probe_owed_answers(int reply_id, std::size_t count, milliseconds timeout, bool& written) {
  const owed_answers_probe_t probe = owed_answers_probe(reply_id);
  const int probe_id = probe.request.empty() ? reply_id : to_reply_identifier(probe.request);
  const std::string refused = owed_answers_text(reply_id, count) + ", which would pass for this one's: nothing sent -";
  // Without an answer of its own size, the probe's answer could be an earlier one of its id. One
  // of its own size may be an earlier probe's, which tells as much of what came before that one.
  const bool told_apart = probe.answer_size != 0;
  const auto untold = [&] { return !told_apart && (probe_id == reply_id || owed_answers(probe_id) != 0); };
  if (probe.request.empty() || untold()) {
    THROW_APP_EXCEPTION(refused, probe.refused_until);
  }
  // A probe of the request's own id goes in the exchange the request holds; another id's is
  // taken only when free, as its holder may wait for this one's.
  const std::optional<ExchangeScope> probe_exchange =
      probe_id != reply_id ? ExchangeScope::try_take(*this, probe_id) : std::nullopt;
  if (probe_id != reply_id) {
    if (!probe_exchange) {
      THROW_APP_EXCEPTION(refused, reply_id_to_str(probe_id),
                          ", which asks the device past them, is busy with another request: ask again once it "
                          "ended");
    }
    if (untold()) {
      THROW_APP_EXCEPTION(refused, probe.refused_until);
    }
  }
  std::uint64_t announcement = 0;
  try {
    send_message(probe.request, &probe_id, &announcement, &written);
    bool announced = true;
    static_cast<void>(wait_for_announced_reply(probe_id, timeout, announced, announcement, probe.answer_size));
  } catch (const app_utils::Exception& error) {
    if (!written) {
      throw;  // not asked (a closed port): the send's own error
    }
    std::string_view cause = app_utils::stripTrace(error.what());
    cause.remove_prefix(std::min(cause.size(), cause.find_first_not_of(" \n")));
    const std::string text = app_utils::make_string(cause, "- asked because", owed_answers_text(reply_id, count),
                                                    ": no request of", reply_id_to_str(reply_id), "sent");
    if (dynamic_cast<const TimeoutException*>(&error) != nullptr) {
      throw TimeoutException(APP_UTILS_STACK_INFO(), text);
    }
    throw app_utils::Exception(APP_UTILS_STACK_INFO(), text);
  }
  // The device answers in turn: what it was asked before the request answered came before, or
  // never comes.
  const std::lock_guard lock(rx_queue_mutex);
  if (told_apart) {
    forget_owed_answers_locked(extract_source_id(probe_id), answered_in_turn(owed[probe_id].probes, announcement));
    return;
  }
  const auto before = [announcement](std::uint64_t request) { return request < announcement; };
  std::erase_if(owed[reply_id].answers, before);
  std::erase_if(owed[reply_id].probes, before);
}

}  // namespace vela
