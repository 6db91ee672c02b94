// A node's move to a free id, raced by a client that takes the same id: a new client made for
// it, or the client of another node moved there with set_node_id. Whichever comes first wins
// whole: the node and its client move together and the other is refused, or the move is
// refused before it sends anything and the other has the id. Never a node that moved while its
// client stayed behind, with another client on the node's new id.
#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <latch>
#include <optional>

#include "hub_test_support.h"
#include "test_support/thrown_message.h"
#include "vela/vela_client.h"
#include "vela_comm/timeout_exception.h"
#include "wire_ids.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using namespace testing::wire;
using testing::bytes;
using testing::FakeNode;
using testing::FakeVela;
using testing::finished;
using testing::HubOnFake;
using testing::kHangLimit;
using testing::Packet;
using vela_test::message_of;

constexpr std::uint8_t kMoving = 2;
constexpr std::uint8_t kOther = 3;
constexpr std::uint8_t kFree = 7;

enum class Road { pushed_can_bus_id, push_node_id };
enum class Rival { new_client, set_node_id };
// When the rival tries: while the node's answer to the move is held back, on a thread started
// together with the move, or before the move starts.
enum class Moment { during_the_transfer, at_once, before };

std::string name_of(Road road) { return road == Road::pushed_can_bus_id ? "a pushed can_bus_id" : "push_node_id"; }
std::string name_of(Rival rival) { return rival == Rival::new_client ? "a new client" : "set_node_id"; }
std::string name_of(Moment moment) {
  switch (moment) {
    case Moment::during_the_transfer:
      return "during the transfer";
    case Moment::at_once:
      return "at once";
    default:
      return "before";
  }
}

// "a pushed can_bus_id" as "APushedCanBusId".
std::string test_name(const std::string& words) {
  std::string name;
  bool word_start = true;
  for (const char c : words) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
      word_start = true;
      continue;
    }
    name += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    word_start = false;
  }
  return name;
}

// What a call did: returned (with its result) or raised (with its message).
struct outcome_t {
  bool returned = false;
  bool result = false;
  std::string error;
};

template <class Call>
outcome_t outcome_of(Call&& call) {
  try {
    return {.returned = true, .result = call(), .error = {}};
  } catch (const app_utils::Exception& error) {
    return {.returned = false, .result = false, .error = message_of(error)};
  }
}

std::string text_of(const outcome_t& outcome) {
  if (outcome.returned) {
    return outcome.result ? "returned true" : "returned false";
  }
  return "raised \"" + outcome.error + "\"";
}

// A configuration push of can_bus_id alone, or a new-style move [0, old, new], to a node.
bool is_move_request(std::span<const std::byte> packet) {
  return packet.size() > 2 && packet[0] == std::byte{FakeVela::kWrap} &&
         (packet[2] == std::byte{kSetVelaConf} || (packet[2] == std::byte{kScanBus} && packet.size() == 5));
}

// A gate on the node's answers to move requests, for one round: closed, it holds them back
// until the test opens it.
struct gate_t {
  std::latch request_arrived{1};
  std::promise<void> opening;
  std::shared_future<void> open = opening.get_future().share();
  bool opened = false;  // the test's thread
};

// A gateway with nodes 2 and 3, a client of node 2 that moves its node to 7, and the client
// of node 3 for the set_node_id rival. The fake takes a pushed configuration's can_bus_id (the
// request's last byte, the only member pushed) and answers from it, as the firmware does.
class NodeMoveBench {
 public:
  explicit NodeMoveBench(Road road) : road(road) {
    device.set_script([this](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
      if (!is_move_request(packet)) {
        return std::nullopt;
      }
      move_requests.fetch_add(1);
      const std::shared_ptr<gate_t> held = current_gate();
      held->request_arrived.count_down();
      if (held->open.wait_for(kHangLimit) != std::future_status::ready) {
        ADD_FAILURE() << "the gate on the node's answer was never opened";
      }
      if (packet[2] == std::byte{kSetVelaConf}) {
        const auto id = std::to_integer<std::uint8_t>(packet.back());
        conf_node_id.store(id);
        return std::vector<Packet>{bytes({FakeVela::kWrap, id, kSetVelaConf, 0})};
      }
      return std::nullopt;  // the fake node's own new-style change
    });
    EXPECT_TRUE(link.connect(2));
  }
  ~NodeMoveBench() { open_gate(); }
  NodeMoveBench(const NodeMoveBench&) = delete;
  NodeMoveBench& operator=(const NodeMoveBench&) = delete;

  // A new round: the gate closed, no move request counted.
  void close_gate() {
    open_gate();
    const std::lock_guard lock(gate_mutex);
    gate = std::make_shared<gate_t>();
    move_requests.store(0);
  }
  void open_gate() {
    const std::shared_ptr<gate_t> held = current_gate();
    if (!std::exchange(held->opened, true)) {
      held->opening.set_value();
    }
  }
  bool request_arrived() { return current_gate()->request_arrived.try_wait(); }

  // Everything back as it was before the round: the node and its client on 2, the other client
  // on 3, no client on 7.
  void restore() {
    open_gate();
    newcomer.reset();
    if (other->get_node_id() == kFree) {
      other->set_node_id(kOther);
    }
    if (moving->get_node_id() == kFree) {
      EXPECT_TRUE(push_to(kMoving));
    }
    ASSERT_EQ(node_id(), kMoving);
    ASSERT_EQ(moving->get_node_id(), kMoving);
    ASSERT_FALSE(hub().has_client(kFree));
  }

  // The node's id as the device knows it.
  int node_id() const {
    return road == Road::pushed_can_bus_id ? conf_node_id.load() : device.nodes().front().id;
  }

  bool push() { return push_to(kFree); }
  bool push_to(std::uint8_t id) {
    if (road == Road::push_node_id) {
      return moving->push_node_id(id);
    }
    vela_mc_conf_t conf;
    conf.can_bus_id = id;
    return moving->push_configuration(conf, false, vela_mc_conf_t::make_vars_mask(&vela_mc_conf_t::can_bus_id));
  }

  // The rival takes id 7; a new client it makes is kept.
  bool take_the_id(Rival rival) {
    if (rival == Rival::new_client) {
      newcomer = std::make_shared<VelaClient>(link.hub, kFree);
    } else {
      other->set_node_id(kFree);
    }
    return true;
  }


  // Checks that the push and the rival ended whole, one of them holding id 7.
  void expect_whole(Rival rival, const outcome_t& pushed, const outcome_t& rivalled, Moment moment) {
    const std::string seen = "the push " + text_of(pushed) + ", the rival " + text_of(rivalled) +
                             "; node " + std::to_string(node_id()) + ", moving client " +
                             std::to_string(moving->get_node_id()) + ", other client " +
                             std::to_string(other->get_node_id()) + ", " +
                             std::to_string(move_requests.load()) + " move requests sent";
    const bool push_won = pushed.returned && pushed.result;
    if (push_won) {
      // Refused while the move held the id, or once the moving client followed its node there.
      EXPECT_TRUE(rivalled.error == testing::held_by_a_move_refusal(7) ||
                  rivalled.error == testing::client_there_refusal(7))
          << seen;
      EXPECT_EQ(node_id(), kFree) << seen;
      EXPECT_EQ(moving->get_node_id(), kFree) << seen;
      EXPECT_EQ(other->get_node_id(), kOther) << seen;
      EXPECT_EQ(newcomer, nullptr) << seen;
      EXPECT_FALSE(hub().has_client(kMoving)) << seen;
    } else {
      ASSERT_TRUE(rivalled.returned) << "neither won: " << seen;
      // Refused by the check of a registered client, or, when the rival came between that check
      // and the reservation, by the reservation.
      EXPECT_TRUE(pushed.error == testing::client_exists_refusal(7) ||
                  pushed.error == testing::client_there_refusal(7))
          << seen;
      EXPECT_EQ(move_requests.load(), 0) << "a refused move sends nothing: " << seen;
      EXPECT_EQ(node_id(), kMoving) << seen;
      EXPECT_EQ(moving->get_node_id(), kMoving) << seen;
      EXPECT_EQ(rival == Rival::new_client ? newcomer->get_node_id() : other->get_node_id(), kFree) << seen;
      EXPECT_TRUE(hub().has_client(kMoving)) << seen;
    }
    EXPECT_TRUE(hub().has_client(kFree)) << seen;
    if (moment == Moment::during_the_transfer) {
      EXPECT_TRUE(push_won) << "the id was held while the node moved: " << seen;
    }
    if (moment == Moment::before) {
      EXPECT_EQ(pushed.error, testing::client_exists_refusal(7)) << seen;
    }
  }

  VelaSerialHub& hub() { return *link.hub; }

  const Road road;
  FakeVela device{1, {FakeNode(kMoving), FakeNode(kOther)}};
  HubOnFake link{device};
  std::shared_ptr<VelaClient> moving = std::make_shared<VelaClient>(link.hub, kMoving);
  std::shared_ptr<VelaClient> other = std::make_shared<VelaClient>(link.hub, kOther);
  std::shared_ptr<VelaClient> newcomer;
  std::atomic<int> conf_node_id{kMoving};
  std::atomic<int> move_requests{0};

 private:
  std::shared_ptr<gate_t> current_gate() {
    const std::lock_guard lock(gate_mutex);
    return gate;
  }

  std::mutex gate_mutex;
  std::shared_ptr<gate_t> gate = std::make_shared<gate_t>();  // gate_mutex
};

struct race_case_t {
  Road road;
  Rival rival;
};

class NodeMoveRace : public ::testing::TestWithParam<race_case_t> {};

TEST_P(NodeMoveRace, EveryOutcomeIsWholeOrNothing) {
  const auto [road, rival] = GetParam();
  constexpr int kRounds = 21;  // seven of each moment
  NodeMoveBench bench(road);
  for (int index = 0; index < kRounds; ++index) {
    const auto moment = static_cast<Moment>(index % 3);
    SCOPED_TRACE("round " + std::to_string(index) + ", the rival " + name_of(moment));
    bench.close_gate();
    if (moment != Moment::during_the_transfer) {
      bench.open_gate();
    }
    outcome_t pushed;
    outcome_t rivalled;
    switch (moment) {
      case Moment::during_the_transfer: {
        auto push = std::async(std::launch::async, [&] { return outcome_of([&] { return bench.push(); }); });
        ASSERT_TRUE(testing::eventually([&] { return bench.request_arrived() || testing::has_returned(push); }))
            << "the move request never reached the node";
        rivalled = outcome_of([&] { return bench.take_the_id(rival); });
        bench.open_gate();
        pushed = finished(push, "the push to return");
        break;
      }
      case Moment::at_once: {
        std::latch start(2);
        auto push = std::async(std::launch::async, [&] {
          start.arrive_and_wait();
          return outcome_of([&] { return bench.push(); });
        });
        start.arrive_and_wait();
        rivalled = outcome_of([&] { return bench.take_the_id(rival); });
        pushed = finished(push, "the push to return");
        break;
      }
      case Moment::before:
        rivalled = outcome_of([&] { return bench.take_the_id(rival); });
        pushed = outcome_of([&] { return bench.push(); });
        break;
    }
    bench.expect_whole(rival, pushed, rivalled, moment);
    if (::testing::Test::HasFailure()) {
      return;  // one round tells it; the others would repeat it
    }
    bench.restore();
  }
}

INSTANTIATE_TEST_SUITE_P(RoadsAndRivals, NodeMoveRace,
                         ::testing::Values(race_case_t{Road::pushed_can_bus_id, Rival::new_client},
                                           race_case_t{Road::pushed_can_bus_id, Rival::set_node_id},
                                           race_case_t{Road::push_node_id, Rival::new_client},
                                           race_case_t{Road::push_node_id, Rival::set_node_id}),
                         [](const ::testing::TestParamInfo<race_case_t>& info) {
                           return test_name(name_of(info.param.road) + " against " + name_of(info.param.rival));
                         });

class NodeMoveAlone : public ::testing::TestWithParam<Road> {};

// Without a rival the node and its client move together, and the old id is free afterwards.
TEST_P(NodeMoveAlone, TheNodeAndItsClientMoveTogether) {
  NodeMoveBench bench(GetParam());
  bench.open_gate();
  EXPECT_TRUE(bench.push());
  EXPECT_EQ(bench.node_id(), kFree);
  EXPECT_EQ(bench.moving->get_node_id(), kFree);
  EXPECT_TRUE(bench.hub().has_client(kFree));
  EXPECT_FALSE(bench.hub().has_client(kMoving));
  std::vector<int> scanned;
  for (const auto& node : bench.hub().get_scanned_vela_nodes()) {
    scanned.push_back(node.id);
  }
  EXPECT_EQ(scanned, (std::vector<int>{kFree, kOther})) << "the node's entry of the last scan takes the new id";
  EXPECT_NO_THROW(VelaClient(bench.link.hub, kMoving)) << "the old id is free";
}

// A move the node refuses, or does not answer (it may have moved or not), leaves the client on
// its old id. A refusal frees the id it held, while an unanswered move keeps it held for the
// node, which may still take the request and move there (its client follows it then).
TEST_P(NodeMoveAlone, AFailedMoveLeavesTheClientAndFreesTheId) {
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "refused" : "unanswered");
    NodeMoveBench bench(GetParam());
    bench.device.set_script([answers](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
      if (!is_move_request(packet) && !(packet.size() > 2 && packet[0] == std::byte{FakeVela::kWrap} &&
                                        packet[2] == std::byte{253})) {
        return std::nullopt;
      }
      if (!answers) {
        return std::vector<Packet>{};
      }
      // A refusal: a configuration push answered with a bad status; a new-style request answered
      // with the old id, and then the old-style request with a bad status.
      if (packet[2] == std::byte{kSetVelaConf}) return std::vector<Packet>{bytes({34, kFree, kSetVelaConf, 1})};
      if (packet[2] == std::byte{kScanBus}) return std::vector<Packet>{bytes({0, kMoving})};
      return std::vector<Packet>{bytes({34, kFree, 253, 1})};
    });
    bench.open_gate();
    if (answers) {
      EXPECT_FALSE(bench.push());
    } else {
      EXPECT_THROW(bench.link.with_clock_running([&] { return bench.push(); }), TimeoutException);
    }
    EXPECT_EQ(bench.moving->get_node_id(), kMoving);
    EXPECT_TRUE(bench.hub().has_client(kMoving));
    if (answers) {
      EXPECT_NO_THROW(bench.other->set_node_id(kFree)) << "the id held for the move is free again";
    } else {
      EXPECT_EQ(vela_test::thrown_message([&] { bench.other->set_node_id(kFree); }),
                "id 7 is held for node 2, which may still move there - no other node goes there until it confirms, "
                "or a scan finds it on id 2 or 7 - should node 2 be gone, only a new hub object ends its move")
          << "the id stays held for the node that may still move there";
      EXPECT_EQ(bench.other->get_node_id(), kOther);
    }
  }
}

// A client made for the node's old id while the node moves, its former client gone, is the
// node's client: it follows the node to its new id, as a client there before the move does.
TEST(NodeMoveMeanwhile, AClientMadeForTheOldIdFollowsTheNode) {
  NodeMoveBench bench(Road::push_node_id);
  bench.moving.reset();
  bench.close_gate();
  auto push = std::async(std::launch::async, [&] { return bench.hub().push_can_id(kMoving, kFree); });
  ASSERT_TRUE(testing::eventually([&] { return bench.request_arrived() || testing::has_returned(push); }))
      << "the move request never reached the node";
  const auto newcomer = std::make_shared<VelaClient>(bench.link.hub, kMoving);
  bench.open_gate();
  EXPECT_TRUE(finished(push, "the push to return"));
  EXPECT_EQ(bench.node_id(), kFree);
  EXPECT_EQ(newcomer->get_node_id(), kFree);
  EXPECT_TRUE(bench.hub().has_client(kFree));
  EXPECT_FALSE(bench.hub().has_client(kMoving));
}

INSTANTIATE_TEST_SUITE_P(Roads, NodeMoveAlone, ::testing::Values(Road::pushed_can_bus_id, Road::push_node_id),
                         [](const ::testing::TestParamInfo<Road>& info) { return test_name(name_of(info.param)); });

}  // namespace
}  // namespace vela
