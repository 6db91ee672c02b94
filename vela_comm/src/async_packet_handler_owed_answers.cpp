// The answers the packet transport's devices still owe: requests whose wait ended without their
// answer, whose late answers must not pass for a later request's of the same reply id.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "app_utils/exception.h"
#include "vela_comm/async_packet_handler.h"
#include "vela_comm/timeout_exception.h"

namespace vela {

std::size_t AsyncPacketHandler::owed_answers(int reply_id) const {
  const std::lock_guard lock(rx_queue_mutex);
  const auto debt = owed.find(reply_id);
  return debt == owed.end() ? 0 : debt->second.answers + debt->second.probes;
}

std::size_t AsyncPacketHandler::owed_probe_answers(int reply_id) const {
  const std::lock_guard lock(rx_queue_mutex);
  const auto debt = owed.find(reply_id);
  return debt == owed.end() ? 0 : debt->second.probes;
}

void AsyncPacketHandler::forget_owed_answers(std::uint8_t source) {
  const std::lock_guard lock(rx_queue_mutex);
  for (auto& [id, debt] : owed) {
    if (extract_source_id(id) == source) {
      debt.answers = 0;
      debt.probes = 0;
    }
  }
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
  const std::size_t count = owed_answers(reply_id);
  if (count == 0) {
    return;
  }
  const owed_answers_probe_t probe = owed_answers_probe(reply_id);
  const int probe_id = probe.request.empty() ? reply_id : to_reply_identifier(probe.request);
  const std::string refused = owed_answers_text(reply_id, count) + ", which would pass for this one's: nothing sent -";
  // Without an answer of its own size, the probe's answer could be an earlier one of its id; with
  // one, an earlier probe's.
  const bool told_apart = probe.answer_size != 0;
  const auto untold = [&] {
    return told_apart ? owed_probe_answers(probe_id) != 0 : probe_id == reply_id || owed_answers(probe_id) != 0;
  };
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
  try {
    static_cast<void>(send_and_wait_in_exchange(probe.request, probe_id, timeout, written, probe.answer_size));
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
  // The device answers in turn: what it owed came before the probe's answer, or never comes.
  if (told_apart) {
    forget_owed_answers(extract_source_id(probe_id));
    return;
  }
  const std::lock_guard lock(rx_queue_mutex);
  owed[reply_id] = {};
}

}  // namespace vela
