// Holds the transport's reader inside its receive callback at each marker packet the far end
// sends, until the test lets that marker go: the reader's pass that read the marker is not
// stored meanwhile, as while a slow callback runs or the reader lost its core.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <span>

#include "loopback_transport.h"
#include "test_support/eventually.h"
#include "test_support/finished.h"

namespace vela::testing {

// Of an id nobody awaits: it goes to the receive callback.
inline const Bytes kMarker = bytes({5, 0});

class HeldMarkers {
 public:
  explicit HeldMarkers(LoopbackTransport& link) {
    // The callback shares the state: a reader still in it outlives this object safely.
    link.setOnReceive([state = state](std::span<const std::byte> packet) {
      if (!std::ranges::equal(packet, kMarker)) {
        return false;
      }
      std::unique_lock lock(state->mutex);
      const int marker = ++state->reached;
      state->changed.notify_all();
      require_ended(state->changed.wait_for(lock, kHangLimit, [&] { return state->let_go >= marker; }),
                    "the test to let the held marker go");
      return true;
    });
  }
  ~HeldMarkers() { let_go(std::numeric_limits<int>::max()); }
  HeldMarkers(const HeldMarkers&) = delete;
  HeldMarkers& operator=(const HeldMarkers&) = delete;

  // Returns once the reader holds at the count-th marker (from 1).
  void wait_held(int count) const {
    std::unique_lock lock(state->mutex);
    require_ended(state->changed.wait_for(lock, kHangLimit, [&] { return state->reached >= count; }),
                  "the reader to hold at a marker");
  }
  // Lets the reader go on past every marker up to the count-th.
  void let_go(int count) {
    {
      const std::lock_guard lock(state->mutex);
      state->let_go = count;
    }
    state->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int reached = 0;
    int let_go = 0;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
};

}  // namespace vela::testing
