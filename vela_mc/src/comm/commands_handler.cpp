// Reply routing, text packets and console splitting of the command-handler base.
#include "vela_mc/commands_handler.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "vela_mc/mutex_scope.h"

namespace commands {
namespace {

// Room for text behind the id byte.
constexpr std::size_t kTextRoom = CommandsHandler::kPacketBufferSize - 1;

}  // namespace

// One packet the calling task handles, listed in the handler for as long as the handling
// lasts, also when it throws (a simulated reset leaves through here). A packet handled inside
// another on the same task is listed before it, so it is the one found until it returns.
class CommandsHandler::handling_scope_t {
 public:
  handling_scope_t(CommandsHandler& handler, vela::PacketSender* origin)
      : origin(origin), task(mock::running_task_id()), handler(handler), next(handler.handlings) {
    handler.handlings = this;
  }
  ~handling_scope_t() {
    // Handlings of different tasks end in any order.
    handling_scope_t** link = &handler.handlings;
    while (*link != this) link = &(*link)->next;
    *link = next;
  }
  handling_scope_t(const handling_scope_t&) = delete;
  handling_scope_t& operator=(const handling_scope_t&) = delete;

  // The first of this and the following entries that the running task handles, else null.
  const handling_scope_t* find_running_task() const {
    const std::uint32_t self = mock::running_task_id();
    const handling_scope_t* each = this;
    while (each != nullptr && each->task != self) each = each->next;
    return each;
  }

  vela::PacketSender* const origin;

 private:
  const std::uint32_t task;
  CommandsHandler& handler;
  handling_scope_t* next;
};

CommandsHandler::CommandsHandler(std::byte text_packet_id) : text_packet_id(text_packet_id) {
  send_lock.init();
}

const CommandsHandler::handling_scope_t* CommandsHandler::handling_of_running_task() const {
  return handlings != nullptr ? handlings->find_running_task() : nullptr;
}

vela::PacketSender* CommandsHandler::get_sender(vela::PacketSender* sender) const {
  if (sender != nullptr) return sender;
  const handling_scope_t* const handling = handling_of_running_task();
  return handling != nullptr ? handling->origin : reply_sender;
}

bool CommandsHandler::send_packet(const std::byte* data, std::size_t size) {
  vela::PacketSender* const target = get_sender(nullptr);
  return target != nullptr && target->send_packet(data, size);
}

bool CommandsHandler::send_packet(std::span<const std::byte> data, vela::PacketSender* to) {
  vela::PacketSender* const target = get_sender(to);
  return target != nullptr && target->send_packet(data.data(), data.size());
}

void CommandsHandler::process_packet(std::span<const std::byte> packet, vela::PacketSender* sender) {
  if (packet.empty()) return;
  if (sender == nullptr) {
    process_packet_impl(packet, sender);
    return;
  }
  reply_sender = sender;
  const handling_scope_t handling_this(*this, sender);
  process_packet_impl(packet, sender);
}

void CommandsHandler::process_ascii_command(std::string_view) {}

void CommandsHandler::send_text_packet(std::size_t text_size) {
  packet_buffer[0] = text_packet_id;
  send_packet(packet_buffer.data(), text_size + 1);
}

void CommandsHandler::printf(const char* format, ...) {
  const utils::mutex_scope_t hold(send_lock);
  va_list arguments;
  va_start(arguments, format);
  const int length =
      std::vsnprintf(reinterpret_cast<char*>(packet_buffer.data() + 1), kTextRoom, format, arguments);
  va_end(arguments);
  if (length < 0) return;  // a format the C library refuses has no text to send
  // A cut text keeps its terminating zero: the 511th byte of the room.
  send_text_packet(std::min(static_cast<std::size_t>(length), kTextRoom));
}

void CommandsHandler::print(const std::string_view& text) { print(text, std::string_view{}); }

void CommandsHandler::print(const std::string_view& text, const std::string_view& more) {
  const utils::mutex_scope_t hold(send_lock);
  const std::size_t first = std::min(text.size(), kTextRoom);
  const std::size_t second = std::min(more.size(), kTextRoom - first);
  char* const text_area = reinterpret_cast<char*>(packet_buffer.data() + 1);
  std::copy_n(text.data(), first, text_area);
  std::copy_n(more.data(), second, text_area + first);
  send_text_packet(first + second);
}

void CommandsHandler::process_ascii_commands(std::string_view text) {
  while (!text.empty()) {
    const std::size_t separator = text.find_first_of(";\n");
    const std::string_view command = text.substr(0, separator);
    if (!command.empty()) process_ascii_command(command);
    if (separator == std::string_view::npos) return;
    text.remove_prefix(separator + 1);
  }
}

}  // namespace commands
