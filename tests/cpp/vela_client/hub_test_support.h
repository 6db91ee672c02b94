// Helpers of the serial hub and client tests: a hub on a fake device that runs on a manual
// clock, a recording client, and the clock driving that lets a CAN bus scan or a wait end.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../vela_comm/manual_clock.h"
#include "../vela_comm/watched_calls.h"
#include "fake_vela_devices.h"
#include "pseudo_terminal.h"
#include "refusal_texts.h"
#include "test_support/eventually.h"
#include "test_support/finished.h"
#include "vela/gateway_id_notes.h"
#include "vela/serial_hub_client.h"
#include "vela/vela_serial_hub.h"

namespace vela::testing {

using namespace std::chrono_literals;

inline unsigned long sent_count(const VelaSerialHub& hub, int reply_id) {
  const auto counts = hub.sent_stats();
  const auto entry = counts.find(reply_id);
  return entry == counts.end() ? 0 : entry->second;
}

inline unsigned long received_count(const VelaSerialHub& hub, int reply_id) {
  const auto counts = hub.received_stats();
  const auto entry = counts.find(reply_id);
  return entry == counts.end() ? 0 : entry->second;
}

inline unsigned long total_sent(const VelaSerialHub& hub) {
  unsigned long total = 0;
  for (const auto& [id, count] : hub.sent_stats()) {
    total += count;
  }
  return total;
}

inline unsigned long total_received(const VelaSerialHub& hub) {
  unsigned long total = 0;
  for (const auto& [id, count] : hub.received_stats()) {
    total += count;
  }
  return total;
}

// Whether nothing is in flight between the hub and the device: the device has answered every
// packet the hub sent, and the hub has counted (so routed, or begun to hand to a client) every
// packet the device sent. Each receiver's count is read before its sender's, and both senders
// count a packet before it goes out, so a packet on its way always shows as a difference.
inline bool nothing_in_flight(const VelaSerialHub& hub, FakeVela& device) {
  const std::size_t answered = device.port().handled_count();
  const unsigned long sent = total_sent(hub);
  const unsigned long routed = total_received(hub);
  return answered == sent && routed == device.port().sent_count();
}

// Runs call, which scans the CAN bus, on another thread and returns its result. The manual
// clock stands still until the scan request went out and the `answers` scan answers came in
// and were filed; then it runs in steps of 100 ms until the call sends anything but a scan
// request (the steps end the scan's quiet 500 ms, but never a later 500 ms wait) or returns. A
// scan asked again stops the clock the same way until its `answers` came. A step is taken only
// once the reader has passed since that look and the call has blocked (in its scan's wait), and
// never under a wait that the call started after the look: a positive wait that the call starts
// is therefore met by the device's answer, never by the clock.
template <class Call>
auto drive_scan(VelaSerialHub& hub, ManualClock& clock, std::size_t answers, Call call) {
  const unsigned long scans_before = sent_count(hub, 0);
  const unsigned long answers_before = received_count(hub, 0);
  WatchedCalls calls;
  auto result = calls.start(std::move(call));
  const auto scans = [&] { return sent_count(hub, 0) - scans_before; };
  const auto others_sent = [&] { return total_sent(hub) - sent_count(hub, 0); };
  const auto answered = [&] { return received_count(hub, 0) >= answers_before + answers * scans(); };
  EXPECT_TRUE(eventually([&] { return has_returned(result) || (scans() > 0 && answered()); }));
  const unsigned long others_with_scan = others_sent();
  const auto only_scans_answered = [&] { return others_sent() == others_with_scan && answered(); };
  const bool returned = eventually(
      [&] {
        if (has_returned(result)) return true;
        if (!only_scans_answered()) return false;
        // Counted answers are filed within the reader's pass that counted them, and the time of
        // a step reaches the scan's wait at the reader's next pass.
        hub.wait_background_thread(2);
        calls.step_once_blocked(clock, 100ms, only_scans_answered);
        return false;
      },
      kHangLimit);
  if (!returned) {
    ADD_FAILURE() << "waited in vain for the scanning call to return";
    clock.advance(std::chrono::hours(1));  // ends the wait it hangs in, so the test ends
  }
  return finished(result, "the scanning call to return");
}

// Runs call on another thread and moves the clock in steps until it returns; returns what it
// returned. A step is taken only when nothing is in flight between the hub and the device, the
// hub's reader has finished the pass that routed the last packet and looked at the time of the
// step before, and the call's thread has returned or blocked without reading the clock since:
// the call can then only be waiting on the clock. A call that has yet to get a core, or to take
// its next step after an answer, so lets no time pass. A request the call sends meanwhile lets
// at most one step pass before its answer is routed, so every wait that expects an answer must
// allow more than one step. The call must not start the hub's reader (its pass count serves one
// waiter at a time).
template <class Call>
auto run_clock_until_returned(VelaSerialHub& hub, FakeVela& device, ManualClock& clock, Call call,
                              std::chrono::nanoseconds step = 10ms) {
  WatchedCalls calls;
  auto result = calls.start(std::move(call));
  const auto returned = [&result] { return has_returned(result); };
  const auto settled = [&] { return nothing_in_flight(hub, device); };
  const auto give_up = std::chrono::steady_clock::now() + kHangLimit;
  while (!returned()) {
    if (!eventually([&] { return returned() || settled(); })) {
      ADD_FAILURE() << "the hub and the device kept exchanging packets";
      break;
    }
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "waited in vain for the call to return while the clock ran";
      clock.advance(std::chrono::hours(1));  // ends the wait it hangs in, so the test ends
      break;
    }
    hub.wait_background_thread(2);
    if (!returned()) {
      calls.step_once_blocked(clock, step, settled);
    }
  }
  return finished(result, "the call to return");
}

// A hub on a fake device, running on a manual clock.
struct HubOnFake {
  explicit HubOnFake(FakeVela& device) : device(device), hub(std::make_shared<VelaSerialHub>(device.port_name())) {
    // A pseudo-terminal's name comes back for later devices: the record of an earlier test's
    // gateway on it would pass for a gateway replaced on its port.
    change_gateway_id_notes(device.port_name(), [](GatewayIdNotes& notes) { notes = {}; });
    hub->set_time_source(clock);
  }
  ~HubOnFake() { hub->disconnect(true); }

  // Connects, driving the clock through the scan behind a gateway of `answers` nodes.
  bool connect(std::size_t answers) {
    return drive_scan(*hub, *clock, answers, [this] { return hub->connect(); });
  }
  // Connects to a controller on the port (no scan).
  bool connect() { return hub->connect(); }
  // Runs call on another thread, moving the clock while nothing is in flight until it returns.
  template <class Call>
  auto with_clock_running(Call call) {
    return run_clock_until_returned(*hub, device, *clock, std::move(call));
  }

  FakeVela& device;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<VelaSerialHub> hub;
};

// A client double: records what the hub's threads hand it. Its gate, when closed, holds a
// call until the test opens it.
class RecordingClient final : public SerialHubClient {
 public:
  RecordingClient(VelaSerialHub& hub, std::uint8_t node_id, bool consumes = true)
      : SerialHubClient(node_id), hub(hub), consumes(consumes) {
    hub.register_client(this);
  }
  ~RecordingClient() {
    hub.unregister_client(this);
    if (on_destroyed) {
      on_destroyed();
    }
  }

  // What a call needs after the gate is copied first: a test may destroy the client while the
  // call waits there, and the call must still end without touching it.
  bool packet_reception_filter(std::span<const std::byte> packet) override {
    std::function<void()> callback;
    {
      const std::lock_guard lock(mutex);
      packets.emplace_back(packet.begin(), packet.end());
      callback = after_filter;
    }
    const bool consumed = consumes;
    const std::shared_ptr<Gate> held_gate = gate;
    held_gate->pass();
    if (callback) {
      callback();  // may destroy this client
    }
    return consumed;
  }

  void refresh_state() override {
    {
      const std::lock_guard lock(mutex);
      refresh_threads.push_back(std::this_thread::get_id());
    }
    const bool fail = fail_refresh;
    const std::shared_ptr<Gate> held_gate = gate;
    held_gate->pass();
    if (fail) {
      throw std::runtime_error("a node is silent");
    }
  }

  // Called on the hub's reader after each filtered packet; it may destroy this client.
  void set_after_filter(std::function<void()> callback) {
    const std::lock_guard lock(mutex);
    after_filter = std::move(callback);
  }

  std::vector<Packet> filtered() const {
    const std::lock_guard lock(mutex);
    return packets;
  }
  std::size_t refreshes() const {
    const std::lock_guard lock(mutex);
    return refresh_threads.size();
  }
  std::thread::id refresh_thread() const {
    const std::lock_guard lock(mutex);
    return refresh_threads.empty() ? std::thread::id() : refresh_threads.back();
  }

  // Holds the client's calls until opened.
  struct Gate {
    void close() {
      const std::lock_guard lock(mutex);
      open = false;
    }
    void release() {
      {
        const std::lock_guard lock(mutex);
        open = true;
      }
      changed.notify_all();
    }
    void pass() {
      std::unique_lock lock(mutex);
      waiting = !open;
      changed.wait(lock, [this] { return open; });
      waiting = false;
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool open = true;  // mutex
    std::atomic<bool> waiting{false};
  };
  const std::shared_ptr<Gate> gate = std::make_shared<Gate>();

  std::function<void()> on_destroyed;  // called once unregistering returned
  std::atomic<bool> fail_refresh{false};

 private:
  VelaSerialHub& hub;
  const bool consumes;
  mutable std::mutex mutex;
  std::vector<Packet> packets;                 // mutex
  std::function<void()> after_filter;          // mutex
  std::vector<std::thread::id> refresh_threads;  // mutex
};

}  // namespace vela::testing
