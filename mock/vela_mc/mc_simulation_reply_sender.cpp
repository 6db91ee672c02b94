// The simulated motor controller's reply sender before a link has spoken to it.
#include <iostream>

#include "mock/vela_mc/reply_sender.h"

namespace mock {

bool ReplySender::send_packet(const std::byte* data, std::size_t size) {
  if (size == 0) return true;
  last_packet.assign(data, data + size);
  ++packet_counts[static_cast<vela::VelaPacketID_wrapper_t::EnumType>(data[0])];
  if (print_log_texts && data[0] == std::byte{21}) {
    last_log_text.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    std::cout << "[vela sends:] " << last_log_text << '\n';
  }
  return true;
}

}  // namespace mock
