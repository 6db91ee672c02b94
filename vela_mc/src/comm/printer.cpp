// The motor controller's console printer.
#include "vela_mc/printer.h"

#include <algorithm>
#include <cstdio>

#include "vela_mc/mutex_scope.h"

namespace comm {
namespace {

// Console text is formatted or copied into one shared packet buffer, behind the id byte that the
// constructor puts in packet[0], and handed to the sender. printf and print hold lock from the
// first write until send returns, so two threads can't mix their texts. Text beyond kTextRoom is
// cut, not carried into another packet.
constexpr std::size_t kTextRoom = Printer::kPacketSize - 1;

}  // namespace

Printer::Printer(vela::PacketSender& sender) : sender(sender) {
  lock.init();
  packet[0] = kTextPacketId;
}

// Callers hold lock. The added byte is the id, so an empty text still sends one byte.
void Printer::send(std::size_t text_size) { sender.send_packet(packet.data(), text_size + 1); }

void Printer::printf(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  try {
    printf(format, arguments);
  } catch (...) {
    va_end(arguments);
    throw;
  }
  va_end(arguments);
}

void Printer::printf(const char* format, va_list arguments) {
  const utils::mutex_scope_t hold(lock);
  const int length = std::vsnprintf(reinterpret_cast<char*>(packet.data() + 1), kTextRoom, format, arguments);
  if (length < 0) return;  // a format the C library refuses has no text to send
  send(std::min(static_cast<std::size_t>(length), kTextRoom));
}

void Printer::print(const std::string_view& text) { print(text, std::string_view{}); }

void Printer::print(const std::string_view& text, const std::string_view& more) {
  const utils::mutex_scope_t hold(lock);
  const std::size_t first = std::min(text.size(), kTextRoom);
  // With room for 100, texts of 70 and 50 bytes send 70 and 30.
  const std::size_t second = std::min(more.size(), kTextRoom - first);
  char* const text_area = reinterpret_cast<char*>(packet.data() + 1);
  std::copy_n(text.data(), first, text_area);
  std::copy_n(more.data(), second, text_area + first);
  send(first + second);
}

}  // namespace comm
