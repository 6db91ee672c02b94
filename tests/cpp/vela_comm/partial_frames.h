// Test helper: inputs that leave the packet decoder waiting for the rest of a frame that never
// comes, and what the decoder makes of each one alone.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include "recording_link.h"

namespace vela::testing {

struct PartialFrameInput {
  std::string what;
  Bytes bytes;
};

// A lone short header, a lone long header, and 3000 random bytes.
inline std::vector<PartialFrameInput> partial_frame_inputs() {
  std::mt19937 rng(7);
  Bytes noise(3000);
  for (std::byte& b : noise) {
    b = static_cast<std::byte>(rng());
  }
  return {{"a short header", bytes({0x02, 0xC8})},
          {"a long header", bytes({0x03, 0x02, 0x00})},
          {"random bytes", noise}};
}

// The bytes an empty decoder judges invalid in the input, and the bytes it keeps waiting with.
struct DecodedAlone {
  std::size_t invalid = 0;
  std::size_t pending = 0;
};

inline DecodedAlone decode_alone(const Bytes& input) {
  RecordingLink decoder;
  decoder.feed(input);
  return {decoder.get_rx_tx_stats().invalid_count, decoder.pending()};
}

}  // namespace vela::testing
