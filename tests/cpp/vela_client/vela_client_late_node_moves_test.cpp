// A node that takes a move of its id after the move's wait gave up (a busy node takes the
// request once it is free): by a new-style request, by the old-style request of the fallback,
// or by a configuration push that carries a new can_bus_id. Each road, on a lone controller and
// behind a gateway, reports that the node may still move, keeps the new id held, and takes the
// client along when the node's late answer comes; a second move of the node, or a restart,
// meanwhile waits until the node shows where it went: behind a gateway it is refused before it
// sends anything, and a lone node is asked its id first. A move that never left keeps nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hub_test_support.h"
#include "link_kinds.h"
#include "test_support/thrown_message.h"
#include "vela/vela_client.h"
#include "vela_comm/timeout_exception.h"
#include "wire_ids.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using namespace testing::wire;
using testing::bytes;
using testing::eventually;
using testing::FakeNode;
using testing::FakeVela;
using testing::HubOnFake;
using testing::Link;
using testing::Packet;
using testing::RecordingClient;
using ::testing::ElementsAre;
using vela_test::message_of;
using vela_test::thrown_message;
using Conf = vela_mc_conf_t;

constexpr std::uint8_t kOld = 4;
constexpr std::uint8_t kNew = 6;
constexpr std::uint8_t kElsewhere = 8;
constexpr std::uint8_t kOtherNode = 9;

enum class Road { new_style, old_style, stored_push, unstored_push };

std::string name_of(Road road) {
  switch (road) {
    case Road::new_style:
      return "NewStyleMove";
    case Road::old_style:
      return "OldStyleMove";
    case Road::stored_push:
      return "StoredPush";
    default:
      return "UnstoredPush";
  }
}

bool is_push(Road road) { return road == Road::stored_push || road == Road::unstored_push; }

// A node on kOld, with old firmware for the old-style road (it answers the new-style request
// with its old id), alone on the port or behind a gateway beside node kOtherNode; the client of
// kOld. The device keeps silent to the road's move request while `silent` holds, and answers a
// configuration push from the id it carries.
class LateMoveBench {
 public:
  LateMoveBench(Link link, Road road)
      : link(link), road(road), device(make_device(link, road)), fixture(*device) {
    device->set_script([this](std::span<const std::byte> packet) { return answer(packet); });
    EXPECT_TRUE(link == Link::lone ? fixture.connect() : fixture.connect(2));
    fixture.clock->advance(200ms);  // past the first feed window: no feed to hold off
    client = std::make_shared<VelaClient>(fixture.hub, kOld);
    device->port().clear_received();
  }

  VelaSerialHub& hub() { return *fixture.hub; }

  // The road's move of the node to new_id.
  bool move_now(std::uint8_t new_id) {
    if (!is_push(road)) {
      return client->push_node_id(new_id);
    }
    Conf conf;
    conf.can_bus_id = new_id;
    return client->push_configuration(conf, road == Road::stored_push, Conf::make_vars_mask(&Conf::can_bus_id));
  }

  // The same with the clock running until it returns.
  bool move_to(std::uint8_t new_id) {
    return fixture.with_clock_running([this, new_id] { return move_now(new_id); });
  }

  // Connects the hub again, driving the scan behind a gateway.
  bool reconnect() { return link == Link::lone ? fixture.connect() : fixture.connect(2); }

  // The id the node restarts on once it took the road's move to kNew: an unstored push leaves
  // it on its stored id.
  std::uint8_t restarts_on() const { return road == Road::unstored_push ? kOld : kNew; }

  // The packet with which the node tells that it took the move to new_id, late or in time.
  Packet confirmation(std::uint8_t new_id, int status = 0) const {
    if (road == Road::new_style) {
      return bytes({kScanBus, new_id});
    }
    const int id = is_push(road) ? kSetVelaConf : kPushSingleParam;
    return link == Link::lone ? bytes({id, status}) : bytes({FakeVela::kWrap, new_id, id, status});
  }

  // Sends the node's late confirmation and returns once the hub routed it (the reader's pass
  // that counted it has ended).
  void node_confirms_late(std::uint8_t new_id, int status = 0) {
    if (status == 0) {
      node_takes(new_id);
    }
    const unsigned long before = testing::total_received(hub());
    device->port().send_to_host(confirmation(new_id, status));
    ASSERT_TRUE(eventually([&] { return testing::total_received(hub()) > before; }));
    hub().wait_background_thread(2);
  }

  // The node took the road's move to new_id: it answers there, and has it stored unless the road
  // is an unstored push.
  void node_takes(std::uint8_t new_id) {
    std::vector<FakeNode> nodes = device->nodes();
    nodes.front().id = new_id;
    if (road != Road::unstored_push) {
      nodes.front().stored_id = new_id;
    }
    device->set_nodes(std::move(nodes));
  }

  std::atomic<bool> silent{true};
  std::atomic<bool> moving{false};  // the node was asked to move
  const Link link;
  const Road road;
  std::unique_ptr<FakeVela> device;
  HubOnFake fixture;
  std::shared_ptr<VelaClient> client;

 private:
  static std::unique_ptr<FakeVela> make_device(Link link, Road road) {
    FakeNode node(kOld);
    node.new_style_id_change = road != Road::old_style;
    if (link == Link::lone) {
      return std::make_unique<FakeVela>(node);
    }
    return std::make_unique<FakeVela>(1, std::vector<FakeNode>{node, FakeNode(kOtherNode)});
  }

  // The move request of the road, its gateway wrap taken off: [0, old, new], [253, 1, 116,
  // new] or [13, ...].
  std::optional<std::vector<Packet>> answer(std::span<const std::byte> packet) {
    if (link == Link::gateway) {
      if (packet.size() < 3 || packet[0] != std::byte{FakeVela::kWrap}) {
        return std::nullopt;
      }
      packet = packet.subspan(2);
    }
    const auto id = std::to_integer<int>(packet[0]);
    const bool move = (road == Road::new_style && id == kScanBus && packet.size() == 3) ||
                      (road == Road::old_style && id == kPushSingleParam) || (is_push(road) && id == kSetVelaConf);
    // A lone node answers the question of its id ([0]) before the move, and falls busy as the move
    // comes: then it answers the question no more.
    const bool question = link == Link::lone && id == kScanBus && packet.size() == 1;
    if (move) {
      moving = true;
    }
    if (silent && (move || (question && moving))) {
      return std::vector<Packet>{};
    }
    if (id == kSetVelaConf) {
      node_takes(std::to_integer<std::uint8_t>(packet.back()));
      return std::vector<Packet>{confirmation(std::to_integer<std::uint8_t>(packet.back()))};
    }
    return std::nullopt;  // the fake node's own answer
  }
};

using bench_param_t = std::tuple<Link, Road>;

// The refusal of a move or a restart of node kOld while its move to kNew may still come: a lone
// node is asked its id first, and a busy one does not answer.
std::string refusal(Link link) {
  return link == Link::lone ? "the node may still move to 6 - no other move until it confirms or answers its id"
                            : "node 4 may still move to 6 - no other move until it confirms, or a scan finds it on "
                              "id 4 or 6 - should node 4 be gone, only a new hub object ends its move";
}

// The end of the error of a move whose confirmation did not come in time: a lone node, which
// takes requests whatever the client's id, is named as the link's.
std::string kept(Link link) {
  return std::string(link == Link::lone ? "- the node" : "- node 4") +
         " may still move to 6 - its client follows it when it confirms";
}

// How another client's road to id 6 is refused while the node may still move there.
std::string held(Link link) {
  return link == Link::lone ? "id 6 is held for the node, which may still move there - no other node goes there "
                              "until it confirms or answers its id"
                            : "id 6 is held for node 4, which may still move there - no other node goes there "
                              "until it confirms, or a scan finds it on id 4 or 6 - should node 4 be gone, only a "
                              "new hub object ends its move";
}

// What a refused move or restart sends: the question of a lone node's id, or nothing.
std::vector<Packet> asked_only(Link link) {
  return link == Link::lone ? std::vector<Packet>{bytes({kScanBus})} : std::vector<Packet>{};
}

// What a client's restart of its node on `node` sends: where the node comes back (asked of a
// lone node, which answers whatever its id), then the restart.
std::vector<Packet> restart_packets(Link link, std::uint8_t node, const Packet& restart) {
  if (link == Link::lone) {
    return {bytes({kPullSingleParam, 1, kCanBusId}), restart};
  }
  const Packet wrap = bytes({FakeVela::kWrap, node});
  return {testing::cat(wrap, bytes({kPullSingleParam, 1, kCanBusId})), testing::cat(wrap, restart)};
}

std::string param_name(const ::testing::TestParamInfo<bench_param_t>& info) {
  return name_of(std::get<0>(info.param)) + name_of(std::get<1>(info.param));
}

class LateNodeMove : public ::testing::TestWithParam<bench_param_t> {
 protected:
  // The first move, which times out: its error says that the node may still move.
  void first_move_times_out() {
    bool timed_out = false;
    std::string message;
    try {
      bench.move_to(kNew);
      ADD_FAILURE() << "the move returned";
    } catch (const TimeoutException& error) {
      timed_out = true;
      message = message_of(error);
    } catch (const app_utils::Exception& error) {
      message = message_of(error);
    }
    EXPECT_TRUE(timed_out) << message;
    EXPECT_THAT(message, ::testing::StartsWith("timed out waiting for "));
    EXPECT_THAT(message, ::testing::EndsWith(kept(bench.link)));
    EXPECT_EQ(bench.client->get_node_id(), kOld) << "not before the node shows where it went";
    EXPECT_EQ(thrown_message([&] { const RecordingClient other(bench.hub(), kNew); }), held(bench.link))
        << "6 is held while the node may still move there";
  }

  LateMoveBench bench{std::get<0>(GetParam()), std::get<1>(GetParam())};
};

// The node's late confirmation takes the client along; a reboot then takes it where the node
// restarts: back on its stored id after an unstored push.
TEST_P(LateNodeMove, TheClientFollowsTheNodesLateConfirmation) {
  first_move_times_out();
  bench.node_confirms_late(kNew);
  EXPECT_EQ(bench.client->get_node_id(), kNew);
  EXPECT_TRUE(bench.hub().has_client(kNew));
  EXPECT_FALSE(bench.hub().has_client(kOld));
  bench.device->port().clear_received();
  bench.client->reboot();
  const std::uint8_t restarts_on = bench.road == Road::unstored_push ? kOld : kNew;
  EXPECT_EQ(bench.client->get_node_id(), restarts_on);
  const std::vector<Packet> sent = restart_packets(bench.link, kNew, bytes({kReboot}));
  EXPECT_TRUE(eventually([&] { return bench.device->port().received_count() == sent.size(); }));
  EXPECT_EQ(bench.device->port().received(), sent) << "sent where the node was";
}

// A second, different move of the node while its first may still come is refused before
// anything is sent: the node answers only one of them, and the answer of the first would pass
// for the second's. The first still completes when the node confirms it.
TEST_P(LateNodeMove, ASecondMoveWaitsUntilTheNodeShowsWhereItWent) {
  first_move_times_out();
  bench.device->port().clear_received();
  for (const Road second : {Road::new_style, Road::unstored_push}) {
    SCOPED_TRACE(name_of(second));
    const std::string message = thrown_message([&] {
      bench.fixture.with_clock_running([&] {
        if (second == Road::new_style) {
          return bench.client->push_node_id(kElsewhere);
        }
        Conf conf;
        conf.can_bus_id = kElsewhere;
        return bench.client->push_configuration(conf, false, Conf::make_vars_mask(&Conf::can_bus_id));
      });
    });
    EXPECT_EQ(message, refusal(bench.link));
    EXPECT_EQ(bench.device->port().received(), asked_only(bench.link)) << "nothing sent but the question";
    bench.device->port().clear_received();
  }
  bench.silent = false;
  bench.node_confirms_late(kNew);
  EXPECT_EQ(bench.client->get_node_id(), kNew);
  EXPECT_NO_THROW(const RecordingClient other(bench.hub(), kElsewhere)) << "nothing holds 8";
}

INSTANTIATE_TEST_SUITE_P(Roads, LateNodeMove,
                         ::testing::Combine(::testing::Values(Link::lone, Link::gateway),
                                            ::testing::Values(Road::new_style, Road::old_style, Road::stored_push,
                                                              Road::unstored_push)),
                         param_name);

// A node that answers a status refuses the move late as it would in time: nothing moves, and
// the id is free again.
class LateRefusal : public LateNodeMove {};

TEST_P(LateRefusal, LeavesTheClientAndFreesTheId) {
  first_move_times_out();
  bench.node_confirms_late(kNew, 1);
  EXPECT_NO_THROW(const RecordingClient other(bench.hub(), kNew)) << "6 is free again";
  EXPECT_EQ(bench.client->get_node_id(), kOld);
  EXPECT_TRUE(bench.hub().has_client(kOld));
}

INSTANTIATE_TEST_SUITE_P(Roads, LateRefusal,
                         ::testing::Combine(::testing::Values(Link::lone, Link::gateway),
                                            ::testing::Values(Road::old_style, Road::stored_push)),
                         param_name);

// Answered in time, each road moves the node and its client as it always did, with the same
// packets, after the question of a lone node's id.
class MoveInTime : public ::testing::TestWithParam<bench_param_t> {};

TEST_P(MoveInTime, MovesTheNodeAndItsClient) {
  LateMoveBench bench(std::get<0>(GetParam()), std::get<1>(GetParam()));
  bench.silent = false;
  EXPECT_TRUE(bench.move_to(kNew));
  EXPECT_EQ(bench.client->get_node_id(), kNew);
  EXPECT_TRUE(bench.hub().has_client(kNew));
  EXPECT_FALSE(bench.hub().has_client(kOld));
  std::vector<Packet> sent = bench.device->port().received();
  if (bench.link == Link::lone && bench.road != Road::stored_push && bench.road != Road::unstored_push) {
    // A lone node takes a move only from its own id: it is asked first.
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front(), bytes({kScanBus}));
    sent.erase(sent.begin());
  }
  const Packet head = bench.link == Link::lone ? Packet{} : bytes({FakeVela::kWrap, kOld});
  const auto wrapped = [&head](Packet packet) {
    packet.insert(packet.begin(), head.begin(), head.end());
    return packet;
  };
  switch (bench.road) {
    case Road::new_style:
      EXPECT_THAT(sent, ::testing::ElementsAre(wrapped(bytes({kScanBus, kOld, kNew}))));
      break;
    case Road::old_style:
      if (bench.link == Link::lone) {
        EXPECT_THAT(sent, ::testing::ElementsAre(bytes({kScanBus, kOld, kNew}), bytes({kPushSingleParam, 1, 116, kNew})));
        break;
      }
      // Behind a gateway its answer from the old id may be a scan's, the move's to come: it is asked
      // where it is, and answers from the old id.
      EXPECT_THAT(sent, ::testing::ElementsAre(wrapped(bytes({kScanBus, kOld, kNew})),
                                               wrapped(bytes({kPullSingleParam, 0, kCanBusId})),
                                               wrapped(bytes({kPushSingleParam, 1, 116, kNew}))));
      break;
    default:
      ASSERT_EQ(sent.size(), 1U);
      EXPECT_EQ(sent[0].at(head.size()), std::byte{kSetVelaConf});
      EXPECT_EQ(sent[0].back(), std::byte{kNew});
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, MoveInTime,
                         ::testing::Combine(::testing::Values(Link::lone, Link::gateway),
                                            ::testing::Values(Road::new_style, Road::old_style, Road::stored_push,
                                                              Road::unstored_push)),
                         param_name);

// Behind a gateway a scan that finds the node on its new id and not on its old one completes
// a configuration push's move too.
TEST(LateNodeMoveScan, AScanFindsWhereAPushMovedTheNode) {
  LateMoveBench bench(Link::gateway, Road::unstored_push);
  EXPECT_THROW(bench.move_to(kNew), TimeoutException);
  EXPECT_EQ(bench.client->get_node_id(), kOld);
  bench.device->set_nodes({FakeNode(kNew), FakeNode(kOtherNode)});
  testing::run_clock_until_returned(bench.hub(), *bench.device, *bench.fixture.clock,
                                    [&] { return bench.hub().scan_vela_can(false, false); });
  EXPECT_EQ(bench.client->get_node_id(), kNew);
  EXPECT_TRUE(bench.hub().has_client(kNew));
}

// A move asked while the port is closed sends nothing: it raises the send's own error, keeps
// nothing, and the next move and restart go once the port is open again.
class MoveNeverSent : public ::testing::TestWithParam<bench_param_t> {};

TEST_P(MoveNeverSent, KeepsNothing) {
  LateMoveBench bench(std::get<0>(GetParam()), std::get<1>(GetParam()));
  bench.silent = false;
  bench.hub().disconnect(true);
  EXPECT_EQ(thrown_message([&] { bench.move_now(kNew); }), "Client is not connected - please connect first");
  EXPECT_EQ(bench.client->get_node_id(), kOld);
  EXPECT_NO_THROW(const RecordingClient other(bench.hub(), kNew)) << "nothing holds 6";

  ASSERT_TRUE(bench.reconnect());
  EXPECT_TRUE(bench.move_to(kNew)) << "the next move goes";
  EXPECT_EQ(bench.client->get_node_id(), kNew);
  EXPECT_NO_THROW(bench.client->reboot()) << "and so does a restart";
  EXPECT_EQ(bench.client->get_node_id(), bench.restarts_on());
}

// Nothing waits for the answer of a move that was never sent: the late confirmation of a move that
// timed out once the port was open again still takes the client along.
TEST_P(MoveNeverSent, LeavesNoAnswerAwaitedThatHidesALateConfirmation) {
  LateMoveBench bench(std::get<0>(GetParam()), std::get<1>(GetParam()));
  bench.hub().disconnect(true);
  EXPECT_EQ(thrown_message([&] { bench.move_now(kNew); }), "Client is not connected - please connect first");
  ASSERT_TRUE(bench.reconnect());
  // The clock runs once the node has the request (the unsent one still counts as sent, so
  // move_to would wait for its answer).
  auto timed_out = std::async(std::launch::async, [&] { return thrown_message([&] { bench.move_now(kNew); }); });
  ASSERT_TRUE(eventually([&] { return bench.moving.load(); })) << "the node got no move";
  EXPECT_TRUE(eventually([&] {
    if (testing::has_returned(timed_out)) return true;
    bench.fixture.clock->advance(10ms);
    return false;
  }));
  EXPECT_THAT(testing::finished(timed_out, "the move to time out"), ::testing::EndsWith(kept(bench.link)));
  bench.node_confirms_late(kNew);
  EXPECT_EQ(bench.client->get_node_id(), kNew);
  EXPECT_FALSE(bench.hub().has_client(kOld));
}

INSTANTIATE_TEST_SUITE_P(Roads, MoveNeverSent,
                         ::testing::Combine(::testing::Values(Link::lone, Link::gateway),
                                            ::testing::Values(Road::new_style, Road::old_style, Road::stored_push,
                                                              Road::unstored_push)),
                         param_name);

// The roads that restart the node: the client's, and on a lone link the hub's own (behind a
// gateway those restart the gateway, and the node runs on).
enum class Restart { reboot, jump_to_update, reboot_in_dfu, hub_reboot, hub_jump_to_update };

std::string name_of(Restart restart) {
  switch (restart) {
    case Restart::reboot:
      return "Reboot";
    case Restart::jump_to_update:
      return "JumpToUpdate";
    case Restart::reboot_in_dfu:
      return "RebootInDfu";
    case Restart::hub_reboot:
      return "HubReboot";
    default:
      return "HubJumpToUpdate";
  }
}

void restart_node(LateMoveBench& bench, Restart restart) {
  switch (restart) {
    case Restart::reboot:
      return bench.client->reboot();
    case Restart::jump_to_update:
      return bench.client->jump_to_bootloader(bootlink::BootKey::update_app);
    case Restart::reboot_in_dfu:
      return bench.client->reboot_in_dfu();
    case Restart::hub_reboot:
      return bench.hub().reboot();
    default:
      return bench.hub().jump_to_bootloader(bootlink::BootKey::update_app);
  }
}

using restart_param_t = std::tuple<Link, Road, Restart>;

std::string restart_param_name(const ::testing::TestParamInfo<restart_param_t>& info) {
  return name_of(std::get<0>(info.param)) + name_of(std::get<1>(info.param)) + name_of(std::get<2>(info.param));
}

// A restart asked while the node may still take a move: the node takes the requests in turn, so
// the move's confirmation would come after the restart and take the client away from where the
// node restarted. The restart waits until the node shows where it went, as a move does; then the
// client ends where the node restarts.
class RestartAfterAnUnconfirmedMove : public ::testing::TestWithParam<restart_param_t> {
 protected:
  LateMoveBench bench{std::get<0>(GetParam()), std::get<1>(GetParam())};
  const Restart restart = std::get<2>(GetParam());
};

TEST_P(RestartAfterAnUnconfirmedMove, WaitsUntilTheNodeShowsWhereItWent) {
  EXPECT_THROW(bench.move_to(kNew), TimeoutException);
  bench.device->port().clear_received();
  EXPECT_EQ(thrown_message([&] { bench.fixture.with_clock_running([&] { restart_node(bench, restart); }); }),
            refusal(bench.link));
  EXPECT_EQ(bench.device->port().received(), asked_only(bench.link)) << "nothing sent but the question";
  EXPECT_EQ(bench.client->get_node_id(), kOld);

  bench.silent = false;
  bench.node_confirms_late(kNew);
  ASSERT_EQ(bench.client->get_node_id(), kNew);
  bench.device->port().clear_received();
  EXPECT_NO_THROW(restart_node(bench, restart));
  EXPECT_EQ(bench.client->get_node_id(), bench.restarts_on()) << "where the node restarted";
  // The client's restart asks where the node comes back, and so does the hub's on a lone link.
  const std::size_t sent = restart_packets(bench.link, kNew, {}).size();
  EXPECT_TRUE(eventually([&] { return bench.device->port().received_count() == sent; })) << "the restart went";
}

INSTANTIATE_TEST_SUITE_P(Lone, RestartAfterAnUnconfirmedMove,
                         ::testing::Combine(::testing::Values(Link::lone),
                                            ::testing::Values(Road::new_style, Road::old_style, Road::stored_push,
                                                              Road::unstored_push),
                                            ::testing::Values(Restart::reboot, Restart::jump_to_update,
                                                              Restart::reboot_in_dfu, Restart::hub_reboot,
                                                              Restart::hub_jump_to_update)),
                         restart_param_name);
INSTANTIATE_TEST_SUITE_P(Gateway, RestartAfterAnUnconfirmedMove,
                         ::testing::Combine(::testing::Values(Link::gateway),
                                            ::testing::Values(Road::new_style, Road::old_style, Road::stored_push,
                                                              Road::unstored_push),
                                            ::testing::Values(Restart::reboot, Restart::jump_to_update,
                                                              Restart::reboot_in_dfu)),
                         restart_param_name);

// A lone node answers whatever its id, and tells it when asked: once it is free, the next move or
// restart after an unconfirmed move learns from it where it is and goes on from there, whether
// the node took the move (its confirmation lost) or left it.
enum class Next { reboot, move };

using asked_param_t = std::tuple<Road, std::uint8_t, Next>;

std::string asked_param_name(const ::testing::TestParamInfo<asked_param_t>& info) {
  return name_of(std::get<0>(info.param)) + "AnsweringItIsOn" + std::to_string(std::get<1>(info.param)) +
         (std::get<2>(info.param) == Next::reboot ? "ThenReboot" : "ThenMove");
}

class LoneNodeAskedItsId : public ::testing::TestWithParam<asked_param_t> {};

TEST_P(LoneNodeAskedItsId, TellsWhereTheClientGoesOn) {
  const auto [road, answers, next] = GetParam();  // Next::move: the move below comes first
  LateMoveBench bench(Link::lone, road);
  EXPECT_THROW(bench.move_to(kNew), TimeoutException);
  FakeNode node(answers);
  node.new_style_id_change = road != Road::old_style;
  if (road == Road::unstored_push) {
    node.stored_id = kOld;
  }
  bench.device->set_nodes({node});
  bench.silent = false;
  bench.device->port().clear_received();
  if (next == Next::reboot) {
    EXPECT_NO_THROW(bench.fixture.with_clock_running([&] { bench.client->reboot(); }));
    const std::uint8_t restarted_on = answers == kNew ? bench.restarts_on() : kOld;
    EXPECT_EQ(bench.client->get_node_id(), restarted_on);
  }
  EXPECT_TRUE(bench.fixture.with_clock_running([&] { return bench.client->push_node_id(kElsewhere); }))
      << "no move is kept";
  EXPECT_EQ(bench.client->get_node_id(), kElsewhere);
  EXPECT_EQ(bench.device->port().received().front(), bytes({kScanBus})) << "the node was asked first";
}

INSTANTIATE_TEST_SUITE_P(Answers, LoneNodeAskedItsId,
                         ::testing::Combine(::testing::Values(Road::new_style, Road::old_style, Road::stored_push,
                                                              Road::unstored_push),
                                            ::testing::Values(kNew, kOld), ::testing::Values(Next::reboot, Next::move)),
                         asked_param_name);

// A lone node that answers no id (busy) tells nothing of where it is, and takes a move only from
// its own id: a move is refused at once, whatever id the client has, sending nothing but the
// question, and keeps nothing. Once the node answers, the move goes from the id it answers.
struct SilentLoneNode {
  const char* name;
  std::uint8_t client_id;  // the node's own, another, or none (the broadcast id)
};

class LoneNodeAnsweringNoId : public ::testing::TestWithParam<SilentLoneNode> {};

TEST_P(LoneNodeAnsweringNoId, IsNotMovedFromAGuessedId) {
  FakeVela device(FakeNode{kOld});
  HubOnFake fixture(device);
  std::atomic<bool> silent{true};
  device.set_script([&silent](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
    if (silent && packet.size() == 1 && packet[0] == std::byte{kScanBus}) return std::vector<Packet>{};
    return std::nullopt;
  });
  ASSERT_TRUE(fixture.connect());
  fixture.clock->advance(200ms);  // past the first feed window: no feed to hold off
  const auto client = std::make_shared<VelaClient>(fixture.hub, GetParam().client_id);
  device.port().clear_received();
  EXPECT_EQ(thrown_message([&] { fixture.with_clock_running([&] { return client->push_node_id(kNew); }); }),
            "the node answered no id, and a lone node takes a move only from its own id: no move sent - try again "
            "once the node answers");
  EXPECT_THAT(device.port().received(), ElementsAre(bytes({kScanBus}))) << "nothing sent but the question";
  EXPECT_EQ(client->get_node_id(), GetParam().client_id);
  EXPECT_NO_THROW(const RecordingClient other(*fixture.hub, kNew)) << "nothing holds 6";
  EXPECT_EQ(device.nodes().front().id, kOld);

  silent = false;
  EXPECT_TRUE(fixture.with_clock_running([&] { return client->push_node_id(kNew); }));
  EXPECT_EQ(client->get_node_id(), kNew);
  EXPECT_EQ(device.nodes().front().id, kNew);
}

INSTANTIATE_TEST_SUITE_P(ClientIds, LoneNodeAnsweringNoId,
                         ::testing::Values(SilentLoneNode{"OnTheNodesId", kOld},
                                           SilentLoneNode{"PointedElsewhere", kElsewhere},
                                           SilentLoneNode{"WithoutAnId", 255}),
                         [](const ::testing::TestParamInfo<SilentLoneNode>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vela
