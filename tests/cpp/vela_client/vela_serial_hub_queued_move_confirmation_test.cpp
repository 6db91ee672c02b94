// A node's move behind the gateway whose node answered from its old id waits to ask where the node
// is; its confirmation, which came meanwhile, lies queued for it. Another node's move that starts
// then waits for the scan answers' turn, which the first move holds: it must not drop that queued
// confirmation on its way, or the first move, which the node confirmed, would time out.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "hub_test_support.h"
#include "test_support/thrown_message.h"
#include "vela/vela_client.h"
#include "wire_ids.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using namespace testing::wire;
using testing::bytes;
using testing::FakeNode;
using testing::FakeVela;
using testing::HubOnFake;
using testing::Packet;

constexpr std::uint8_t kMoving = 2;
constexpr std::uint8_t kNew = 7;
constexpr std::uint8_t kBeside = 3;
constexpr std::uint8_t kBesideNew = 9;

// What a move ended with: "moved", "not moved", or the message it raised.
std::string outcome_of(const std::function<bool()>& move) {
  try {
    return move() ? "moved" : "not moved";
  } catch (const app_utils::Exception& error) {
    return vela_test::message_of(error);
  }
}

TEST(QueuedMoveConfirmation, IsKeptWhenAnotherNodesMoveStarts) {
  FakeVela device{1, {FakeNode(kMoving), FakeNode(kBeside)}};
  HubOnFake link{device};
  ASSERT_TRUE(link.connect(2));
  VelaSerialHub& hub = *link.hub;
  const auto moving = std::make_shared<VelaClient>(link.hub, kMoving);
  const Packet move = bytes({FakeVela::kWrap, kMoving, kScanBus, kMoving, kNew});
  const Packet besides_move = bytes({FakeVela::kWrap, kBeside, kScanBus, kBeside, kBesideNew});
  const Packet pull = bytes({kPullSingleParam, 0, kCanBusId});  // asked as the move's question asks
  const Packet pull_of_the_old_id = testing::cat(bytes({FakeVela::kWrap, kMoving}), pull);
  device.set_script([&](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
    const auto is = [&](const Packet& expected) {
      return std::equal(packet.begin(), packet.end(), expected.begin(), expected.end());
    };
    if (is(move)) {
      std::vector<FakeNode> nodes = device.nodes();
      nodes.front().id = nodes.front().stored_id = kNew;
      device.set_nodes(std::move(nodes));
      return std::vector<Packet>{bytes({kScanBus, kMoving})};  // its late answer; its move's comes later
    }
    // The test answers the pull itself; the old id answers nothing once the node left it. The other
    // node is busy through its move.
    if (is(pull_of_the_old_id) || is(besides_move)) {
      return std::vector<Packet>{};
    }
    return std::nullopt;
  });
  const int pull_id = AsyncPacketHandler::make_reply_id(kMoving, kPullSingleParam);
  const int scan_id = AsyncPacketHandler::make_reply_id(0, kScanBus);
  const auto waited = [&](int reply_id) {
    const auto counts = hub.waited_stats();
    const auto entry = counts.find(reply_id);
    return entry == counts.end() ? 0UL : entry->second;
  };

  // The clock stands still until the end: no wait of the calls below runs out before it.
  auto pulled = std::async(std::launch::async, [&] { return hub.send_packet_wait_reply(kMoving, pull, 100ms); });
  ASSERT_TRUE(testing::eventually([&] { return device.count_received(pull_of_the_old_id) == 1; }))
      << "the pull did not reach the node";
  auto moved = std::async(std::launch::async,
                          [&] { return outcome_of([&] { return moving->push_node_id(kNew); }); });
  ASSERT_TRUE(testing::eventually([&] { return waited(pull_id) == 1; }))
      << "the move did not come to wait for the exchange the pull holds";
  device.port().send_to_host(bytes({kScanBus, kNew}));
  ASSERT_TRUE(testing::eventually([&] { return hub.received_queue_size(scan_id) == 1; }))
      << "the move's confirmation is not queued for it";
  const unsigned long scan_waits = waited(scan_id);
  auto besides_moved = std::async(std::launch::async,
                                  [&] { return outcome_of([&] { return hub.move_node_id(kBeside, kBesideNew); }); });
  ASSERT_TRUE(testing::eventually([&] { return waited(scan_id) > scan_waits; }))
      << "the other node's move did not come to wait for the scan answers' turn";
  device.port().send_to_host(bytes({FakeVela::kWrap, kMoving, kPullSingleParam, kMoving}));
  const auto [pull_answer, move_outcome, besides_outcome] = link.with_clock_running([&] {
    return std::tuple(testing::finished(pulled, "the pull to return"), testing::finished(moved, "the move to return"),
                      testing::finished(besides_moved, "the other node's move to return"));
  });

  EXPECT_EQ(pull_answer, bytes({kPullSingleParam, kMoving}));
  EXPECT_EQ(move_outcome, "moved") << "the move that its node confirmed";
  EXPECT_EQ(moving->get_node_id(), kNew);
  EXPECT_TRUE(besides_outcome.ends_with("node 3 may still move to 9 - its client follows it when it confirms"))
      << besides_outcome;
}

}  // namespace
}  // namespace vela
