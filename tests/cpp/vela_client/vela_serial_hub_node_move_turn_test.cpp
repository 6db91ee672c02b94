// A node's move behind a gateway awaits its confirmation as a scan answer, in the turn of the scan
// answers' id; another node's move holds that turn while it awaits its own. The wait for the turn
// counts against the move's 500 ms, as a request's turn counts against its time-out: a move whose
// turn came 400 ms in gives its confirmation the 100 ms that are left.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../vela_comm/watched_calls.h"
#include "hub_test_support.h"
#include "test_support/thrown_message.h"
#include "wire_ids.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using namespace testing::wire;
using testing::bytes;
using testing::eventually;
using testing::FakeNode;
using testing::FakeVela;
using testing::finished;
using testing::has_returned;
using testing::HubOnFake;
using testing::Packet;

constexpr std::uint8_t kFirst = 2;
constexpr std::uint8_t kFirstsNewId = 7;
constexpr std::uint8_t kSecond = 3;
constexpr std::uint8_t kSecondsNewId = 8;
constexpr auto kMoveTimeOut = 500ms;
constexpr auto kTurnAt = 400ms;
constexpr auto kStep = 10ms;

// A node's move of its id behind the gateway: [wrap, node, ScanBus, node, new id].
Packet move_request(std::uint8_t node, std::uint8_t new_id) {
  return bytes({FakeVela::kWrap, node, kScanBus, node, new_id});
}

std::string outcome_of_move(VelaSerialHub& hub, std::uint8_t node, std::uint8_t new_id) {
  try {
    return hub.move_node_id(node, new_id) ? "moved" : "not moved";
  } catch (const app_utils::Exception& error) {
    return vela_test::message_of(error);
  }
}

TEST(NodeMoveTurn, TheWaitForTheTurnCountsAgainstTheMovesTimeOut) {
  FakeVela device{1, {FakeNode(kFirst), FakeNode(kSecond)}};
  HubOnFake link{device};
  ASSERT_TRUE(link.connect(2));
  VelaSerialHub& hub = *link.hub;
  // The nodes leave their moves unanswered: the test answers the first one itself.
  device.set_script([](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
    if (packet.size() == 5 && packet[0] == std::byte{FakeVela::kWrap} && packet[2] == std::byte{kScanBus}) {
      return std::vector<Packet>{};
    }
    return std::nullopt;
  });
  testing::WatchedCalls calls;
  // Moves the clock in steps while `going_on`, each once nothing is in flight, the reader has
  // passed and every move has returned or blocked: the moves can then only be waiting on the clock.
  const auto run_clock_while = [&](const std::function<bool()>& going_on) {
    const auto give_up = std::chrono::steady_clock::now() + testing::kHangLimit;
    while (going_on()) {
      testing::require_ended(std::chrono::steady_clock::now() <= give_up &&
                                 eventually([&] { return testing::nothing_in_flight(hub, device); }),
                             "the run of the clock to end");
      hub.wait_background_thread(2);
      calls.step_once_blocked(*link.clock, kStep, [&] { return testing::nothing_in_flight(hub, device); });
    }
  };
  const auto run_clock_to = [&](testing::ManualClock::time_point until) {
    run_clock_while([&] { return link.clock->current() < until; });
  };

  auto first = calls.start([&] { return outcome_of_move(hub, kFirst, kFirstsNewId); });
  ASSERT_TRUE(eventually([&] {
    return device.count_received(move_request(kFirst, kFirstsNewId)) == 1 || has_returned(first);
  })) << "the first move is sent";
  const unsigned long waits = hub.waited_stats()[kScanBus];
  const auto start = link.clock->current();
  auto second = calls.start([&] { return outcome_of_move(hub, kSecond, kSecondsNewId); });
  ASSERT_TRUE(eventually([&] { return hub.waited_stats()[kScanBus] > waits || has_returned(second); }))
      << "the second move waits for its turn";

  run_clock_to(start + kTurnAt);
  // The first node confirms, as a scan answer from its new id; the second move's turn comes.
  device.port().send_to_host(bytes({kScanBus, kFirstsNewId}));
  EXPECT_EQ(finished(first, "the first move"), "moved");
  ASSERT_TRUE(eventually([&] {
    return device.count_received(move_request(kSecond, kSecondsNewId)) == 1 || has_returned(second);
  })) << "the second move is sent once its turn came";

  run_clock_to(start + kMoveTimeOut + kStep);
  // Its wait ends at the reader's pass past its 500 ms, with no further step of the clock; a
  // woken waiter returns within microseconds, so the bound only turns a hang into a failure.
  EXPECT_TRUE(eventually([&] { return has_returned(second); }, 10s))
      << "the second move still waits once the clock ran its 500 ms and a step on from its start";
  // Run on to its end, so that no thread outlives the test.
  run_clock_while([&] { return !has_returned(second); });
  const std::string outcome = finished(second, "the second move");
  EXPECT_NE(outcome.find("timed out waiting for"), std::string::npos) << outcome;
  EXPECT_NE(outcome.find("after 500ms"), std::string::npos) << outcome;
  EXPECT_NE(outcome.find("- node 3 may still move to 8 - its client follows it when it confirms"), std::string::npos)
      << outcome;
}

}  // namespace
}  // namespace vela
