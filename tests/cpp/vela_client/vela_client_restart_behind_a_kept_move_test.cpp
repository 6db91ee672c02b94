// A restart asked while a move of the same lone node is under way on another thread: the restart
// finds no kept move when it starts, waits for the restart turn that the move holds, and the move
// then times out, kept. The node took it (its confirmation was lost) and comes back on the new id:
// the restart, which would take the client there, is refused once the node told its id, with the
// client already following it, and asked again it goes from there. Behind a gateway a kept move
// tells nothing of where its node went until a scan or the confirmation: the restart is refused
// while it is kept (vela_client_late_node_moves_test.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
using testing::eventually;
using testing::FakeNode;
using testing::FakeVela;
using testing::HubOnFake;
using testing::Packet;
using vela_test::thrown_message;
using Conf = vela_mc_conf_t;

constexpr std::uint8_t kOld = 4;
constexpr std::uint8_t kNew = 6;

// The restarts that take a lone node's client where the node comes back.
enum class Restart { client_reboot, hub_reboot };

struct restart_case_t {
  const char* name;
  Restart restart;
};

// A lone node on kOld and its client. The node takes a stored push of its id and keeps silent
// about it, as if its confirmation were lost; it answers every question as a node on its new id.
class MoveLostInFlight {
 public:
  MoveLostInFlight() {
    device.set_script([this](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
      if (packet.empty() || packet[0] != std::byte{kSetVelaConf}) {
        return std::nullopt;
      }
      FakeNode node = device.nodes().front();
      node.id = node.stored_id = std::to_integer<std::uint8_t>(packet.back());
      device.set_nodes({node});
      move_arrived = true;
      return std::vector<Packet>{};
    });
    EXPECT_TRUE(fixture.connect());
    fixture.clock->advance(200ms);  // past the first feed window: no feed to hold off
    client = std::make_shared<VelaClient>(fixture.hub, kOld);
    device.port().clear_received();
  }

  bool move() {
    Conf conf;
    conf.can_bus_id = kNew;
    return client->push_configuration(conf, true, Conf::make_vars_mask(&Conf::can_bus_id));
  }

  void restart(Restart restart) {
    if (restart == Restart::client_reboot) {
      client->reboot();
    } else {
      fixture.hub->reboot();
    }
  }

  FakeVela device{FakeNode(kOld)};
  HubOnFake fixture{device};
  std::shared_ptr<VelaClient> client;
  std::atomic<bool> move_arrived{false};
};

class RestartBehindAKeptMove : public ::testing::TestWithParam<restart_case_t> {};

TEST_P(RestartBehindAKeptMove, IsRefusedWithTheClientOnTheNodesIdThenGoesFromThere) {
  MoveLostInFlight bench;
  auto moved = std::async(std::launch::async, [&] { return thrown_message([&] { bench.move(); }); });
  ASSERT_TRUE(eventually([&] { return bench.move_arrived.load(); })) << "the move never reached the node";
  // Started while the move holds the restart turn: no kept move yet, nothing asked. The clock
  // moves only while the restart is blocked, in its wait for the turn: the move times out then.
  const std::string refused = bench.fixture.with_clock_running(
      [&] { return thrown_message([&] { bench.restart(GetParam().restart); }); });

  EXPECT_THAT(testing::finished(moved, "the move to time out"),
              ::testing::EndsWith("- the node may still move to 6 - its client follows it when it confirms"));
  EXPECT_EQ(refused,
            "node 4 moved to 6 before this move: its client followed it there - ask again, and the move goes from "
            "id 6");
  EXPECT_EQ(bench.client->get_node_id(), kNew) << "the client followed the node";
  EXPECT_TRUE(bench.fixture.hub->has_client(kNew));
  EXPECT_FALSE(bench.fixture.hub->has_client(kOld));
  const std::vector<Packet> sent = bench.device.port().received();
  ASSERT_EQ(sent.size(), 3U) << "the move, where the node comes back, and its id";
  EXPECT_EQ(sent[0].front(), std::byte{kSetVelaConf});
  EXPECT_EQ(sent[1], bytes({kPullSingleParam, 1, kCanBusId}));
  EXPECT_EQ(sent[2], bytes({kScanBus})) << "no restart sent";

  bench.device.port().clear_received();
  EXPECT_NO_THROW(bench.restart(GetParam().restart)) << "asked again, from id 6";
  EXPECT_EQ(bench.client->get_node_id(), kNew) << "where the node comes back";
  EXPECT_TRUE(eventually([&] { return bench.device.port().received_count() == 2; }));
  EXPECT_EQ(bench.device.port().received(),
            (std::vector<Packet>{bytes({kPullSingleParam, 1, kCanBusId}), bytes({kReboot})}))
      << "the restart went";
}

INSTANTIATE_TEST_SUITE_P(Restarts, RestartBehindAKeptMove,
                         ::testing::Values(restart_case_t{"ClientReboot", Restart::client_reboot},
                                           restart_case_t{"HubReboot", Restart::hub_reboot}),
                         [](const ::testing::TestParamInfo<restart_case_t>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vela
