// A loopback link whose owed answers are settled by a probe, as a device's are by a question
// whose answer has a form of its own.
#pragma once

#include "loopback_transport.h"

namespace vela::testing {

// Member 129 holds no value: the far end answers the probe [probe id, 129] with the probe id alone.
constexpr int kNoValue = 129;
// The ids a ProbingLink settles by its probe when no single id is named.
constexpr int kEveryId = -1;

// The answers owed under Owing (or under every id) are settled by the probe [ProbeId, 129],
// whose one-byte answer no other request of ProbeId gets.
template <int ProbeId, int Owing = kEveryId>
class ProbingLink : public LoopbackTransport {
 public:
  ~ProbingLink() override { disconnect(true); }  // the reader calls this class's override

 protected:
  owed_answers_probe_t owed_answers_probe(int reply_id) const override {
    owed_answers_probe_t probe;
    if (Owing == kEveryId || reply_id == Owing) {
      probe.request = bytes({ProbeId, kNoValue});
      probe.answer_size = 1;
    }
    return probe;
  }
};

}  // namespace vela::testing
