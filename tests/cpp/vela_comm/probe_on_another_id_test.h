// A loopback transport on a manual clock whose id 7 is settled by a probe of id 6, connected,
// for the tests of a request's turns and deadline while another thread's request holds an id.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

#include "probing_link.h"
#include "transport_test_support.h"

namespace vela::testing {

constexpr int kOwing = 7;
constexpr int kProbeId = 6;

// Id 7 is settled by the probe [6, 129] of id 6, answered by [6] alone. Its calls that take any
// answer of their id are open to the tests.
class ProbeOnAnotherIdLink : public ProbingLink<kProbeId, kOwing> {
 public:
  ~ProbeOnAnotherIdLink() override { disconnect(true); }  // the reader calls through this class's table
  using AsyncPacketHandler::announcement_count;
  using AsyncPacketHandler::send_bytes_wait_any_answer;
};

template <class Link>
class ProbeOnAnotherIdTestOn : public TransportTestOn<Link> {
 protected:
  void SetUp() override {
    TransportTestOn<Link>::SetUp();
    // No wait ends by real time here: the clock ends each one.
    this->link.set_real_time_floor(std::chrono::hours(24));
    this->connect();
  }

  bool written(const Bytes& request) const {
    const std::vector<Bytes> all = this->link.written();
    return std::find(all.begin(), all.end(), request) != all.end();
  }
};

using ProbeOnAnotherIdTest = ProbeOnAnotherIdTestOn<ProbeOnAnotherIdLink>;

}  // namespace vela::testing
