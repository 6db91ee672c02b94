// The base of every firmware application's command handler: the packet consumer of the
// device's links and, at once, the sender its replies go through. Replies and text packets
// (console output) sent while a task (an RTOS thread, an interrupt, injected or main task)
// handles a packet go back through the link that packet came from, whatever other links
// deliver meanwhile; what a task handling no packet sends (the device's own reports, progress
// text) goes through the link from which the last packet came.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "mock/ChibiOS/ch.h"
#include "vela_comm/packet_interfaces.h"

namespace commands {

class CommandsHandler : public vela::PacketSender, public vela::PacketProcessor {
 public:
  // The status byte of a status reply [packet id, status].
  static constexpr std::byte SUCCESS_CODE{0};
  static constexpr std::byte ERROR_CODE{1};
  // Byte 0 is the text-packet id, bytes 1..511 the text.
  static constexpr std::size_t kPacketBufferSize = 512;
  // Both consoles answer a first word that names no command with the word followed by this.
  static constexpr std::string_view INVALID_COMMAND_TEXT = ": invalid command.\nType help for a command list\n";

  // text_packet_id: first byte of every text packet (both applications pass 21).
  explicit CommandsHandler(std::byte text_packet_id);
  ~CommandsHandler() override = default;
  CommandsHandler(const CommandsHandler&) = delete;
  CommandsHandler& operator=(const CommandsHandler&) = delete;

  // Forwards the bytes unchanged to the calling task's reply target; false without one.
  bool send_packet(const std::byte* data, std::size_t size) override;
  // The entry of every link. An empty packet is ignored entirely; otherwise a non-null
  // `sender` becomes the reply sender and, until process_packet_impl (which gets both
  // arguments as given) returns, the calling task's reply target.
  void process_packet(std::span<const std::byte> packet, vela::PacketSender* sender) override;
  // One console command (process_ascii_commands splits the input); the base ignores it.
  virtual void process_ascii_command(std::string_view command);

  // Sends to `to`, or to the calling task's reply target when `to` is null; false when
  // neither exists.
  bool send_packet(std::span<const std::byte> data, vela::PacketSender* to);
  void set_sender(vela::PacketSender* sender) { reply_sender = sender; }
  // `sender` when not null, else the calling task's reply target: the link of the packet it
  // is handling, or the reply sender when it handles none.
  vela::PacketSender* get_sender(vela::PacketSender* sender) const;

  // One text packet: the id, then the formatted text cut to 510 characters; a text cut there
  // ends in its terminating zero (512 bytes), a shorter one travels without it. Goes out
  // through this handler's send_packet; dropped without a reply target.
  void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // One text packet: the id, then the text (or both texts joined), cut to 511 bytes.
  void print(const std::string_view& text);
  void print(const std::string_view& text, const std::string_view& more);

  // One text packet: the word directly followed by INVALID_COMMAND_TEXT.
  void print_invalid_command(std::string_view word) { print(word, INVALID_COMMAND_TEXT); }

  // Splits console input at every ';' and '\n' and calls process_ascii_command once per
  // non-empty command, in order. Nothing is trimmed here.
  void process_ascii_commands(std::string_view text);

 protected:
  virtual void process_packet_impl(std::span<const std::byte> packet, vela::PacketSender* sender) = 0;

  const std::byte text_packet_id;
  // The link of the last packet that came with a sender.
  vela::PacketSender* reply_sender = nullptr;
  // Held by printf and print from filling packet_buffer until the send returns.
  mutex_t send_lock;
  // Text packets are built here; derived handlers build their replies here too.
  std::array<std::byte, kPacketBufferSize> packet_buffer{};

 private:
  class handling_scope_t;

  // Sends the first `size` bytes of packet_buffer, its id byte set.
  void send_text_packet(std::size_t text_size);
  // The innermost packet the calling task handles, else null.
  const handling_scope_t* handling_of_running_task() const;

  // Every packet being handled, the latest first. Each entry lives on the stack of the task
  // that handles it (an RTOS thread, an interrupt, injected or main task), from the entry into
  // process_packet until it returns or throws, so there is room for any number of tasks and
  // nothing is allocated. The tasks of one device run as fibers of one simulation thread, so no
  // lock guards the list. An entry leaves only when its handling returns or throws: a handler
  // is not used after its simulation dropped a task waiting inside a handling.
  handling_scope_t* handlings = nullptr;
};

}  // namespace commands
