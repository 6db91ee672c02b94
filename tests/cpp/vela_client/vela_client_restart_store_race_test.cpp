// A restart of a node, raced by another thread that changes where the node comes back: a stored
// push of another can_bus_id, a store of the live configuration (which keeps its live id) after
// an unstored push of another id, by every road that stores, a cleared store, or a move of the
// node's id; or by an unstored push of another id, which its client follows. The restart asks the
// node where it comes back and its client goes there; the rival comes wholly before the question
// or wholly after the restart. Never a client left on the answered id while the node restarts on
// the id the rival stored, nor on the id of a push that the node's restart undid. The rival runs
// on a thread that holds nothing, or the connect lock, under which it takes no restart turn; or
// the restart runs under the connect lock, where it cannot wait for the turn: it takes it when it
// is free, and is refused while another thread holds it.
#include <gtest/gtest.h>

#include <array>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hub_test_support.h"
#include "link_kinds.h"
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
using testing::HubOnFake;
using testing::Link;
using testing::Packet;
using Conf = vela_mc_conf_t;

constexpr std::uint8_t kGateway = 10;
constexpr std::uint8_t kNode = 4;
constexpr std::uint8_t kRivalId = 6;
constexpr std::uint8_t kDefaultId = Conf{}.can_bus_id;

enum class Rival {
  stored_push,
  // Stores after an unstored push of another id.
  persist,
  position_zero_reset_and_stored,
  position_zero_pushed_and_stored,
  multi_turn_stored,
  name_stored,
  clear,
  push_node_id,
  // Changes the node's live id only, which the restart undoes.
  unstored_push
};

bool stores_after_an_unstored_push(Rival rival) {
  return rival != Rival::stored_push && rival != Rival::clear && rival != Rival::push_node_id &&
         rival != Rival::unstored_push;
}

// An unstored push leaves where the node comes back as it was: what it changes is where its
// client goes, once the node answered. Its answer is held back until the restart returned, so
// that a push that came between the question and the restart would move the client after the
// restart had taken it where the node comes back.
bool answers_after_the_restart(Rival rival) { return rival == Rival::unstored_push; }

// Which thread holds the connect lock, as a connection's on_connect does under VelaClient::connect,
// and a scan that moves a node off the gateway's id: neither; the rival's, which takes no turn
// under it (the restart asks the node again once it has seen it); or the restart's, which then
// holds the turn that the rival waits for.
enum class Holding { nothing, connect_lock, restart_under_connect_lock };

std::string name_of(Holding holding) {
  constexpr std::array kNames{"", "UnderTheConnectLock", "RestartUnderTheConnectLock"};
  return kNames.at(static_cast<std::size_t>(holding));
}
std::string name_of(Rival rival) {
  switch (rival) {
    case Rival::stored_push:
      return "StoredPush";
    case Rival::persist:
      return "PersistAfterAnUnstoredPush";
    case Rival::position_zero_reset_and_stored:
      return "PositionZeroResetAndStoredAfterAnUnstoredPush";
    case Rival::position_zero_pushed_and_stored:
      return "PositionZeroPushedAndStoredAfterAnUnstoredPush";
    case Rival::multi_turn_stored:
      return "MultiTurnStoredAfterAnUnstoredPush";
    case Rival::name_stored:
      return "NameStoredAfterAnUnstoredPush";
    case Rival::clear:
      return "Clear";
    case Rival::push_node_id:
      return "PushNodeId";
    default:
      return "UnstoredPush";
  }
}

// A node on kNode, alone on the port or behind a gateway, and its client. The device answers
// configuration pushes, stores and clears as the firmware does (a store keeps the live
// configuration, its id with it; a clear leaves the default record stored), restarts on its
// stored id, and holds back its answer to the question of where it comes back, and the answers to
// the rival's requests, while asked to.
class RestartBench {
 public:
  explicit RestartBench(Link link) : link(link), device(make_device(link)), fixture(*device) {
    device->set_script([this](std::span<const std::byte> packet) { return answer(packet); });
    EXPECT_TRUE(link == Link::lone ? fixture.connect() : fixture.connect(1));
    fixture.clock->advance(200ms);  // past the first feed window: no feed to hold off
    client = std::make_shared<VelaClient>(fixture.hub, kNode);
  }

  VelaSerialHub& hub() { return *fixture.hub; }
  FakeNode node() const { return device->nodes().front(); }

  bool push_id(std::uint8_t id, bool store_it) {
    Conf conf;
    conf.can_bus_id = id;
    return client->push_configuration(conf, store_it, Conf::make_vars_mask(&Conf::can_bus_id));
  }

  // What comes before the race: the node on kRivalId and on kNode in its store, for the store
  // that then keeps kRivalId.
  void prepare(Rival rival) {
    if (stores_after_an_unstored_push(rival)) {
      ASSERT_TRUE(push_id(kRivalId, false));
      ASSERT_EQ(client->get_node_id(), kRivalId);
    }
    rival_requests = 0;
  }

  bool run(Rival rival) {
    switch (rival) {
      case Rival::stored_push:
        return push_id(kRivalId, true);
      case Rival::persist:
        return client->persist_vela_local_configuration();
      case Rival::position_zero_reset_and_stored:
        return client->reset_position_zero(true);
      case Rival::position_zero_pushed_and_stored:
        return client->push_position_zero(units::angle::degree_t(12.0), true);
      case Rival::multi_turn_stored:
        return client->push_multi_turn_position(true, true);
      case Rival::name_stored:
        return client->push_name("raced", true);
      case Rival::clear:
        return client->clear_configuration();
      case Rival::push_node_id:
        return client->push_node_id(kRivalId);
      default:
        return push_id(kRivalId, false);
    }
  }

  // The rival on a thread that holds the connect lock, noting whether it had to wait for it.
  bool run_under_connect_lock(Rival rival) {
    auto lock = hub().get_connect_lock(true);
    if (!lock.owns_lock()) {
      waited_for_connect_lock = true;
      lock = hub().get_connect_lock();
    }
    return run(rival);
  }

  // The client's reboot on a thread that holds the connect lock.
  void reboot_under_connect_lock() {
    const auto lock = hub().get_connect_lock();
    client->reboot();
  }

  // The held answer to the question of where the node comes back, as the node gave it when
  // asked, sent to the host now.
  void release_question() {
    const std::lock_guard lock(mutex);
    if (held_answer) {
      device->port().send_to_host(*held_answer);
      held_answer.reset();
    }
  }
  bool question_held() const {
    const std::lock_guard lock(mutex);
    return held_answer.has_value();
  }

  // The rival's answers are held back from now until released, then sent as the node gave them.
  void hold_rival_answers() {
    const std::lock_guard lock(mutex);
    rival_answers_held = true;
  }
  void release_rival_answers() {
    const std::lock_guard lock(mutex);
    rival_answers_held = false;
    for (const Packet& packet : held_rival_answers) {
      device->port().send_to_host(packet);
    }
    held_rival_answers.clear();
  }
  bool rival_answer_held() const {
    const std::lock_guard lock(mutex);
    return !held_rival_answers.empty();
  }

  const Link link;
  std::unique_ptr<FakeVela> device;
  HubOnFake fixture;
  std::shared_ptr<VelaClient> client;
  std::atomic<bool> hold_question{false};
  // Requests of the rival that change where the node comes back, as they reached the device.
  std::atomic<int> rival_requests{0};
  std::atomic<int> restarts{0};
  std::atomic<bool> waited_for_connect_lock{false};

 private:
  static std::unique_ptr<FakeVela> make_device(Link link) {
    if (link == Link::lone) {
      return std::make_unique<FakeVela>(FakeNode(kNode));
    }
    return std::make_unique<FakeVela>(kGateway, std::vector<FakeNode>{FakeNode(kNode)});
  }

  std::optional<std::vector<Packet>> answer(std::span<const std::byte> packet) {
    Packet wrap;
    if (link == Link::gateway) {
      if (packet.size() < 3 || packet[0] != std::byte{FakeVela::kWrap}) {
        return std::nullopt;
      }
      wrap = bytes({FakeVela::kWrap, std::to_integer<int>(packet[1])});
      packet = packet.subspan(2);
    }
    std::vector<FakeNode> nodes = device->nodes();
    FakeNode& node = nodes.front();
    const auto id = std::to_integer<int>(packet[0]);
    // Answers come from the node's id once it took the request.
    const auto reply = [&](Packet inner) {
      return link == Link::lone ? inner : testing::cat(bytes({FakeVela::kWrap, node.id}), inner);
    };
    std::optional<std::vector<Packet>> answered;
    if (id == kPullSingleParam && packet.size() == 3 && std::to_integer<int>(packet[2]) == kCanBusId &&
        packet[1] != std::byte{0} && hold_question) {
      const std::lock_guard lock(mutex);
      held_answer = testing::cat(wrap, bytes({kPullSingleParam, node.stored_id}));
      return std::vector<Packet>{};
    }
    bool from_the_rival = true;
    if (id == kSetVelaConf || id == kSetPositionZero || id == kPushSingleParam) {
      ++rival_requests;
      const bool store = packet.size() < 2 || packet[1] != std::byte{0};
      if (id == kSetVelaConf && packet.size() > 2) {
        node.id = std::to_integer<std::uint8_t>(packet.back());  // the only member pushed
      }
      if (store) {
        node.stored_id = node.id;
      }
      answered = std::vector<Packet>{reply(bytes({id, 0}))};
    } else if (id == kClearConf) {
      ++rival_requests;
      node.stored_id = kDefaultId;
      answered = std::vector<Packet>{reply(bytes({kClearConf, 0}))};
    } else if (id == kScanBus && packet.size() == 3) {
      ++rival_requests;
      return std::nullopt;  // the fake node's own new-style move
    } else if (id == kReboot) {
      from_the_rival = false;
      ++restarts;
      node.id = node.stored_id;
      answered = std::vector<Packet>{};
    } else {
      return std::nullopt;
    }
    device->set_nodes(std::move(nodes));
    const std::lock_guard lock(mutex);
    if (from_the_rival && rival_answers_held) {
      held_rival_answers.insert(held_rival_answers.end(), answered->begin(), answered->end());
      return std::vector<Packet>{};
    }
    return answered;
  }

  mutable std::mutex mutex;
  std::optional<Packet> held_answer;       // mutex
  bool rival_answers_held = false;         // mutex
  std::vector<Packet> held_rival_answers;  // mutex
};

std::uint64_t total_waits(const VelaSerialHub& hub) {
  std::uint64_t total = 0;
  for (const auto& [id, count] : hub.waited_stats()) {
    total += count;
  }
  return total;
}

using race_param_t = std::tuple<Link, Rival, Holding>;

class RestartRacedByAStore : public ::testing::TestWithParam<race_param_t> {};

// The rival starts while the node's answer to the question is held back, and that answer is let
// through once the rival returned, or waits for its turn or the connect lock, or (for a rival whose
// answer comes after the restart) the node took it: a rival that came between the question and the
// restart would leave the client where the node no longer comes back. Both end: the rival under
// the connect lock waits for no turn.
TEST_P(RestartRacedByAStore, TheClientEndsWhereTheNodeRestarts) {
  const auto [link, rival, holding] = GetParam();
  RestartBench bench(link);
  bench.prepare(rival);
  if (::testing::Test::HasFatalFailure()) {
    return;
  }
  bench.hold_question = true;
  auto restart = std::async(std::launch::async, [&] {
    return holding == Holding::restart_under_connect_lock ? bench.reboot_under_connect_lock() : bench.client->reboot();
  });
  ASSERT_TRUE(eventually([&] { return bench.question_held() || testing::has_returned(restart); }))
      << "the node was never asked where it comes back";
  bench.hold_question = false;
  // Under the connect lock the rival comes wholly before the restart sends, and after the restart
  // that holds it: its answers come then.
  if (answers_after_the_restart(rival) && holding == Holding::nothing) {
    bench.hold_rival_answers();
  }
  const std::uint64_t waits_before = total_waits(bench.hub());
  auto rivalled = std::async(std::launch::async, [&] {
    return holding == Holding::connect_lock ? bench.run_under_connect_lock(rival) : bench.run(rival);
  });
  const bool rival_returned_or_waits = eventually([&] {
    return testing::has_returned(rivalled) || total_waits(bench.hub()) > waits_before ||
           bench.waited_for_connect_lock || bench.rival_answer_held();
  });
  bench.release_question();
  ASSERT_TRUE(rival_returned_or_waits) << "the rival neither returned nor waited nor reached the node";
  finished(restart, "the restart to return");
  bench.release_rival_answers();
  EXPECT_TRUE(finished(rivalled, "the rival to return"));
  ASSERT_TRUE(eventually([&] { return bench.restarts.load() == 1; })) << "the restart never reached the node";
  EXPECT_EQ(bench.rival_requests.load(), 1);
  const FakeNode node = bench.node();
  EXPECT_EQ(bench.client->get_node_id(), node.id) << "the node answers on " << int{node.id} << ", stored "
                                                 << int{node.stored_id};
  EXPECT_TRUE(bench.hub().has_client(node.id));
}

INSTANTIATE_TEST_SUITE_P(Rivals, RestartRacedByAStore,
                         ::testing::Combine(::testing::Values(Link::lone, Link::gateway),
                                            ::testing::Values(Rival::stored_push, Rival::persist,
                                                              Rival::position_zero_reset_and_stored,
                                                              Rival::position_zero_pushed_and_stored,
                                                              Rival::multi_turn_stored, Rival::name_stored,
                                                              Rival::clear, Rival::push_node_id,
                                                              Rival::unstored_push),
                                            ::testing::Values(Holding::nothing, Holding::connect_lock,
                                                              Holding::restart_under_connect_lock)),
                         [](const ::testing::TestParamInfo<race_param_t>& info) {
                           return name_of(std::get<0>(info.param)) + name_of(std::get<1>(info.param)) +
                                  name_of(std::get<2>(info.param));
                         });

class RestartUnderTheConnectLock : public ::testing::TestWithParam<Link> {};

// The restart cannot wait for the restart turn, which a store on another thread holds while its
// answer is held back: that thread may wait for the connect lock next. The restart is refused
// before its node is asked, and the store goes on.
TEST_P(RestartUnderTheConnectLock, IsRefusedWhileAnotherThreadHoldsTheRestartTurn) {
  RestartBench bench(GetParam());
  bench.hold_rival_answers();
  auto rivalled = std::async(std::launch::async, [&] { return bench.run(Rival::persist); });
  const bool rival_holds_the_turn = eventually([&] { return bench.rival_answer_held(); });
  const std::string refusal = vela_test::thrown_message([&] { bench.reboot_under_connect_lock(); });
  bench.release_rival_answers();
  ASSERT_TRUE(rival_holds_the_turn) << "the rival's store never reached the node";
  EXPECT_EQ(refusal,
            "the restart turn is held by another thread, which may wait for the connect lock that this thread "
            "holds: no restart sent - restart once the lock is released");
  EXPECT_TRUE(finished(rivalled, "the rival to return"));
  const Packet question = bytes({kPullSingleParam, 1, kCanBusId});
  EXPECT_EQ(bench.device->count_received(GetParam() == Link::lone ? question
                                                                  : testing::cat(bytes({FakeVela::kWrap, kNode}), question)),
            0u);
  EXPECT_EQ(bench.restarts.load(), 0);
  EXPECT_EQ(bench.client->get_node_id(), kNode);
}

INSTANTIATE_TEST_SUITE_P(Links, RestartUnderTheConnectLock, ::testing::Values(Link::lone, Link::gateway),
                         testing::link_name);

}  // namespace
}  // namespace vela
