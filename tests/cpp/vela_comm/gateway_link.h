// Loopback links to nodes behind a gateway, with a rule like the hub's: packet 34 wraps
// [node, inner packet...], its reply id is node × 256 + the inner packet id, and the wrap is
// stripped from what is queued.
#pragma once

#include <cstdint>
#include <span>

#include "probing_link.h"

namespace vela::testing {

constexpr int kGatewayWrap = 34;

class WrappingLink : public LoopbackTransport {
 public:
  ~WrappingLink() override { disconnect(true); }  // the reader calls this class's override
  using LoopbackTransport::to_reply_identifier;
  int to_reply_identifier(std::span<const std::byte>& data, bool strip) const override {
    if (data.size() >= 3 && data[0] == std::byte{kGatewayWrap}) {
      const int id = make_reply_id(std::to_integer<std::uint8_t>(data[1]), std::to_integer<std::uint8_t>(data[2]));
      if (strip) {
        data = data.subspan(2);
      }
      return id;
    }
    return LoopbackTransport::to_reply_identifier(data, strip);
  }
};

// The answers a node behind the gateway owes are settled, as a controller's alone on its link
// (ProbingLink), by the probe [ProbeId, 0, 129], wrapped for the node; the gateway's own
// answers have no probe.
template <int ProbeId>
class GatewayLink : public WrappingLink {
 public:
  ~GatewayLink() override { disconnect(true); }

 protected:
  owed_answers_probe_t owed_answers_probe(int reply_id) const override {
    owed_answers_probe_t probe;
    const std::uint8_t node = extract_source_id(reply_id);
    if (node != 0) {
      probe.request = bytes({kGatewayWrap, node, ProbeId, 0, kNoValue});
      probe.answer_size = 1;
    }
    return probe;
  }
};

}  // namespace vela::testing
