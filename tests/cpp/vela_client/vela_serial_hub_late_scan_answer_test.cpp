// A node busy through a scan answers it once it is free, after the scan ended: that late answer,
// or another busy node's, can arrive while a move of a node behind the gateway waits for the
// node's own answer, which comes as a scan answer too, or during the next scan. The move takes
// only the answer of its node: one naming another id is passed over, and one naming the old id is
// followed by the node's answer to the move (it answers in turn), else it is an old node's answer,
// which falls back on the old-style request. A scan whose answers name an id twice, or both ids of
// a kept move, asks again.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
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
using vela_test::message_of;

constexpr std::uint8_t kMoving = 2;
constexpr std::uint8_t kBeside = 3;
constexpr std::uint8_t kNew = 7;

struct late_answer_case_t {
  const char* name;
  std::vector<std::uint8_t> missed_the_scan;  // busy through the scan before the move
  std::vector<std::uint8_t> late_answers;     // the ids of the scan answers that come before the move's
  bool new_style = true;                      // else old firmware, which answers the move with its old id
  // The move's answer comes only as its node is asked where it is (which its old id does not answer).
  bool confirms_after_the_question = false;
};

void PrintTo(const late_answer_case_t& row, std::ostream* out) { *out << row.name; }

class LateScanAnswer : public ::testing::TestWithParam<late_answer_case_t> {};

TEST_P(LateScanAnswer, IsNoAnswerToAMove) {
  const late_answer_case_t& row = GetParam();
  FakeNode moving(kMoving);
  moving.new_style_id_change = row.new_style;
  FakeVela device{1, {moving, FakeNode(kBeside)}};
  HubOnFake link{device};
  ASSERT_TRUE(link.connect(2));
  VelaSerialHub& hub = *link.hub;
  const auto client = std::make_shared<VelaClient>(link.hub, kMoving);

  const auto missed = [&row](std::uint8_t id) {
    return std::find(row.missed_the_scan.begin(), row.missed_the_scan.end(), id) != row.missed_the_scan.end();
  };
  std::mutex mutex;
  std::optional<AsyncPacketHandler::time_point> asked;  // mutex; when the move request came
  device.set_script([&](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
    const Packet question = bytes({FakeVela::kWrap, kMoving, kPullSingleParam, 0, kCanBusId});
    if (row.confirms_after_the_question && std::equal(packet.begin(), packet.end(), question.begin(), question.end())) {
      return std::vector<Packet>{bytes({kScanBus, kNew})};
    }
    if (packet.size() == 1 && packet[0] == std::byte{kScanBus}) {
      std::vector<Packet> answers;
      for (const FakeNode& node : device.nodes()) {
        if (!missed(node.id)) {
          answers.push_back(bytes({kScanBus, node.id}));
        }
      }
      return answers;
    }
    const Packet move = bytes({FakeVela::kWrap, kMoving, kScanBus, kMoving, kNew});
    if (std::equal(packet.begin(), packet.end(), move.begin(), move.end())) {
      const std::lock_guard lock(mutex);
      asked = link.clock->time_now();
    }
    if (!row.new_style || !std::equal(packet.begin(), packet.end(), move.begin(), move.end())) {
      return std::nullopt;
    }
    std::vector<Packet> answers;
    for (const std::uint8_t id : row.late_answers) {
      answers.push_back(bytes({kScanBus, id}));
    }
    std::vector<FakeNode> nodes = device.nodes();
    nodes.front().id = nodes.front().stored_id = kNew;
    device.set_nodes(std::move(nodes));
    if (!row.confirms_after_the_question) {
      answers.push_back(bytes({kScanBus, kNew}));
    }
    return answers;
  });
  const std::size_t scanned = 2 - row.missed_the_scan.size();
  EXPECT_EQ(testing::drive_scan(hub, *link.clock, scanned, [&] { return hub.scan_vela_can(false, false); }).size(),
            scanned);

  const std::string outcome = link.with_clock_running([&] {
    try {
      return std::string(client->push_node_id(kNew) ? "moved" : "not moved");
    } catch (const app_utils::Exception& error) {
      return message_of(error);
    }
  });
  EXPECT_EQ(outcome, "moved");
  {
    const std::lock_guard lock(mutex);
    ASSERT_TRUE(asked);
    // Once the node said where it is, nothing more is awaited: not the answer of its old id.
    EXPECT_LT(link.clock->time_now() - *asked, 200ms)
        << "the move took " << std::chrono::duration_cast<std::chrono::milliseconds>(link.clock->time_now() - *asked).count()
        << " ms after its request";
  }
  EXPECT_EQ(device.nodes().front().id, kNew);
  EXPECT_EQ(client->get_node_id(), kNew);
  EXPECT_EQ(device.count_received(bytes({FakeVela::kWrap, kMoving, kPushSingleParam})), row.new_style ? 0U : 1U)
      << "the old-style request goes to old firmware alone";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LateScanAnswer,
    ::testing::Values(
        late_answer_case_t{"ItsNodesOwnLateAnswer", {kMoving}, {kMoving}},
        late_answer_case_t{"ItsNodesOwnLateAnswerThenItsAnswerAfterTheQuestion", {kMoving}, {kMoving}, true, true},
        late_answer_case_t{"TwoLateAnswersOfItsNode", {kMoving}, {kMoving, kMoving}},
        // It answered the scan, but its answer to a later one waited behind a long request.
        late_answer_case_t{"ItsNodesLateAnswerAfterItAnsweredTheScan", {}, {kMoving}},
        late_answer_case_t{"AnotherNodesLateAnswer", {kBeside}, {kBeside}},
        late_answer_case_t{"BothNodesLateAnswers", {kMoving, kBeside}, {kBeside, kMoving}},
        late_answer_case_t{"NoneOwedControl", {}, {}},
        late_answer_case_t{"OldFirmwareThatAnsweredTheScanControl", {}, {}, false},
        late_answer_case_t{"OldFirmwareThatMissedTheScanControl", {kMoving}, {}, false}),
    [](const ::testing::TestParamInfo<late_answer_case_t>& info) { return std::string(info.param.name); });

// The node's old id still owes the answers of two requests (its version among them, which would
// settle a debt) when its late scan answer comes in the move's wait: asking where it is is refused
// with nothing sent, and the move stays kept, for its confirmation to settle. No old-style request
// goes to the old id the node left.
TEST(LateScanAnswerWhileTheOldIdOwes, KeepsTheMoveForItsConfirmation) {
  FakeVela device{1, {FakeNode(kMoving), FakeNode(kBeside)}};
  HubOnFake link{device};
  ASSERT_TRUE(link.connect(2));
  const auto client = std::make_shared<VelaClient>(link.hub, kMoving);
  const Packet move = bytes({FakeVela::kWrap, kMoving, kScanBus, kMoving, kNew});
  device.set_script([&](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
    if (packet.size() < 2 || packet[0] != std::byte{FakeVela::kWrap} || packet[1] != std::byte{kMoving}) {
      return std::nullopt;
    }
    if (!std::equal(packet.begin(), packet.end(), move.begin(), move.end())) {
      return std::vector<Packet>{};  // busy: the node answers nothing
    }
    std::vector<FakeNode> nodes = device.nodes();
    nodes.front().id = nodes.front().stored_id = kNew;
    device.set_nodes(std::move(nodes));
    return std::vector<Packet>{bytes({kScanBus, kMoving})};  // its late answer; its move's comes later
  });
  for (const VelaPacketID_wrapper_t::EnumType request :
       {VelaPacketID_wrapper_t::PullSingleParam, VelaPacketID_wrapper_t::GetVersion}) {
    const std::vector<std::byte> packet{std::byte{request}, std::byte{0}, std::byte{kCanBusId}};
    const std::string timed_out = link.with_clock_running([&] {
      return vela_test::thrown_message([&] { link.hub->send_packet_wait_reply(kMoving, packet, 100ms); });
    });
    EXPECT_TRUE(timed_out.starts_with("timed out waiting for")) << timed_out;
  }

  const std::string kept =
      link.with_clock_running([&] { return vela_test::thrown_message([&] { client->push_node_id(kNew); }); });
  EXPECT_EQ(kept,
            "node 2 answered from its old id, and PullSingleParam[2] still owes 1 answer to an earlier request: not asked where "
            "it is - a scan of the bus finds it on id 2 or 7 - node 2 may still move to 7 - its client follows it "
            "when it confirms");
  EXPECT_EQ(device.count_received(bytes({FakeVela::kWrap, kMoving, kPushSingleParam})), 0U)
      << "the old-style request went to the old id the node left";
  device.port().send_to_host(bytes({kScanBus, kNew}));
  EXPECT_TRUE(testing::eventually([&] { return client->get_node_id() == kNew; }))
      << "the client stays on " << int{client->get_node_id()} << " while its node is on 7";
}

// Another thread's pull of the node's old id holds that id's exchange when the node's late scan
// answer comes in the move's wait: the move waits for the exchange to ask where the node is. The
// pull times out meanwhile, and its answer, still owed, would pass for the question's: the move is
// refused with nothing asked, and stays kept for its confirmation.
TEST(LateScanAnswerWhileAPullOfTheOldIdWaits, KeepsTheMoveForItsConfirmation) {
  FakeVela device{1, {FakeNode(kMoving), FakeNode(kBeside)}};
  HubOnFake link{device};
  ASSERT_TRUE(link.connect(2));
  const auto client = std::make_shared<VelaClient>(link.hub, kMoving);
  const Packet move = bytes({FakeVela::kWrap, kMoving, kScanBus, kMoving, kNew});
  const Packet pull = bytes({kPullSingleParam, 0, kCanBusId});  // asked as the move's question asks
  const Packet pull_of_the_old_id = testing::cat(bytes({FakeVela::kWrap, kMoving}), pull);
  std::size_t pulls = 0;  // the device's lock
  device.set_script([&](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
    if (std::equal(packet.begin(), packet.end(), move.begin(), move.end())) {
      std::vector<FakeNode> nodes = device.nodes();
      nodes.front().id = nodes.front().stored_id = kNew;
      device.set_nodes(std::move(nodes));
      return std::vector<Packet>{bytes({kScanBus, kMoving})};  // its late answer; its move's comes later
    }
    if (std::equal(packet.begin(), packet.end(), pull_of_the_old_id.begin(), pull_of_the_old_id.end())) {
      // Busy through the first pull; its answer, from the id it left, comes after the next request.
      if (++pulls == 1) {
        return std::vector<Packet>{};
      }
      return std::vector<Packet>{bytes({FakeVela::kWrap, kMoving, kPullSingleParam, kMoving})};
    }
    return std::nullopt;
  });
  const int pull_id = AsyncPacketHandler::make_reply_id(kMoving, kPullSingleParam);
  const auto waited_for_the_pulls_exchange = [&] {
    const auto counts = link.hub->waited_stats();
    const auto entry = counts.find(pull_id);
    return entry == counts.end() ? 0UL : entry->second;
  };

  // The clock stands still until the move waits for the pull's exchange: the pull waits on it.
  auto pulled = std::async(std::launch::async, [&] {
    return vela_test::thrown_message([&] { link.hub->send_packet_wait_reply(kMoving, pull, 100ms); });
  });
  ASSERT_TRUE(testing::eventually([&] { return device.count_received(pull_of_the_old_id) == 1; }))
      << "the pull did not reach the node";
  auto moved = std::async(std::launch::async,
                          [&] { return vela_test::thrown_message([&] { client->push_node_id(kNew); }); });
  ASSERT_TRUE(testing::eventually([&] { return waited_for_the_pulls_exchange() == 1; }))
      << "the move did not come to wait for the exchange the pull holds";
  const auto [pull_outcome, move_outcome] = link.with_clock_running([&] {
    return std::pair(testing::finished(pulled, "the pull to return"), testing::finished(moved, "the move to return"));
  });

  EXPECT_TRUE(pull_outcome.starts_with("timed out waiting for")) << pull_outcome;
  EXPECT_EQ(move_outcome,
            "node 2 answered from its old id, and PullSingleParam[2] still owes 1 answer to an earlier request: not asked where "
            "it is - a scan of the bus finds it on id 2 or 7 - node 2 may still move to 7 - its client follows it "
            "when it confirms");
  EXPECT_EQ(device.count_received(pull_of_the_old_id), 1U)
      << "the node was asked where it is while it owed the pull's answer";
  EXPECT_EQ(device.count_received(bytes({FakeVela::kWrap, kMoving, kPushSingleParam})), 0U)
      << "the old-style request went to the old id the node left";
  device.port().send_to_host(bytes({kScanBus, kNew}));
  EXPECT_TRUE(testing::eventually([&] { return client->get_node_id() == kNew; }))
      << "the client stays on " << int{client->get_node_id()} << " while its node is on 7";
}

// The move of another node, kept while that node was busy, is confirmed while this move waits:
// the client of that node follows it whether its confirmation comes before this move's answer or
// after it.
class KeptMoveConfirmedDuringAMove : public ::testing::TestWithParam<bool> {};

TEST_P(KeptMoveConfirmedDuringAMove, BothClientsFollowTheirNodes) {
  const bool confirmed_first = GetParam();
  constexpr std::uint8_t kBesideNew = 9;
  FakeVela device{1, {FakeNode(kMoving), FakeNode(kBeside)}};
  HubOnFake link{device};
  ASSERT_TRUE(link.connect(2));
  const auto moving = std::make_shared<VelaClient>(link.hub, kMoving);
  const auto beside = std::make_shared<VelaClient>(link.hub, kBeside);
  device.set_script([&](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
    const Packet busy_move = bytes({FakeVela::kWrap, kBeside, kScanBus, kBeside, kBesideNew});
    const Packet move = bytes({FakeVela::kWrap, kMoving, kScanBus, kMoving, kNew});
    if (std::equal(packet.begin(), packet.end(), busy_move.begin(), busy_move.end())) {
      return std::vector<Packet>{};
    }
    if (!std::equal(packet.begin(), packet.end(), move.begin(), move.end())) {
      return std::nullopt;
    }
    std::vector<FakeNode> nodes = device.nodes();
    nodes[0].id = nodes[0].stored_id = kNew;
    nodes[1].id = nodes[1].stored_id = kBesideNew;
    device.set_nodes(std::move(nodes));
    std::vector<Packet> answers{bytes({kScanBus, kNew}), bytes({kScanBus, kBesideNew})};
    if (confirmed_first) {
      std::swap(answers[0], answers[1]);
    }
    return answers;
  });
  const std::string kept =
      link.with_clock_running([&] { return vela_test::thrown_message([&] { beside->push_node_id(kBesideNew); }); });
  EXPECT_TRUE(kept.ends_with("node 3 may still move to 9 - its client follows it when it confirms")) << kept;

  EXPECT_TRUE(link.with_clock_running([&] { return moving->push_node_id(kNew); }));
  EXPECT_EQ(moving->get_node_id(), kNew);
  // A confirmation after this move's answer is the reader's to route.
  EXPECT_TRUE(testing::eventually([&] { return beside->get_node_id() == kBesideNew; }))
      << "the client stays on " << int{beside->get_node_id()} << " while its node is on 9";
}

INSTANTIATE_TEST_SUITE_P(Orders, KeptMoveConfirmedDuringAMove, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "ConfirmedBeforeTheMovesAnswer"
                                                         : "ConfirmedAfterTheMovesAnswerControl");
                         });

// Two nodes behind a gateway, the first with a client. While the first node is busy it answers
// nothing; once free it answers, in turn, the scans and the move of its id (to kNew) it was asked
// meanwhile: as the next scan asks it, or at once.
class ScanAfterAMissedOne : public ::testing::Test {
 protected:
  enum class When { at_the_next_scan, now };

  ScanAfterAMissedOne() {
    EXPECT_TRUE(link.connect(2));
    device.set_script([this](std::span<const std::byte> packet) { return answer(packet); });
  }

  std::vector<std::uint8_t> scan() {
    std::vector<std::uint8_t> ids;
    for (const auto& node : link.with_clock_running([this] { return link.hub->scan_vela_can(false, false); })) {
      ids.push_back(node.id);
    }
    return ids;
  }

  std::string move() {
    return link.with_clock_running([this] {
      return vela_test::thrown_message([this] { client->push_node_id(kNew); });
    });
  }

  // The device's lock is never taken under this fixture's, which the script takes under the
  // device's.
  void node_is_free(When when) {
    std::vector<FakeNode> nodes = device.nodes();
    std::vector<Packet> answers;
    {
      const std::lock_guard lock(mutex);
      busy = false;
      std::uint8_t id = kMoving;
      for (const bool a_move : asked_while_busy) {
        id = a_move ? kNew : id;
        answers.push_back(bytes({kScanBus, id}));
      }
      asked_while_busy.clear();
      nodes.front().id = nodes.front().stored_id = id;
      if (when == When::at_the_next_scan) {
        owed = std::move(answers);
      }
    }
    device.set_nodes(std::move(nodes));
    if (when == When::now) {
      const unsigned long before = testing::total_received(*link.hub);
      for (const Packet& packet : answers) {
        device.port().send_to_host(packet);
      }
      EXPECT_TRUE(testing::eventually([&] { return testing::total_received(*link.hub) >= before + answers.size(); }));
      link.hub->wait_background_thread(2);  // routed
    }
  }

  FakeVela device{1, {FakeNode(kMoving), FakeNode(kBeside)}};
  HubOnFake link{device};
  std::shared_ptr<VelaClient> client = std::make_shared<VelaClient>(link.hub, kMoving);

 private:
  std::optional<std::vector<Packet>> answer(std::span<const std::byte> packet) {
    const std::vector<FakeNode> nodes = device.nodes();  // before this fixture's lock, as node_is_free
    const std::lock_guard lock(mutex);
    const bool scan_request = packet.size() == 1 && packet[0] == std::byte{kScanBus};
    if (!scan_request) {
      const Packet move_request = bytes({FakeVela::kWrap, kMoving, kScanBus, kMoving, kNew});
      const bool to_the_node = packet.size() > 1 && packet[1] == std::byte{kMoving};
      if (!busy || !to_the_node) {
        return std::nullopt;
      }
      if (std::equal(packet.begin(), packet.end(), move_request.begin(), move_request.end())) {
        asked_while_busy.push_back(true);
      }
      return std::vector<Packet>{};
    }
    std::vector<Packet> answers;
    if (busy) {
      asked_while_busy.push_back(false);
    } else {
      answers = std::exchange(owed, {});
    }
    for (const FakeNode& node : nodes) {
      if (!busy || node.id != kMoving) {
        answers.push_back(bytes({kScanBus, node.id}));
      }
    }
    return answers;
  }

  std::mutex mutex;
  bool busy = true;                     // mutex
  std::vector<bool> asked_while_busy;   // mutex; true for the move, false for a scan
  std::vector<Packet> owed;             // mutex; the answers the next scan gets first
};

const char* const kKept = "node 2 may still move to 7 - its client follows it when it confirms";

TEST_F(ScanAfterAMissedOne, FindsEachNodeOnce) {
  EXPECT_EQ(scan(), std::vector<std::uint8_t>{kBeside});
  node_is_free(When::at_the_next_scan);
  EXPECT_EQ(scan(), (std::vector<std::uint8_t>{kMoving, kBeside}));
  EXPECT_EQ(client->get_node_id(), kMoving);
}

TEST_F(ScanAfterAMissedOne, FollowsAKeptMoveThatTheNodeTookMeanwhile) {
  EXPECT_EQ(scan(), std::vector<std::uint8_t>{kBeside});
  const std::string kept = move();
  EXPECT_TRUE(kept.ends_with(kKept)) << kept;
  node_is_free(When::at_the_next_scan);
  EXPECT_EQ(scan(), (std::vector<std::uint8_t>{kBeside, kNew}));
  EXPECT_EQ(client->get_node_id(), kNew);
}

// A scan found the node before it fell busy: a scan it misses after its move leaves the move
// kept, and its client follows the node's confirmation once it is free.
TEST_F(ScanAfterAMissedOne, KeepsAMoveThroughAScanThatTheNodeMissesToo) {
  EXPECT_EQ(scan(), std::vector<std::uint8_t>{kBeside});
  const std::string kept = move();
  EXPECT_TRUE(kept.ends_with(kKept)) << kept;
  EXPECT_EQ(scan(), std::vector<std::uint8_t>{kBeside});
  node_is_free(When::now);
  EXPECT_EQ(client->get_node_id(), kNew);
  EXPECT_EQ(scan(), (std::vector<std::uint8_t>{kBeside, kNew}));
}

TEST_F(ScanAfterAMissedOne, StillRefusesTwoNodesOnOneIdControl) {
  node_is_free(When::at_the_next_scan);
  std::vector<FakeNode> nodes = device.nodes();
  nodes.front().id = kBeside;
  device.set_nodes(std::move(nodes));
  EXPECT_EQ(link.with_clock_running(
                [this] { return vela_test::thrown_message([this] { link.hub->scan_vela_can(false, false); }); }),
            "CAN IDs are not unique - remap CAN IDs by unplugging all actuators with duplicated IDs and adding them "
            "back / reconfiguring them one-by-one.");
}

}  // namespace
}  // namespace vela
