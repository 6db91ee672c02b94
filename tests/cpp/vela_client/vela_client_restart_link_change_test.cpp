// A restart asked in a fault callback waits on a thread of its own for a turn that another
// thread holds: the gateway's id turn, held by a push of its id, for the gateway's restart; the
// restart turn, held by a store, for a node's. When the link's connection changes before that
// turn comes (whatever changes it), the restart is not sent, on that link or on a later one; the
// user's next call raises so, naming the call that restarts the device, every restart kept back
// told, and never between the requests of a call of several; the hub's record of the gateway's
// ids takes no restart from the reconnection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <numeric>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "hub_test_support.h"
#include "link_kinds.h"
#include "live_data_packets.h"
#include "test_support/thrown_message.h"
#include "vela/gateway_id_notes.h"
#include "vela/vela_client.h"
#include "wire_ids.h"

namespace vela {
namespace {

using namespace testing::wire;
using testing::bytes;
using testing::cat;
using testing::eventually;
using testing::FakeNode;
using testing::FakeVela;
using testing::finished;
using testing::HubOnFake;
using testing::Link;
using testing::Packet;
using hertz_t = units::frequency::hertz_t;
using vela_test::message_of;

constexpr std::uint8_t kGateway = 1;
constexpr std::uint8_t kNode = 2;
constexpr std::uint8_t kPushed = 6;
constexpr std::uint8_t kHeldPush = 7;
// The gateway's single-parameter member of its CAN id, as its pulls name it.
constexpr int kGatewayCanId = 1;

const std::string kGatewayRestartKeptBack =
    "restart of the gateway not sent, asked in a packet filter or fault callback: the link's connection changed "
    "before it went - restart it again (hub.reboot())";
const std::string kNodeRestartKeptBack =
    "restart of node 2 not sent, asked in a packet filter or fault callback: the link's connection changed before "
    "it went - restart it again (client.reboot())";

// What the call returned, or its error's text.
std::string outcome_of(const std::function<std::string()>& call) {
  try {
    return call();
  } catch (const app_utils::Exception& error) {
    return message_of(error);
  } catch (const std::exception& error) {
    return error.what();
  }
}

std::string push_outcome(VelaSerialHub& hub, std::uint8_t id) {
  return outcome_of([&hub, id] { return hub.push_can_id(id) ? "done" : "not done"; });
}

// How often a request waited for another's turn.
unsigned long turns_waited_for(const VelaSerialHub& hub) {
  const auto waited = hub.waited_stats();
  return std::accumulate(waited.begin(), waited.end(), 0UL,
                         [](unsigned long sum, const auto& entry) { return sum + entry.second; });
}

// A device with a node and its client. While hold_pushes is set the device answers no push of a
// parameter (a push of the gateway's id that the link's change ends), while hold_id_pulls is set
// no pull of the gateway's id, and while hold_restart_id_pulls is set no pull of the node's stored
// id, which a restart asks in its turn.
class RestartBehindATurn {
 public:
  explicit RestartBehindATurn(Link kind)
      : gateway(kind == Link::gateway),
        device(gateway ? FakeVela(kGateway, {FakeNode(kNode)}) : FakeVela(FakeNode(kNode))),
        link(device) {
    device.set_script([this](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
      if (hold_pushes && !packet.empty() && packet[0] == std::byte{kPushSingleParam}) {
        pushes_held = true;
        return std::vector<Packet>{};
      }
      if (hold_id_pulls && packet.size() == 3 && packet[0] == std::byte{kPullSingleParam} &&
          packet[2] == std::byte{kGatewayCanId}) {
        id_pulls_held = true;
        return std::vector<Packet>{};
      }
      if (hold_restart_id_pulls && std::ranges::equal(packet, to_node(bytes({kPullSingleParam, 1, kCanBusId})))) {
        restart_id_pulls_held = true;
        return std::vector<Packet>{};
      }
      return std::nullopt;
    });
    // The waits here end by the link's change or by an answer the test sends, however long the
    // steps of the other threads take on a loaded machine.
    link.hub->set_real_time_floor(std::chrono::minutes(5));
    EXPECT_TRUE(connect());
    client = std::make_shared<VelaClient>(link.hub, kNode);
  }
  ~RestartBehindATurn() { client->set_on_fault_callback({}); }

  VelaSerialHub& hub() { return *link.hub; }
  // Runs call, which may scan the bus behind the gateway (a connection, a scan), driving the clock
  // through the scan there; returns what it returned.
  template <class Call>
  auto through_the_scan(Call call) {
    return gateway ? testing::drive_scan(hub(), *link.clock, 1, std::move(call)) : call();
  }
  bool connect() {
    return through_the_scan([this] { return hub().connect(); });
  }
  Packet to_node(const Packet& request) const {
    return gateway ? cat(bytes({FakeVela::kWrap, kNode}), request) : request;
  }
  std::size_t gateway_reboots_received() const { return device.count_received(bytes({kReboot})); }
  std::size_t node_reboots_received() const { return device.count_received(to_node(bytes({kReboot}))); }
  // What the user's next call, a pull of the version, brings: a kept-back restart's report.
  std::string next_call_outcome() {
    return outcome_of([this] { return hub().pull_version(std::chrono::milliseconds(500)); });
  }

  // Runs restart in the client's fault callback; returns what the call did there.
  std::string restart_in_a_callback(const std::function<void()>& restart) {
    std::promise<std::string> outcome;
    bool called = false;  // the reader's
    client->set_on_fault_callback([&](VelaClient::fault_t) {
      if (!std::exchange(called, true)) {
        outcome.set_value(outcome_of([&] {
          restart();
          return "returned";
        }));
      }
    });
    device.port().send_to_host(to_node(bytes({kFaultFeed, 5, 3})));
    std::string found = finished(outcome.get_future(), "the callback's end");
    client->set_on_fault_callback({});
    return found;
  }

  // Starts a push of the gateway's id that holds the gateway's id turn, unanswered, until the
  // link's connection changes.
  std::future<std::string> hold_the_gateway_id_turn() {
    hold_pushes = true;
    std::future<std::string> push =
        std::async(std::launch::async, [this] { return push_outcome(hub(), kHeldPush); });
    EXPECT_TRUE(eventually([&] { return pushes_held.load(); })) << "the push never reached the gateway";
    return push;
  }

  // Ends the held push by a disconnect and connects again, answering pushes from then on; whether
  // the link came back.
  bool end_the_held_push_by_a_reconnect(std::future<std::string>& push) {
    hub().disconnect(false);
    EXPECT_NE(finished(push, "the held push"), "done");
    hold_pushes = false;
    return connect();
  }

  // Asks the gateway's restart in a callback and returns once it waits for the held turn.
  void restart_the_gateway_behind_the_turn() {
    restart_the_gateway_behind_the_turn([this] { hub().reboot(); });
  }
  // The same for any restart of the gateway.
  void restart_the_gateway_behind_the_turn(const std::function<void()>& restart) {
    const unsigned long waited_before = turns_waited_for(hub());
    EXPECT_EQ(restart_in_a_callback(restart), "returned");
    ASSERT_TRUE(eventually([&] { return turns_waited_for(hub()) > waited_before; }))
        << "the restart never waited for the push's turn";
  }

  // Asks the node's restart in a callback while the test holds the restart turn, and returns once
  // it waits for it.
  std::optional<AsyncPacketHandler::ExchangeScope> restart_the_node_behind_a_store() {
    return restart_behind_a_store([this] { client->reboot(); });
  }
  // The same for any restart of the node, the hub's too.
  std::optional<AsyncPacketHandler::ExchangeScope> restart_behind_a_store(const std::function<void()>& restart) {
    std::optional<AsyncPacketHandler::ExchangeScope> store_turn = hub().restart_turn();
    const unsigned long waited_before = turns_waited_for(hub());
    EXPECT_EQ(restart_in_a_callback(restart), "returned");
    EXPECT_TRUE(eventually([&] { return turns_waited_for(hub()) > waited_before; }))
        << "the restart never waited for the store's turn";
    return store_turn;
  }

  // Lets the held store go, and waits for the node's restart to end: its thread holds a share of
  // the client.
  void let_the_node_restart_end(std::optional<AsyncPacketHandler::ExchangeScope>& store_turn) {
    store_turn.reset();
    ASSERT_TRUE(eventually([&] { return client.use_count() == 1; })) << "the restart's thread never ended";
  }

  const bool gateway;
  // Read by the device's thread.
  std::atomic<bool> hold_pushes{false};
  std::atomic<bool> pushes_held{false};
  std::atomic<bool> hold_id_pulls{false};
  std::atomic<bool> id_pulls_held{false};
  std::atomic<bool> hold_restart_id_pulls{false};
  std::atomic<bool> restart_id_pulls_held{false};
  FakeVela device;
  HubOnFake link;
  std::shared_ptr<VelaClient> client;
};

TEST(GatewayRestartInAFaultCallback, IsNotLostWhenTheLinkGoesDownBeforeItsTurn) {
  RestartBehindATurn bench(Link::gateway);
  VelaSerialHub& hub = bench.hub();
  // The gateway stores an id it takes at its next start: both ids are held until then.
  ASSERT_EQ(push_outcome(hub, kPushed), "done");
  std::future<std::string> push = bench.hold_the_gateway_id_turn();
  bench.restart_the_gateway_behind_the_turn();

  ASSERT_TRUE(bench.end_the_held_push_by_a_reconnect(push));

  // Its turn comes after the restart's, which has then ended.
  EXPECT_EQ(push_outcome(hub, kHeldPush), kGatewayRestartKeptBack);
  EXPECT_EQ(bench.gateway_reboots_received(), 0U) << "a restart went, on the lost link or the new one";
  const GatewayIdNotes notes = read_gateway_id_notes(bench.device.port_name());
  EXPECT_FALSE(notes.restart_unread) << "the reconnection passed for the gateway's restart";
  EXPECT_TRUE(notes.may_run_on.test(kGateway)) << "the id the gateway runs on was let go";
  EXPECT_NE(outcome_of([&hub] { return hub.push_can_id(kNode, kGateway) ? "done" : "not done"; }), "done")
      << "a node moved onto the id the gateway runs on";

  hub.reboot();  // the step the error names
  EXPECT_TRUE(eventually([&] { return bench.gateway_reboots_received() == 1; })) << "the restart never reached the gateway";
  EXPECT_EQ(hub.pull_can_id(), kPushed);
  EXPECT_EQ(push_outcome(hub, kGateway), "done");
}

// Every change of the link's connection keeps the restart back: a disconnect and a connect, one
// the reader finds itself (a callback's error), and a connect on a link that is up, which closes
// the port before it opens it again.
enum class Change { disconnect_and_connect, connect_while_up, loss_found_by_reader };

std::string name_of(Change change) {
  switch (change) {
    case Change::disconnect_and_connect:
      return "DisconnectAndConnect";
    case Change::connect_while_up:
      return "ConnectWhileUp";
    case Change::loss_found_by_reader:
      return "LossFoundByTheReader";
  }
  return "";
}

void change_the_connection(RestartBehindATurn& bench, Change change) {
  VelaSerialHub& hub = bench.hub();
  if (change == Change::disconnect_and_connect) {
    hub.disconnect(false);
  } else if (change == Change::loss_found_by_reader) {
    bench.client->set_on_fault_callback([](VelaClient::fault_t) { throw std::runtime_error("callback failed"); });
    bench.device.port().send_to_host(bench.to_node(bytes({kFaultFeed, 5, 3})));
    ASSERT_TRUE(eventually([&] { return !hub.is_connected(); })) << "the reader never gave the link up";
    bench.client->set_on_fault_callback({});
    // The callback's error ended the connection it came on: the next one's version check does
    // not meet it.
  }
  ASSERT_TRUE(bench.connect());
}

class NodeRestartInAFaultCallback : public ::testing::TestWithParam<std::tuple<Link, Change>> {};

TEST_P(NodeRestartInAFaultCallback, IsNotSentAfterAChangeOfTheConnectionBeforeItsTurn) {
  const auto [kind, change] = GetParam();
  RestartBehindATurn bench(kind);
  std::optional<AsyncPacketHandler::ExchangeScope> store_turn = bench.restart_the_node_behind_a_store();
  change_the_connection(bench, change);
  bench.let_the_node_restart_end(store_turn);

  EXPECT_EQ(bench.next_call_outcome(), kNodeRestartKeptBack);
  EXPECT_EQ(bench.node_reboots_received(), 0U) << "a restart went, on the lost link or the new one";
  bench.client->reboot();  // the step the error names
  EXPECT_TRUE(eventually([&] { return bench.node_reboots_received() == 1; })) << "the restart never reached the node";
}

INSTANTIATE_TEST_SUITE_P(LinksAndChanges, NodeRestartInAFaultCallback,
                         ::testing::Combine(::testing::Values(Link::lone, Link::gateway),
                                            ::testing::Values(Change::disconnect_and_connect, Change::connect_while_up,
                                                              Change::loss_found_by_reader)),
                         [](const ::testing::TestParamInfo<std::tuple<Link, Change>>& info) {
                           return testing::name_of(std::get<0>(info.param)) + name_of(std::get<1>(info.param));
                         });

// The hub's restart of the controller on a lone link goes as a client's does, and is kept back so.
TEST(ControllerRestartInAFaultCallback, IsNotLostWhenTheLinkGoesDownBeforeItsTurn) {
  RestartBehindATurn bench(Link::lone);
  VelaSerialHub& hub = bench.hub();
  std::optional<AsyncPacketHandler::ExchangeScope> store_turn = bench.restart_behind_a_store([&hub] { hub.reboot(); });
  change_the_connection(bench, Change::disconnect_and_connect);
  store_turn.reset();
  // The turn comes back once the restart let it go, which it holds until it was kept back.
  ASSERT_TRUE(hub.restart_turn().has_value());

  EXPECT_EQ(bench.next_call_outcome(),
            "restart of the controller not sent, asked in a packet filter or fault callback: the link's connection "
            "changed before it went - restart it again (hub.reboot())");
  EXPECT_EQ(bench.node_reboots_received(), 0U) << "a restart went, on the lost link or the new one";
  hub.reboot();  // the step the error names
  EXPECT_TRUE(eventually([&] { return bench.node_reboots_received() == 1; })) << "the restart never reached the node";
}

// Every restart's report names the user's own call, as Python spells it, which sends it again.
TEST(RestartsInFaultCallbacks, NameTheCallThatSendsThemAgain) {
  using bootlink::BootKey;
  const struct {
    const char* call;
    std::function<void(VelaClient&, VelaSerialHub&)> restart;
    std::string report;
  } cases[] = {
      {"client.reboot()", [](VelaClient& client, VelaSerialHub&) { client.reboot(); }, kNodeRestartKeptBack},
      {"client.reboot_in_dfu()", [](VelaClient& client, VelaSerialHub&) { client.reboot_in_dfu(); },
       "restart of node 2 not sent, asked in a packet filter or fault callback: the link's connection changed "
       "before it went - restart it again (client.reboot_in_dfu())"},
      {"client.jump_to_bootloader()",
       [](VelaClient& client, VelaSerialHub&) { client.jump_to_bootloader(BootKey::update_app); },
       "restart of node 2 not sent, asked in a packet filter or fault callback: the link's connection changed "
       "before it went - restart it again (client.jump_to_bootloader(BootKey.update_app))"},
      {"hub.reboot()", [](VelaClient&, VelaSerialHub& hub) { hub.reboot(); },
       "restart of the controller not sent, asked in a packet filter or fault callback: the link's connection "
       "changed before it went - restart it again (hub.reboot())"},
      {"hub.jump_to_bootloader()",
       [](VelaClient&, VelaSerialHub& hub) { hub.jump_to_bootloader(BootKey::system_bootloader); },
       "restart of the controller not sent, asked in a packet filter or fault callback: the link's connection "
       "changed before it went - restart it again (hub.jump_to_bootloader(BootKey.system_bootloader))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    RestartBehindATurn bench(Link::lone);
    std::optional<AsyncPacketHandler::ExchangeScope> store_turn =
        bench.restart_behind_a_store([&] { c.restart(*bench.client, bench.hub()); });
    change_the_connection(bench, Change::disconnect_and_connect);
    store_turn.reset();
    // The turn comes back once the restart let it go, which it holds until it was kept back.
    ASSERT_TRUE(bench.hub().restart_turn().has_value());

    EXPECT_EQ(bench.next_call_outcome(), c.report);
    bench.let_the_node_restart_end(store_turn);
  }
}

// The gateway's restarts kept back so name the user's call too, with its arguments as Python
// gives them.
TEST(GatewayRestartsInFaultCallbacks, NameTheCallThatSendsThemAgain) {
  using bootlink::BootKey;
  const std::string kept_back = "restart of the gateway not sent, asked in a packet filter or fault callback: the "
                                "link's connection changed before it went - restart it again ";
  const struct {
    std::function<void(VelaSerialHub&)> restart;
    std::string call;
    Packet request;
  } cases[] = {
      {[](VelaSerialHub& hub) { hub.reboot(); }, "hub.reboot()", bytes({kReboot})},
      {[](VelaSerialHub& hub) { hub.jump_to_bootloader(BootKey::update_app); },
       "hub.jump_to_bootloader(BootKey.update_app)", bytes({kJumpToBootloader, 2})},
      {[](VelaSerialHub& hub) { hub.update_firmware("", true, true, false); },
       "hub.update_firmware('', True, True, False)", bytes({kBootloaderInstall, 1})},
      {[](VelaSerialHub& hub) { hub.update_firmware("", true, false, false); },
       "hub.update_firmware('', True, False, False)", bytes({kJumpToBootloader, 2})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    RestartBehindATurn bench(Link::gateway);
    std::future<std::string> push = bench.hold_the_gateway_id_turn();
    bench.restart_the_gateway_behind_the_turn([&] { c.restart(bench.hub()); });
    ASSERT_TRUE(bench.end_the_held_push_by_a_reconnect(push));

    // A push waits for the gateway's id turn, which comes once the restart ended.
    EXPECT_EQ(push_outcome(bench.hub(), kHeldPush), kept_back + "(" + c.call + ")");
    EXPECT_EQ(bench.device.count_received(c.request), 0U) << "a restart went, on the lost link or the new one";
  }
}

// A restart that holds its turn while it asks the node where it comes back is kept back when the
// link's connection changes meanwhile: a stored name that waited for that turn learns it as it
// sends, and its next try stores.
class RestartKeptBackInItsTurn : public ::testing::TestWithParam<Link> {};

TEST_P(RestartKeptBackInItsTurn, IsReportedToTheCallThatWaitedForTheTurn) {
  RestartBehindATurn bench(GetParam());
  VelaSerialHub& hub = bench.hub();
  const auto store = [&bench] {
    return outcome_of([&bench] { return bench.client->push_name("kept", true) ? "stored" : "not stored"; });
  };
  bench.hold_restart_id_pulls = true;
  EXPECT_EQ(bench.restart_in_a_callback([&bench] { bench.client->reboot(); }), "returned");
  ASSERT_TRUE(eventually([&] { return bench.restart_id_pulls_held.load(); }))
      << "the restart never asked the node where it comes back";
  const unsigned long waited_before = turns_waited_for(hub);
  std::future<std::string> waiting_store = std::async(std::launch::async, store);
  ASSERT_TRUE(eventually([&] { return turns_waited_for(hub) > waited_before; }))
      << "the store never waited for the restart's turn";

  hub.disconnect(false);
  // The restart gives up once it saw the link lost, not on the next connection.
  ASSERT_TRUE(eventually([&] { return bench.client.use_count() == 1; })) << "the restart's thread never ended";
  bench.hold_restart_id_pulls = false;
  ASSERT_TRUE(bench.connect());

  EXPECT_EQ(finished(waiting_store, "the store behind the restart"), kNodeRestartKeptBack);
  EXPECT_EQ(store(), "stored") << "the report came again";
  EXPECT_EQ(bench.node_reboots_received(), 0U) << "a restart went, on the lost link or the new one";
}

INSTANTIATE_TEST_SUITE_P(Links, RestartKeptBackInItsTurn, ::testing::Values(Link::lone, Link::gateway),
                         [](const ::testing::TestParamInfo<Link>& info) { return testing::name_of(info.param); });

TEST(RestartsInFaultCallbacks, AreEachReportedWhenTheLinkChangedBeforeTheirTurns) {
  RestartBehindATurn bench(Link::gateway);
  VelaSerialHub& hub = bench.hub();
  std::optional<AsyncPacketHandler::ExchangeScope> store_turn = bench.restart_the_node_behind_a_store();
  std::future<std::string> push = bench.hold_the_gateway_id_turn();
  bench.restart_the_gateway_behind_the_turn();

  ASSERT_TRUE(bench.end_the_held_push_by_a_reconnect(push));
  bench.let_the_node_restart_end(store_turn);

  // Its turn comes after the gateway's restart; the node's has ended. Either may have come first.
  const std::string report = push_outcome(hub, kHeldPush);
  EXPECT_TRUE(report == kGatewayRestartKeptBack + "; " + kNodeRestartKeptBack ||
              report == kNodeRestartKeptBack + "; " + kGatewayRestartKeptBack)
      << report;
  EXPECT_EQ(bench.gateway_reboots_received(), 0U);
  EXPECT_EQ(bench.node_reboots_received(), 0U);
  EXPECT_EQ(push_outcome(hub, kHeldPush), "done") << "a report came twice";
}

// The gateway's id push after its restart asks the id it came back on, then pushes: the node's
// restart is kept back between the two, and the push goes whole.
TEST(RestartKeptBackInAFaultCallback, IsReportedAfterACallOfSeveralRequestsNotBetweenThem) {
  RestartBehindATurn bench(Link::gateway);
  VelaSerialHub& hub = bench.hub();
  std::optional<AsyncPacketHandler::ExchangeScope> store_turn = bench.restart_the_node_behind_a_store();
  hub.disconnect(false);
  ASSERT_TRUE(bench.connect());
  hub.reboot();
  ASSERT_TRUE(eventually([&] { return bench.gateway_reboots_received() == 1; })) << "the gateway never restarted";

  bench.hold_id_pulls = true;
  std::future<std::string> push = std::async(std::launch::async, [&hub] { return push_outcome(hub, kPushed); });
  ASSERT_TRUE(eventually([&] { return bench.id_pulls_held.load(); })) << "the push never asked the gateway's id";
  bench.let_the_node_restart_end(store_turn);
  bench.device.port().send_to_host(bytes({kPullSingleParam, kGateway}));

  EXPECT_EQ(finished(push, "the push"), "done");
  EXPECT_EQ(bench.device.gateway_id(), kPushed) << "the push was broken off";
  EXPECT_EQ(bench.next_call_outcome(), kNodeRestartKeptBack);
  EXPECT_EQ(bench.node_reboots_received(), 0U);
}

// ---- Calls of several requests -------------------------------------------------------------

// A call of several requests made after a node's restart was kept back: its report comes as the
// call begins, before anything is sent, and the same call then goes whole.
struct CallAfterAKeptBackRestart {
  std::string name;
  Link kind;
  bool link_down;  // the call finds the link down
  std::function<std::string(RestartBehindATurn&)> call;
  std::string done;  // what the call brings once the report was told
};

void PrintTo(const CallAfterAKeptBackRestart& tried, std::ostream* out) { *out << tried.name; }

std::string client_connect(RestartBehindATurn& bench) {
  return bench.through_the_scan([&bench] {
    return outcome_of([&bench] { return bench.client->connect() ? "connected" : "not connected"; });
  });
}

// The nodes found, with the versions the scan read.
std::string scan_with_names_and_versions(RestartBehindATurn& bench) {
  return bench.through_the_scan([&bench] {
    return outcome_of([&bench] {
      std::string found;
      for (const VelaSerialHub::bus_node_info_t& node : bench.hub().scan_vela_can(true, true)) {
        found += "node " + std::to_string(node.id) + " " + std::string(node.version.app_version()) + ";";
      }
      return found;
    });
  });
}

const CallAfterAKeptBackRestart kCallsAfterAKeptBackRestart[] = {
    // Behind a gateway the hub's connection scans the bus, and the client then asks its node's version.
    {"ClientConnectBehindAGateway", Link::gateway, true, client_connect, "connected"},
    // The hub's connection, then the return of a feed the client lost.
    {"ClientConnectLone", Link::lone, true, client_connect, "connected"},
    // The scan's answers, then each node's name and version, all under the connect lock.
    {"ScanWithNamesAndVersions", Link::gateway, false, scan_with_names_and_versions, "node 2 1.2.0;"},
};

class CallOfSeveralRequestsAfterAKeptBackRestart : public ::testing::TestWithParam<CallAfterAKeptBackRestart> {};

TEST_P(CallOfSeveralRequestsAfterAKeptBackRestart, RaisesTheReportBeforeItSendsAnything) {
  const CallAfterAKeptBackRestart& tried = GetParam();
  RestartBehindATurn bench(tried.kind);
  std::optional<AsyncPacketHandler::ExchangeScope> store_turn = bench.restart_the_node_behind_a_store();
  change_the_connection(bench, Change::disconnect_and_connect);
  bench.let_the_node_restart_end(store_turn);
  if (tried.link_down) {
    bench.hub().disconnect(false);
  }
  bench.device.port().clear_received();

  EXPECT_EQ(tried.call(bench), kNodeRestartKeptBack);
  EXPECT_THAT(bench.device.port().received(), ::testing::IsEmpty()) << "the call sent requests before the report";
  EXPECT_EQ(bench.hub().is_connected(), !tried.link_down) << "the call changed the link before the report";
  EXPECT_EQ(tried.call(bench), tried.done);
  EXPECT_EQ(bench.node_reboots_received(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Calls, CallOfSeveralRequestsAfterAKeptBackRestart,
                         ::testing::ValuesIn(kCallsAfterAKeptBackRestart),
                         [](const ::testing::TestParamInfo<CallAfterAKeptBackRestart>& info) { return info.param.name; });

// ---- A call that holds the node's feed off --------------------------------------------------

constexpr int kGetVelaConf = 14;
constexpr int kConfigureStateFeed = 243;
constexpr float kNodeFeedRate = 10.0F;
// [id, four bytes of the frequency]; a mask follows them in a longer packet.
constexpr std::size_t kFrequencyPacketSize = 5;

// A lone node whose feed the user runs at kNodeFeedRate: it acknowledges every feed packet and
// answers a pull of its configuration's feed rate; while hold_pulls (hold_masks) is set, it leaves
// the pull (the acknowledgement of a feed mask) to the test.
class FeedingNode : public RestartBehindATurn {
 public:
  FeedingNode() : RestartBehindATurn(Link::lone) {
    device.set_script([this](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
      const int id = std::to_integer<int>(packet[0]);
      if (id == kConfigureStateFeed && packet.size() > kFrequencyPacketSize && hold_masks) {
        masks_held = true;
        return std::vector<Packet>{};
      }
      if (id == kConfigureStateFeed && packet.size() > 1) {
        return std::vector<Packet>{bytes({kConfigureStateFeed, 0})};
      }
      if (id == kGetVelaConf) {
        if (hold_pulls) {
          pulls_held = true;
          return std::vector<Packet>{};
        }
        return std::vector<Packet>{configuration_reply()};
      }
      return std::nullopt;
    });
    EXPECT_TRUE(client->configure_state_feed(hertz_t(kNodeFeedRate), nullptr));
  }

  static Packet configuration_reply() { return cat(bytes({kGetVelaConf}), testing::f32(kNodeFeedRate)); }
  // The packets that set the feed going at its rate.
  std::size_t feed_starts_received() const {
    return device.count_received(cat(bytes({kConfigureStateFeed}), testing::f32(kNodeFeedRate)));
  }

  // The feed rate a pull of the configuration brought, or its error's text.
  std::string pull_outcome() {
    return outcome_of([this] {
      const vela_mc_conf_t configuration =
          client->pull_configuration(false, vela_mc_conf_t::make_vars_mask(&vela_mc_conf_t::state_feed_freq));
      return std::to_string(configuration.state_feed_freq.value());
    });
  }

  // The call held at the node, answered once the kept-back restart let its turn go, ends as
  // `expected`, the feed going once more; the user's next call raises the report.
  void expect_the_report_after(std::future<std::string>& call, const std::string& expected,
                               std::size_t feed_starts_before) {
    EXPECT_EQ(finished(call, "the held call"), expected);
    EXPECT_EQ(feed_starts_received(), feed_starts_before + 1) << "the feed did not go once more after the call";
    EXPECT_EQ(next_call_outcome(), kNodeRestartKeptBack);
    EXPECT_EQ(node_reboots_received(), 0U);
  }

  // Read by the device's thread.
  std::atomic<bool> hold_pulls{false};
  std::atomic<bool> pulls_held{false};
  std::atomic<bool> hold_masks{false};
  std::atomic<bool> masks_held{false};
};

const std::string kPulledRate = std::to_string(kNodeFeedRate);

// The report comes as the call begins: the feed is neither stopped for the pull nor given back
// after it, and the pull that follows brings the node's values.
TEST(RestartKeptBackBeforeACallThatHoldsTheFeedOff, IsReportedBeforeAnythingIsSent) {
  FeedingNode bench;
  std::optional<AsyncPacketHandler::ExchangeScope> store_turn = bench.restart_the_node_behind_a_store();
  change_the_connection(bench, Change::disconnect_and_connect);
  bench.let_the_node_restart_end(store_turn);
  bench.device.port().clear_received();

  EXPECT_EQ(bench.pull_outcome(), kNodeRestartKeptBack);
  EXPECT_THAT(bench.device.port().received(), ::testing::IsEmpty()) << "the failed call sent requests";
  EXPECT_EQ(bench.pull_outcome(), kPulledRate);
  EXPECT_EQ(bench.node_reboots_received(), 0U);
}

// Kept back while the pull waits for its answer: the pull returns its values, the feed comes
// back, and the user's next call raises the report.
TEST(RestartKeptBackDuringACallThatHoldsTheFeedOff, IsReportedAtTheNextCallNotAtTheFeedsReturn) {
  FeedingNode bench;
  std::optional<AsyncPacketHandler::ExchangeScope> store_turn = bench.restart_the_node_behind_a_store();
  change_the_connection(bench, Change::disconnect_and_connect);
  const std::size_t feed_starts_before = bench.feed_starts_received();
  bench.hold_pulls = true;
  std::future<std::string> pull = std::async(std::launch::async, [&bench] { return bench.pull_outcome(); });
  ASSERT_TRUE(eventually([&] { return bench.pulls_held.load(); })) << "the pull never reached the node";
  bench.let_the_node_restart_end(store_turn);
  bench.device.port().send_to_host(FeedingNode::configuration_reply());

  bench.expect_the_report_after(pull, kPulledRate, feed_starts_before);
}

// Kept back while the mask of a feed's start waits for its acknowledgement: the frequency still
// follows it, the start succeeds, and the user's next call raises the report.
TEST(RestartKeptBackDuringAFeedStartWithAMask, IsReportedAtTheNextCallNotBeforeTheFrequency) {
  FeedingNode bench;
  std::optional<AsyncPacketHandler::ExchangeScope> store_turn = bench.restart_the_node_behind_a_store();
  change_the_connection(bench, Change::disconnect_and_connect);
  const std::size_t feed_starts_before = bench.feed_starts_received();
  bench.hold_masks = true;
  std::future<std::string> start = std::async(std::launch::async, [&bench] {
    return outcome_of([&bench] {
      return bench.client->configure_state_feed(hertz_t(kNodeFeedRate), &VelaClient::default_feed_mask)
                 ? "started"
                 : "not started";
    });
  });
  ASSERT_TRUE(eventually([&] { return bench.masks_held.load(); })) << "the mask never reached the node";
  bench.let_the_node_restart_end(store_turn);
  bench.device.port().send_to_host(bytes({kConfigureStateFeed, 0}));

  bench.expect_the_report_after(start, "started", feed_starts_before);
}

// The feed's return after a pull failed on the link's loss is left to the client's next connect:
// kept back while its mask waits for the acknowledgement, the restart lets the frequency follow,
// and the user's next call raises the report.
TEST(RestartKeptBackDuringTheFeedsReturnAtAConnect, IsReportedAtTheNextCallNotBeforeTheFrequency) {
  FeedingNode bench;
  std::optional<AsyncPacketHandler::ExchangeScope> store_turn = bench.restart_the_node_behind_a_store();
  bench.hold_pulls = true;
  std::future<std::string> pull = std::async(std::launch::async, [&bench] { return bench.pull_outcome(); });
  ASSERT_TRUE(eventually([&] { return bench.pulls_held.load(); })) << "the pull never reached the node";
  bench.hub().disconnect(false);
  EXPECT_NE(finished(pull, "the pull"), kPulledRate);
  ASSERT_TRUE(bench.connect());
  const std::size_t feed_starts_before = bench.feed_starts_received();
  bench.hold_masks = true;
  std::future<std::string> connect = std::async(std::launch::async, [&bench] {
    return outcome_of([&bench] { return bench.client->connect() ? "connected" : "not connected"; });
  });
  ASSERT_TRUE(eventually([&] { return bench.masks_held.load(); })) << "the connect never gave the feed back";
  bench.let_the_node_restart_end(store_turn);
  bench.device.port().send_to_host(bytes({kConfigureStateFeed, 0}));

  bench.expect_the_report_after(connect, "connected", feed_starts_before);
}

}  // namespace
}  // namespace vela
