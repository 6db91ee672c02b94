// The firmware's output on a serial link: each byte in order to the plugged pipe's handler.
#pragma once

#include <cstddef>

#include "mock/vela/mock_connection.h"

namespace vela::mock {

// Drops the bytes when no pipe is plugged: a link that is not connected loses what it sends.
inline void send_to_pipe(MockConnection* pipe, const std::byte* data, std::size_t count) {
  if (pipe == nullptr) return;
  for (std::size_t i = 0; i < count; ++i) pipe->handler.process_byte(data[i]);
}

}  // namespace vela::mock
