// Helpers of the actuator client's tests of live data and configuration: a client on a
// controller played by a fake device on a manual clock, and a device script that answers the
// feed, state, sample and fault requests, and any other packet id, as a test sets it.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "hub_test_support.h"
#include "live_data_packets.h"
#include "vela/vela_client.h"

namespace vela::testing {

// A folder of this test program's own for the files a test writes (test programs of several
// builds may run at once).
inline std::string scratch_folder() {
  const std::string folder = ::testing::TempDir() + "vela_client_" + std::to_string(::getpid()) + "/";
  std::filesystem::create_directories(folder);
  return folder;
}

// A client on a controller with node id 4, connected, the first feed window after the
// transport's start passed, and nothing received by the device yet.
class ClientLiveData : public ::testing::Test {
 private:
  // Declared first: the device's thread uses them until the device is gone.
  std::mutex mutex;
  int feed_mask_status = 0;                                  // mutex
  int feed_status = 0;                                       // mutex
  Packet feed_query_reply = bytes({243, 0x02, 0xBF, 0x1F});  // mutex
  std::optional<Packet> state_reply;                         // mutex
  std::vector<Packet> sample_replies;                        // mutex
  Packet fault_reply = bytes({20, 3, 0});                    // mutex
  std::map<int, std::vector<Packet>> other_replies;          // mutex

 protected:
  static constexpr int kSilent = -1;

  void SetUp() override {
    device.set_script([this](std::span<const std::byte> packet) { return answer(packet); });
    ASSERT_TRUE(client->connect());
    clock.advance(std::chrono::milliseconds(200));
    device.port().clear_received();
  }

  // Sends the packet as the node would, unasked, and returns once the hub routed it.
  void node_sends(const Packet& packet) {
    const int reply_id = std::to_integer<int>(packet.at(0));
    const unsigned long before = received_count(hub, reply_id);
    device.port().send_to_host(packet);
    ASSERT_TRUE(eventually([&] { return received_count(hub, reply_id) > before; }));
    hub.wait_background_thread(1);  // the pass that counted it has routed it
  }

  // The node feeds states stamped with these times of its own clock, in milliseconds.
  void node_feeds(const std::vector<std::uint32_t>& stamps) {
    for (const std::uint32_t stamp : stamps) {
      feed_state_t state;
      state.timestamp = stamp;
      node_sends(state_packet(state));
    }
  }

  // The node's feed runs, at the client's default 50 Hz: its states' stamps show the rate.
  void feed_runs() { node_feeds({1000, 1020, 1040}); }

  // What the device received once `count` packets came.
  std::vector<Packet> received(std::size_t count) {
    EXPECT_TRUE(eventually([&] { return device.port().received_count() >= count; }));
    return device.port().received();
  }

  // Runs call on another thread, moving the clock in steps while nothing is in flight until
  // it returns (see run_clock_until_returned).
  template <class Call>
  auto with_clock_running(Call call) {
    return run_clock_until_returned(hub, device, clock, std::move(call));
  }

  // The device's answers, changed while it runs. The status byte of its answers to feed
  // configuration packets (kSilent: none), or with a mask separately.
  void set_feed_status(int status) { set_feed_status(status, status); }
  void set_feed_status(int mask_status, int frequency_status) {
    const std::lock_guard lock(mutex);
    feed_mask_status = mask_status;
    feed_status = frequency_status;
  }
  void set_feed_query_reply(Packet reply) {
    const std::lock_guard lock(mutex);
    feed_query_reply = std::move(reply);
  }
  void set_state_reply(std::optional<Packet> reply) {
    const std::lock_guard lock(mutex);
    state_reply = std::move(reply);
  }
  void set_sample_replies(std::vector<Packet> replies) {
    const std::lock_guard lock(mutex);
    sample_replies = std::move(replies);
  }
  void set_fault_reply(Packet reply) {
    const std::lock_guard lock(mutex);
    fault_reply = std::move(reply);
  }
  // The answer to every packet with this id that the device does not answer itself (none:
  // silence).
  void set_replies(int packet_id, std::vector<Packet> replies) {
    const std::lock_guard lock(mutex);
    other_replies[packet_id] = std::move(replies);
  }

  FakeVela device{FakeNode(4)};
  HubOnFake fixture{device};
  VelaSerialHub& hub = *fixture.hub;
  ManualClock& clock = *fixture.clock;
  std::shared_ptr<VelaClient> client = std::make_shared<VelaClient>(fixture.hub, 4);

 private:
  std::optional<std::vector<Packet>> answer(std::span<const std::byte> packet) {
    const std::lock_guard lock(mutex);
    switch (std::to_integer<int>(packet[0])) {
      case VelaPacketID_wrapper_t::ConfigureStateUpload:
        if (packet.size() == 1) {
          return std::vector<Packet>{feed_query_reply};
        }
        if (const int status = packet.size() > 5 ? feed_mask_status : feed_status; status != kSilent) {
          return std::vector<Packet>{bytes({243, status})};
        }
        return std::vector<Packet>{};
      case VelaPacketID_wrapper_t::GetState:
        return state_reply ? std::vector<Packet>{*state_reply} : std::vector<Packet>{};
      case VelaPacketID_wrapper_t::CollectSamples:
        return sample_replies;
      case VelaPacketID_wrapper_t::FaultFeed:
        return std::vector<Packet>{fault_reply};
      default:
        if (const auto replies = other_replies.find(std::to_integer<int>(packet[0])); replies != other_replies.end()) {
          return replies->second;
        }
        return std::nullopt;
    }
  }
};

}  // namespace vela::testing
