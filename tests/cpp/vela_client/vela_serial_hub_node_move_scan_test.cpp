// A node's move asked while a CAN bus scan runs. The scan empties its list of nodes when it
// starts and refills it when its answers end: the move is checked against the whole scan that
// ends, never against the emptied list, so a move onto an id the scan finds is refused and sends
// nothing, while a move onto a free id goes ahead after the scan.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <sstream>

#include "hub_test_support.h"
#include "test_support/thread_state.h"
#include "test_support/thrown_message.h"
#include "vela/vela_client.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::eventually;
using testing::FakeNode;
using testing::FakeVela;
using testing::finished;
using testing::has_returned;
using testing::HubOnFake;
using testing::is_sleeping;
using vela_test::message_of;

constexpr std::uint8_t kMoving = 2;
constexpr std::uint8_t kScanned = 3;  // a node without a client, found again by every scan
constexpr std::uint8_t kFree = 7;

struct scan_case_t {
  std::uint8_t target;
  std::string refusal;  // empty: the move succeeds once the scan ends
};

class NodeMoveDuringScan : public ::testing::TestWithParam<scan_case_t> {};

TEST_P(NodeMoveDuringScan, IsCheckedAgainstTheWholeScan) {
  const auto [target, refusal] = GetParam();
  FakeVela device{1, {FakeNode(kMoving), FakeNode(kScanned)}};
  HubOnFake link{device};
  ASSERT_TRUE(link.connect(2));
  VelaSerialHub& hub = *link.hub;
  const auto moving = std::make_shared<VelaClient>(link.hub, kMoving);

  // The scan has its answers and waits for the quiet that ends them, on the stopped clock: its
  // list is empty until the clock moves.
  const unsigned long scans_before = testing::sent_count(hub, 0);
  const unsigned long answers_before = testing::received_count(hub, 0);
  auto scan = std::async(std::launch::async, [&] { return hub.scan_vela_can(false, false); });
  ASSERT_TRUE(eventually([&] {
    return testing::sent_count(hub, 0) > scans_before && testing::received_count(hub, 0) >= answers_before + 2;
  })) << "the scan's answers never came";
  hub.wait_background_thread(2);
  ASSERT_FALSE(has_returned(scan));

  const std::size_t to_the_node_before = device.count_received(bytes({FakeVela::kWrap, kMoving}));
  std::atomic<pid_t> mover{0};
  auto move = std::async(std::launch::async, [&] {
    mover.store(gettid());
    try {
      return std::string(moving->push_node_id(target) ? "moved" : "not moved");
    } catch (const app_utils::Exception& error) {
      return message_of(error);
    }
  });
  // The move waits for the scan to end; it may not have been checked yet.
  ASSERT_TRUE(eventually([&] { return has_returned(move) || (mover.load() != 0 && is_sleeping(mover.load())); }))
      << "the move neither returned nor waited";

  // The scan ends once quiet 500 ms pass.
  const unsigned long sent_with_scan = testing::total_sent(hub);
  ASSERT_TRUE(eventually([&] {
    if (has_returned(scan)) return true;
    if (testing::total_sent(hub) == sent_with_scan) link.clock->advance(100ms);
    return false;
  })) << "the scan never ended";
  EXPECT_EQ(finished(scan, "the scan to return").size(), 2U);

  const std::string outcome = finished(move, "the move to return");
  if (!refusal.empty()) {
    EXPECT_EQ(outcome, refusal);
    EXPECT_EQ(device.count_received(bytes({FakeVela::kWrap, kMoving})), to_the_node_before)
        << "a refused move sends nothing";
    EXPECT_EQ(device.nodes().front().id, kMoving);
    EXPECT_EQ(moving->get_node_id(), kMoving);
  } else {
    EXPECT_EQ(outcome, "moved");
    EXPECT_EQ(device.nodes().front().id, target);
    EXPECT_EQ(moving->get_node_id(), target);
  }
}

INSTANTIATE_TEST_SUITE_P(ScannedAndFreeIds, NodeMoveDuringScan,
                         ::testing::Values(scan_case_t{kScanned, testing::answered_id_refusal(kScanned)}, scan_case_t{kFree, ""}),
                         [](const ::testing::TestParamInfo<scan_case_t>& info) {
                           return std::string(!info.param.refusal.empty() ? "OntoAScannedId" : "OntoAFreeId");
                         });

}  // namespace
}  // namespace vela
