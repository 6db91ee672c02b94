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

// The calling thread's slot for as long as it handles one packet: it takes the slot the thread
// holds (a packet handled inside another) or a free one, and gives back what the slot held,
// also when the handling throws (a simulated reset leaves through here).
class CommandsHandler::handling_scope_t {
 public:
  handling_scope_t(CommandsHandler& handler, vela::PacketSender* origin) {
    const thread_t* const self = chThdGetSelfX();
    const std::size_t held = handler.slot_of(self);
    if (held != kHandlingSlots) {
      slot = &handler.handling[held];
    } else {
      const auto free = std::find_if(handler.handling.begin(), handler.handling.end(),
                                     [](const handling_t& each) { return each.origin == nullptr; });
      if (free == handler.handling.end()) return;
      slot = &*free;
    }
    previous = slot->origin;
    slot->thread = self;
    slot->origin = origin;
  }
  ~handling_scope_t() {
    if (slot != nullptr) slot->origin = previous;
  }
  handling_scope_t(const handling_scope_t&) = delete;
  handling_scope_t& operator=(const handling_scope_t&) = delete;

 private:
  handling_t* slot = nullptr;
  vela::PacketSender* previous = nullptr;
};

CommandsHandler::CommandsHandler(std::byte text_packet_id) : text_packet_id(text_packet_id) {
  send_lock.init();
}

std::size_t CommandsHandler::slot_of(const thread_t* thread) const {
  const auto held = std::find_if(handling.begin(), handling.end(), [thread](const handling_t& each) {
    return each.origin != nullptr && each.thread == thread;
  });
  return static_cast<std::size_t>(held - handling.begin());
}

vela::PacketSender* CommandsHandler::get_sender(vela::PacketSender* sender) const {
  if (sender != nullptr) return sender;
  const std::size_t held = slot_of(chThdGetSelfX());
  return held != kHandlingSlots ? handling[held].origin : reply_sender;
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
