// The serial hub's restarts sent on its reader, where no answer can be awaited: the node is asked
// where it comes back without awaiting the answer, and its client learns the answer before its next
// call that needs the node.
#include <algorithm>
#include <utility>

#include "app_utils/exception.h"
#include "vela/vela_serial_hub.h"
#include "vela_comm/timeout_exception.h"

namespace vela {
namespace {

using PacketId = VelaPacketID_wrapper_t;

// The error's own text, without its trace.
std::string_view cause_of(const app_utils::Exception& error) {
  std::string_view cause = app_utils::stripTrace(error.what());
  cause.remove_prefix(std::min(cause.size(), cause.find_first_not_of(" \n")));
  return cause;
}

}  // namespace

bool VelaSerialHub::send_restart_answered_later(std::uint8_t node_id, const std::function<bool()>& send_restart) {
  RestartQuestion question;
  question.node_id = node_id;
  question.reply_id = make_reply_id(lone_link() ? 0 : node_id, PacketId::PullSingleParam);
  std::vector<std::byte> message = make_message_buffer(node_id);
  const std::array request = stored_id_request();
  message.insert(message.end(), request.begin(), request.end());
  // Announced, the answer is queued for learn_restart even when nothing waits for it yet.
  send_bytes(message, &question.reply_id);
  // Kept whether the restart goes or not: its answer must not pass for another request's. The
  // reader routes it only once this call has returned, so it finds the question kept.
  const auto keep = [this, &question] {
    const std::lock_guard lock(restart_questions_mutex);
    std::erase_if(restart_questions, [&question](const RestartQuestion& kept) { return kept.node_id == question.node_id; });
    restart_questions.push_back(question);
  };
  try {
    question.restarted = send_restart();
  } catch (...) {
    keep();
    throw;
  }
  keep();
  return question.restarted;
}

std::optional<std::uint8_t> VelaSerialHub::learn_restart(std::uint8_t node_id) {
  // Its client pointed elsewhere, the answer is still owed: the requests that share its reply id
  // take it first, so that none takes it for its own.
  std::optional<RestartQuestion> asked = find_restart_question(node_id);
  if (!asked) {
    return std::nullopt;
  }
  if (!may_await_replies()) {
    THROW_APP_EXCEPTION("node", asked->node_id, "restarted and has not told yet where it comes back, which the "
                        "reader receives: nothing was sent to it - call once the callback has returned");
  }
  // One caller at a time awaits the answer; a request of the same reply id (a name pull) waits for
  // its turn, so that it never takes the answer for its own. The connect lock comes first, as
  // everywhere: the client follows under it, and a scan holds it while it pulls names.
  const auto connect_lock = get_connect_lock();
  const ExchangeScope turn(*this, asked->reply_id);
  asked = find_restart_question(node_id);  // another caller may have learnt it meanwhile
  if (!asked) {
    return std::nullopt;
  }
  const std::uint8_t asked_node = asked->node_id;
  if (!asked->answered) {
    try {
      wait_for_reply(
          [&asked](std::vector<std::byte> reply) {
            if (reply.size() == 2) {
              asked->answered = restart_id_of(std::to_integer<std::uint8_t>(reply[1]));
            }
            return asked->answered.has_value();
          },
          asked->reply_id, default_reply_timeout);
    } catch (const app_utils::Exception& error) {
      const std::string text = app_utils::make_string(
          cause_of(error), "- node", asked_node, "restarted and has not told yet where it comes back: nothing was sent",
          asked->follows ? "to it - try again once it answers, or give its client the node's id with set_node_id"
                         : "- try again once it answers, or connect again");
      if (dynamic_cast<const TimeoutException*>(&error) != nullptr) {
        throw TimeoutException(APP_UTILS_STACK_INFO(), text);
      }
      throw app_utils::Exception(APP_UTILS_STACK_INFO(), text);
    }
    const std::lock_guard lock(restart_questions_mutex);
    const auto kept = std::find_if(restart_questions.begin(), restart_questions.end(),
                                   [asked_node](const RestartQuestion& question) { return question.node_id == asked_node; });
    if (kept == restart_questions.end()) {
      return std::nullopt;  // a new connection ended it meanwhile
    }
    kept->answered = asked->answered;
    asked->follows = kept->follows;  // its client may have been pointed elsewhere meanwhile
  }
  const std::uint8_t back = *asked->answered;
  // A restart that did not go leaves the node where it is; on a lone link another client on the
  // id names the same node, which this one reaches all the same.
  if (!asked->follows || !asked->restarted || back == asked_node || (lone_link() && has_client(back))) {
    forget_restart_question(asked_node);
    return std::nullopt;
  }
  try {
    NodeMove move(*this, asked_node, back, clients.reserve(asked_node, back));
    forget_restart_question(asked_node);
    move.follow();
  } catch (const app_utils::Exception& error) {
    THROW_APP_EXCEPTION("node", asked_node, "restarted on id", back, ", where its client cannot follow (",
                        cause_of(error), "): it follows once the id is free, or set_node_id points it elsewhere");
  }
  // On a lone link the question may be another client's: this one stays where it is.
  return asked_node == node_id ? std::optional<std::uint8_t>(back) : std::nullopt;
}

void VelaSerialHub::refuse_restarted_elsewhere(std::uint8_t node_id) {
  if (const std::optional<std::uint8_t> back = learn_restart(node_id)) {
    THROW_APP_EXCEPTION("node", node_id, "restarted on id", *back, ": its client followed it there");
  }
}

std::optional<VelaSerialHub::RestartQuestion> VelaSerialHub::find_restart_question(std::uint8_t node_id) const {
  const int reply_id = make_reply_id(lone_link() ? 0 : node_id, PacketId::PullSingleParam);
  const std::lock_guard lock(restart_questions_mutex);
  const auto kept = std::find_if(restart_questions.begin(), restart_questions.end(), [&](const RestartQuestion& question) {
    return (question.follows && question.node_id == node_id) || question.reply_id == reply_id;
  });
  return kept == restart_questions.end() ? std::nullopt : std::optional<RestartQuestion>(*kept);
}

std::vector<std::uint8_t> VelaSerialHub::restart_question_nodes() const {
  std::vector<std::uint8_t> nodes;
  const std::lock_guard lock(restart_questions_mutex);
  for (const RestartQuestion& question : restart_questions) {
    nodes.push_back(question.node_id);
  }
  return nodes;
}

bool VelaSerialHub::is_restart_answer(int reply_id, std::span<const std::byte> packet) const {
  if (packet.size() != 2) {
    return false;
  }
  const std::lock_guard lock(restart_questions_mutex);
  return std::any_of(restart_questions.begin(), restart_questions.end(),
                     [reply_id](const RestartQuestion& question) { return question.reply_id == reply_id; });
}

void VelaSerialHub::end_restart_question(std::uint8_t node_id) {
  const std::lock_guard lock(restart_questions_mutex);
  for (RestartQuestion& question : restart_questions) {
    if (question.node_id == node_id) {
      question.follows = false;
    }
  }
  // An answer taken already is owed to nobody.
  std::erase_if(restart_questions, [](const RestartQuestion& question) { return !question.follows && question.answered; });
}

void VelaSerialHub::forget_restart_question(std::uint8_t node_id) {
  const std::lock_guard lock(restart_questions_mutex);
  std::erase_if(restart_questions, [node_id](const RestartQuestion& question) { return question.node_id == node_id; });
}

void VelaSerialHub::end_restart_questions() {
  const std::lock_guard lock(restart_questions_mutex);
  restart_questions.clear();
}

}  // namespace vela
