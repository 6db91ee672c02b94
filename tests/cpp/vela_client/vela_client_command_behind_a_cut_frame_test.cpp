// A command asked behind the head of a frame cut on the host link ends by its own time-out. A lone
// controller sends the head of a frame whose body never comes, then, while the device sends
// nothing more or feeds its state more often than the receive gap, a command waits for its
// acknowledgement with a time-out of 100 ms: the acknowledgement lies behind the head, which takes
// it for its rest, and the command times out, long before the decoder decides (at the gap, or
// once the cut frame's length has come). The next command, asked once the decoder decided, is
// acknowledged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <ostream>
#include <string>

#include "../vela_comm/recording_link.h"
#include "hub_test_support.h"
#include "test_support/thrown_message.h"
#include "vela/vela_client.h"

namespace vela {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kNode = 3;
constexpr int kFeedPacket = 200;  // a packet the device sends unasked, which nothing awaits

struct feed_t {
  const char* name;
  std::optional<std::chrono::milliseconds> period;  // none: the device sends nothing more
};

void PrintTo(const feed_t& feed, std::ostream* out) { *out << feed.name; }

class CommandBehindACutFrame : public ::testing::TestWithParam<feed_t> {
 protected:
  static constexpr auto kStep = 10ms;

  CommandBehindACutFrame() : device(testing::FakeNode(kNode)), fixture(device) {}

  // One clock step once the device handled what the hub sent and the reader passed twice since
  // (bytes held behind a cut head are routed by no count); the feed's packet when its period is
  // over on the clock.
  void step() {
    testing::require_ended(testing::eventually([&] {
                             return device.port().handled_count() == testing::total_sent(*fixture.hub);
                           }),
                           "the device to handle what the hub sent");
    fixture.hub->wait_background_thread(2);
    fixture.clock->advance(kStep);
    if (const auto period = GetParam().period; period && fixture.clock->current() - fed_at >= *period) {
      fed_at = fixture.clock->current();
      device.port().send_to_host(testing::bytes({kFeedPacket, ++fed}));
    }
  }

  // command_speed with a time-out of 100 ms: "acknowledged", or the start of its error.
  std::string command() {
    auto outcome = std::async(std::launch::async, [this] {
      try {
        return client->command_speed(units::angular_velocity::rpm_t(10.0F), 100ms) ? std::string("acknowledged") : std::string("refused");
      } catch (const app_utils::Exception& error) {
        return vela_test::message_of(error);
      }
    });
    const auto deadline = std::chrono::steady_clock::now() + testing::kHangLimit;
    while (!testing::has_returned(outcome)) {
      testing::require_ended(std::chrono::steady_clock::now() <= deadline, "the command to return");
      step();
    }
    return outcome.get();
  }

  testing::FakeVela device;
  testing::HubOnFake fixture;
  std::shared_ptr<VelaClient> client;
  int fed = 0;
  testing::ManualClock::time_point fed_at = fixture.clock->current();
};

TEST_P(CommandBehindACutFrame, EndsByItsTimeOut) {
  ASSERT_TRUE(fixture.connect());
  fixture.hub->set_auto_heartbeat(false);
  client = std::make_shared<VelaClient>(fixture.hub, kNode);
  const testing::Bytes cut_frame = testing::frame(testing::Bytes(40, std::byte{kFeedPacket}));
  device.port().send_raw_to_host({cut_frame.begin(), cut_frame.begin() + 9});
  const std::size_t invalid_before = fixture.hub->get_rx_tx_stats().invalid_count;
  step();

  // The decoder decides a second or more of the clock after the command: a wait held until then
  // would take the acknowledgement.
  EXPECT_THAT(command(), ::testing::StartsWith("timed out waiting for"));
  EXPECT_EQ(fixture.hub->get_rx_tx_stats().invalid_count, invalid_before) << "the decoder has not decided yet";

  const auto deadline = std::chrono::steady_clock::now() + testing::kHangLimit;
  while (fixture.hub->get_rx_tx_stats().invalid_count == invalid_before) {
    testing::require_ended(std::chrono::steady_clock::now() <= deadline, "the decoder to decide on the cut frame");
    step();
  }
  EXPECT_EQ(command(), "acknowledged");
}

INSTANTIATE_TEST_SUITE_P(LoneController, CommandBehindACutFrame,
                         ::testing::Values(feed_t{"NoFeed", std::nullopt}, feed_t{"SlowFeed", 300ms}),
                         [](const ::testing::TestParamInfo<feed_t>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vela
