// The actuator client's live data read and changed on callers' threads while the hub's
// background reader files what the node streams: every reader sees whole, ordered data (and
// the data-race sanitizer sees no race).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "live_data_test_support.h"

namespace vela {
namespace {

using testing::bytes;
using testing::cat;
using testing::ClientLiveData;
using testing::f32;
using testing::numbered_sample;
using testing::sample_packet;
using testing::state_packet;
using Fault = FaultType_wrapper_t;

constexpr std::uint32_t kStates = 300;

class LiveDataThreads : public ClientLiveData {
 protected:
  // What the node streams for state n: the state, a sample, and every tenth time a fault
  // report, an inductance sample and raw sensor words.
  void stream(std::uint32_t n) {
    feed_state_t state;
    state.timestamp = n;
    state.fault = n % 20 < 10 ? Fault::NoFault : Fault::OverCurrent;
    device.port().send_to_host(state_packet(state));
    device.port().send_to_host(sample_packet(numbered_sample(static_cast<int>(n))));
    if (n % 10 == 0) {
      device.port().send_to_host(bytes({20, 5, 3}));
      device.port().send_to_host(cat(bytes({76, static_cast<int>(n % 32)}), f32(1.0F)));
      device.port().send_to_host(bytes({248, 1, 0, 2, 0}));
    }
  }

  // Readers check what they see: the states in time-stamp order, samples in order.
  static void check_ordered(const VelaClient& client) {
    const auto states = client.collected_states();
    for (std::size_t i = 1; i < states.size(); ++i) {
      ASSERT_LT(states[i - 1].state.timestamp, states[i].state.timestamp);
    }
    const auto samples = client.collected_samples();
    for (std::size_t i = 1; i < samples.size(); ++i) {
      ASSERT_LT(samples[i - 1].phase_current_U.value(), samples[i].phase_current_U.value());
    }
  }
};

TEST_F(LiveDataThreads, GettersAndSettersOnOtherThreadsWhileTheNodeStreams) {
  std::atomic<unsigned> callbacks{0};
  client->set_on_fault_callback([&callbacks](Fault::EnumType) { ++callbacks; });
  std::atomic<bool> done{false};
  std::vector<std::future<void>> readers;
  for (int r = 0; r < 3; ++r) {
    readers.push_back(std::async(std::launch::async, [&] {
      while (!done) {
        check_ordered(*client);
        static_cast<void>(client->get_latest_state());
        static_cast<void>(client->get_latest_state_time());
        static_cast<void>(client->is_state_feed_active());
        static_cast<void>(client->get_fault_history());
        static_cast<void>(client->get_latest_fault());
        static_cast<void>(client->is_in_fault_state());
        static_cast<void>(client->get_hfi_samples());
        static_cast<void>(client->feed_state_history());
        static_cast<void>(client->get_state_feed_freq());
      }
    }));
  }
  auto changer = std::async(std::launch::async, [&] {
    while (!done) {
      client->reset_fault_history();
      client->clear_hfi_samples(50);
      client->set_on_fault_callback([&callbacks](Fault::EnumType) { ++callbacks; });
      client->set_current_fault(Fault::NoFault);
      std::this_thread::yield();
    }
  });

  for (std::uint32_t n = 1; n <= kStates; ++n) {
    stream(n);
  }
  // Every streamed packet was routed (the inductance and raw words come after the last state
  // and sample), and the pass that counted the last one has ended.
  ASSERT_TRUE(testing::eventually([&] { return testing::nothing_in_flight(hub, device); }));
  hub.wait_background_thread(1);
  ASSERT_EQ(testing::received_count(hub, 235), kStates);
  done = true;
  for (auto& reader : readers) {
    testing::finished(reader, "a reader's last round");
  }
  testing::finished(changer, "the changer's last round");

  // Nothing the client consumes is lost or left queued.
  EXPECT_EQ(client->get_latest_state().timestamp, kStates);
  EXPECT_EQ(client->collected_states().size(), kStates);
  EXPECT_EQ(client->collected_samples().size(), kStates);
  EXPECT_EQ(callbacks.load(), kStates + kStates / 10);
  EXPECT_EQ(hub.SerialPacketHandler::received_queue_size(235), 0U);
  EXPECT_EQ(hub.SerialPacketHandler::received_queue_size(19), 0U);
  EXPECT_EQ(hub.SerialPacketHandler::received_queue_size(76), kStates / 10) << "inductance samples stay queued";
  check_ordered(*client);
}

}  // namespace
}  // namespace vela
