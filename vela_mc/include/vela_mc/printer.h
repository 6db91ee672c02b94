// The motor controller's console printer: formatted text packets (id 21) of at most 255 bytes,
// sent to one fixed sender (the application's command handler, whose replies follow the last
// link a packet came from).
#pragma once

#include <array>
#include <cstdarg>
#include <cstddef>
#include <string_view>

#include "mock/ChibiOS/ch.h"
#include "vela_comm/packet_interfaces.h"

namespace comm {

class Printer {
 public:
  // Byte 0 is the text-packet id, bytes 1..254 the text.
  static constexpr std::size_t kPacketSize = 255;
  static constexpr std::byte kTextPacketId{21};

  explicit Printer(vela::PacketSender& sender);
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  // One text packet: the id, then the formatted text cut to 253 characters; a text cut there
  // ends in its terminating zero (255 bytes), a shorter one travels without it.
  void printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void printf(const char* format, va_list arguments) __attribute__((format(printf, 2, 0)));
  // One text packet: the id, then the text (or both texts joined), cut to 254 bytes.
  void print(const std::string_view& text);
  void print(const std::string_view& text, const std::string_view& more);

 private:
  void send(std::size_t text_size);

  mutex_t lock;
  std::array<std::byte, kPacketSize> packet{};
  vela::PacketSender& sender;
};

}  // namespace comm
