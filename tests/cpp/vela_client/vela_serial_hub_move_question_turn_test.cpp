// A node's move behind the gateway whose node answered from its old id asks the node where it is,
// in the turn of that question's id. Another thread's request of that id may hold the turn for far
// longer than a move waits: the move waits for it as one of its 500 ms waits, not for as long as
// that request takes, and is then refused with nothing asked, kept for its confirmation.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "../vela_comm/watched_calls.h"
#include "hub_test_support.h"
#include "test_support/thrown_message.h"
#include "vela/vela_client.h"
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

constexpr std::uint8_t kMoving = 2;
constexpr std::uint8_t kBeside = 3;
constexpr std::uint8_t kNew = 7;
constexpr auto kStep = 10ms;
constexpr auto kMovesWait = 500ms;
// Twenty times the move's wait: a move that waits for it is plain.
constexpr auto kPullsTimeOut = 10s;

TEST(MoveQuestionTurn, IsOneOfTheMovesWaits) {
  FakeVela device{1, {FakeNode(kMoving), FakeNode(kBeside)}};
  HubOnFake link{device};
  ASSERT_TRUE(link.connect(2));
  VelaSerialHub& hub = *link.hub;
  const auto client = std::make_shared<VelaClient>(link.hub, kMoving);
  const Packet move = bytes({FakeVela::kWrap, kMoving, kScanBus, kMoving, kNew});
  const Packet pull = bytes({kPullSingleParam, 0, kCanBusId});  // asked as the move's question asks
  const Packet pull_of_the_old_id = testing::cat(bytes({FakeVela::kWrap, kMoving}), pull);
  device.set_script([&](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
    if (std::equal(packet.begin(), packet.end(), move.begin(), move.end())) {
      std::vector<FakeNode> nodes = device.nodes();
      nodes.front().id = nodes.front().stored_id = kNew;
      device.set_nodes(std::move(nodes));
      return std::vector<Packet>{bytes({kScanBus, kMoving})};  // its late answer; its move's comes later
    }
    if (std::equal(packet.begin(), packet.end(), pull_of_the_old_id.begin(), pull_of_the_old_id.end())) {
      return std::vector<Packet>{};  // the node left the id the pull asks
    }
    return std::nullopt;
  });
  const int pull_id = AsyncPacketHandler::make_reply_id(kMoving, kPullSingleParam);
  const auto waited_for_the_pulls_turn = [&] {
    const auto counts = hub.waited_stats();
    const auto entry = counts.find(pull_id);
    return entry == counts.end() ? 0UL : entry->second;
  };
  testing::WatchedCalls calls;
  // Moves the clock in steps while `going_on`, each once nothing is in flight, the reader has
  // passed and every call has returned or blocked: the calls can then only be waiting on the clock.
  const auto run_clock_while = [&](const std::function<bool()>& going_on, std::chrono::nanoseconds step) {
    const auto give_up = std::chrono::steady_clock::now() + testing::kHangLimit;
    while (going_on()) {
      testing::require_ended(std::chrono::steady_clock::now() <= give_up &&
                                 eventually([&] { return testing::nothing_in_flight(hub, device); }),
                             "the run of the clock to end");
      hub.wait_background_thread(2);
      calls.step_once_blocked(*link.clock, step, [&] { return testing::nothing_in_flight(hub, device); });
    }
  };

  auto pulled = calls.start(
      [&] { return vela_test::thrown_message([&] { hub.send_packet_wait_reply(kMoving, pull, kPullsTimeOut); }); });
  ASSERT_TRUE(eventually([&] { return device.count_received(pull_of_the_old_id) == 1; }))
      << "the pull did not reach the node";
  const auto start = link.clock->current();
  // The clock is read as the move returns: it steps only while every watched call is blocked.
  auto moved = calls.start([&] {
    std::string outcome;
    try {
      outcome = client->push_node_id(kNew) ? "moved" : "not moved";
    } catch (const app_utils::Exception& error) {
      outcome = vela_test::message_of(error);
    }
    return std::pair(outcome, link.clock->current());
  });
  ASSERT_TRUE(eventually([&] { return waited_for_the_pulls_turn() == 1 || has_returned(moved); }))
      << "the move did not come to wait for the turn the pull holds";

  run_clock_while([&] { return !has_returned(moved); }, kStep);
  const auto [outcome, returned_at] = finished(moved, "the move");
  EXPECT_LE(returned_at - start, kMovesWait + 2 * kStep)
      << "the move waited " << std::chrono::duration_cast<std::chrono::milliseconds>(returned_at - start).count()
      << " ms for the pull's turn";
  EXPECT_EQ(outcome,
            "node 2 answered from its old id, and another thread's request of PullSingleParam[2] held that id's turn "
            "for 500ms: not asked where it is - a scan of the bus finds it on id 2 or 7 - node 2 may still move to 7 - "
            "its client follows it when it confirms");
  EXPECT_EQ(device.count_received(pull_of_the_old_id), 1U) << "the node was asked where it is";
  EXPECT_FALSE(has_returned(pulled)) << "the pull gave up before the move";
  // In long steps: what the pull's wait still holds is no concern of the move.
  run_clock_while([&] { return !has_returned(pulled); }, 1s);
  const std::string pull_outcome = finished(pulled, "the pull");
  EXPECT_TRUE(pull_outcome.starts_with("timed out waiting for")) << pull_outcome;

  // Kept: the node's confirmation moves its client.
  device.port().send_to_host(bytes({kScanBus, kNew}));
  EXPECT_TRUE(eventually([&] { return client->get_node_id() == kNew; }))
      << "the client stays on " << int{client->get_node_id()} << " while its node is on 7";
}

}  // namespace
}  // namespace vela
