// Where a restarted node comes back, and what a restart holds meanwhile. push_node_id ends with the
// node stored on its id, also when it is on that id already. A restart onto an id another node has
// is refused with the step that settles it, and that step does. A restart holds no lock that other
// calls need across its wait for the node's refusal of an install: set_node_id and registrations on
// other threads go meanwhile, and set_node_id in a fault callback leaves the reader free to route
// the refusal. Alone on the port and behind a gateway.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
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
using testing::cat;
using testing::eventually;
using testing::FakeNode;
using testing::FakeVela;
using testing::finished;
using testing::has_returned;
using testing::HubOnFake;
using testing::Link;
using testing::Packet;

constexpr int kBootloaderInstall = 4;

FakeNode node_on(std::uint8_t id, std::uint8_t stored_id) {
  FakeNode node(id);
  node.stored_id = stored_id;
  return node;
}

std::string outcome_of(const std::function<bool()>& call) {
  try {
    return call() ? "true" : "false";
  } catch (const app_utils::Exception& error) {
    return vela_test::message_of(error);
  }
}

// ---- push_node_id onto the id the node is on ---------------------------------------------------

constexpr std::uint8_t kLiveId = 7;    // where a configuration pushed without storing put the node
constexpr std::uint8_t kStoredId = 1;  // where it would come back
constexpr std::uint8_t kFreeId = 9;

struct PushRow {
  const char* name;
  std::uint8_t pushed;
};

void PrintTo(const PushRow& row, std::ostream* out) { *out << row.name; }

class PushNodeIdStores : public ::testing::TestWithParam<std::tuple<Link, PushRow>> {};

TEST_P(PushNodeIdStores, TrueMeansTheNodeIsStoredOnTheId) {
  const auto& [link_kind, row] = GetParam();
  const FakeNode node = node_on(kLiveId, kStoredId);
  FakeVela device = link_kind == Link::lone ? FakeVela(node) : FakeVela(10, {node});
  HubOnFake link(device);
  ASSERT_TRUE(link_kind == Link::lone ? link.connect() : link.connect(1));
  const auto client = std::make_shared<VelaClient>(link.hub, kLiveId);
  EXPECT_EQ(outcome_of([&] { return client->push_node_id(row.pushed); }), "true");
  EXPECT_EQ(device.nodes().front().id, row.pushed);
  EXPECT_EQ(device.nodes().front().stored_id, row.pushed) << "the node would come back elsewhere";
  EXPECT_EQ(client->get_node_id(), row.pushed);
}

INSTANTIATE_TEST_SUITE_P(Links, PushNodeIdStores,
                         ::testing::Combine(::testing::Values(Link::lone, Link::gateway),
                                            ::testing::Values(PushRow{"TheIdItIsOn", kLiveId},
                                                              PushRow{"AnotherId", kFreeId})),
                         [](const auto& info) {
                           return testing::name_of(std::get<0>(info.param)) + std::get<1>(info.param).name;
                         });

// ---- A restart onto an id another node has -----------------------------------------------------

constexpr std::uint8_t kRestarting = 4;

struct OntoRow {
  const char* name;
  std::uint8_t stored_id;  // of the restarting node
  const char* refusal;     // empty: the restart goes
  bool client_on_stored_id = false;  // a client registered there, with no node behind it
};

void PrintTo(const OntoRow& row, std::ostream* out) { *out << row.name; }

class RestartOntoATakenId : public ::testing::TestWithParam<OntoRow> {};

// Behind a gateway, node 4 would come back on its stored id; node 2 is on the bus. The refusal
// names the step that settles it, which then lets the restart go.
TEST_P(RestartOntoATakenId, IsRefusedWithTheStepThatSettlesIt) {
  const OntoRow& row = GetParam();
  FakeVela device(10, {node_on(kRestarting, row.stored_id), FakeNode(2)});
  HubOnFake link(device);
  ASSERT_TRUE(link.connect(2));
  const auto client = std::make_shared<VelaClient>(link.hub, kRestarting);
  const auto other =
      row.client_on_stored_id ? std::make_shared<VelaClient>(link.hub, row.stored_id) : nullptr;
  const Packet reboot = bytes({FakeVela::kWrap, kRestarting, kReboot});
  const auto reboot_once = [&] {
    client->reboot();
    return true;
  };
  if (*row.refusal == '\0') {
    EXPECT_EQ(outcome_of(reboot_once), "true");
    EXPECT_TRUE(eventually([&] { return device.count_received(reboot) == 1; })) << "the restart never came";
    EXPECT_EQ(client->get_node_id(), row.stored_id);
    return;
  }
  EXPECT_EQ(outcome_of(reboot_once), row.refusal);
  EXPECT_EQ(device.count_received(reboot), 0U);
  EXPECT_EQ(outcome_of([&] { return client->push_node_id(kRestarting); }), "true") << "the step the refusal names";
  EXPECT_EQ(outcome_of(reboot_once), "true");
  EXPECT_TRUE(eventually([&] { return device.count_received(reboot) == 1; })) << "the restart never came";
  EXPECT_EQ(client->get_node_id(), kRestarting);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RestartOntoATakenId,
    ::testing::Values(OntoRow{"OntoAScannedNode", 2,
                              "node 4 would restart on id 2, where another node is: no restart sent - "
                              "push_node_id(4) stores the id it is on, or move the other node off id 2 - or, should "
                              "that node be gone, connect the link again once every node is idle"},
                      OntoRow{"OntoAClientWithNoNode", 5,
                              "node 4 would restart on id 5, where a client is registered: no restart sent - point "
                              "that client elsewhere (set_node_id), or push_node_id(4) stores the id the node is on",
                              true},
                      OntoRow{"OntoAFreeId", 5, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- What a restart holds across its wait ------------------------------------------------------

constexpr std::uint8_t kNode = 2;
constexpr std::uint8_t kPointedAt = 9;

// A node on kNode, stored there, that installs a combined package without answering, or answers
// its refusal when the test sends it; its client runs the install on a thread of its own.
class InstallBench {
 public:
  explicit InstallBench(Link link_kind)
      : gateway(link_kind == Link::gateway),
        device(gateway ? FakeVela(10, {FakeNode(kNode), FakeNode(3)}) : FakeVela(FakeNode(kNode))),
        link(device) {
    EXPECT_TRUE(gateway ? link.connect(2) : link.connect());
    link.clock->advance(200ms);  // past the first feed window: no feed to hold off
    // A wait that outlasts `eventually` shows, and still ends.
    link.hub->set_real_time_floor(2 * testing::kHangLimit);
  }

  Packet to_node(const Packet& request) const {
    return gateway ? cat(bytes({FakeVela::kWrap, kNode}), request) : request;
  }

  // Starts the install, and returns once the node has its request, its wait begun.
  std::future<bool> install() {
    auto installing = std::async(std::launch::async, [this] { return client->update_firmware("", true, true, false); });
    EXPECT_TRUE(eventually([&] {
      return device.count_received(to_node(bytes({kBootloaderInstall, 1}))) == 1 || has_returned(installing);
    })) << "the install's request never reached the node";
    return installing;
  }

  // Ends the install's wait by the clock: the node refused nothing.
  bool installed(std::future<bool>& installing) {
    return testing::run_clock_until_returned(*link.hub, device, *link.clock, [&] { return installing.get(); });
  }

  const bool gateway;
  FakeVela device;
  HubOnFake link;
  std::shared_ptr<VelaClient> client = std::make_shared<VelaClient>(link.hub, kNode);
};

struct RivalRow {
  const char* name;
  std::function<void(InstallBench&)> run;
  std::uint8_t client_after;  // where the installing client is once both returned
};

void PrintTo(const RivalRow& row, std::ostream* out) { *out << row.name; }

const RivalRow kRivals[] = {
    {"SetNodeId", [](InstallBench& bench) { bench.client->set_node_id(kPointedAt); }, kPointedAt},
    {"ANewClient", [](InstallBench& bench) { VelaClient(bench.link.hub, 12); }, kNode},
};

class CallsBesideAnInstall : public ::testing::TestWithParam<std::tuple<Link, RivalRow>> {};

// Another thread's call goes while the install waits for the node's refusal; the install then
// ends as the node took it, its client where the rival left it.
TEST_P(CallsBesideAnInstall, GoWhileTheInstallAwaitsTheNode) {
  const auto& [link_kind, rival] = GetParam();
  InstallBench bench(link_kind);
  std::future<bool> installing = bench.install();
  auto rivalled = std::async(std::launch::async, [&] { rival.run(bench); });
  EXPECT_TRUE(eventually([&] { return has_returned(rivalled); }))
      << "the call waited for the install's wait: a lock it needs is held across it";
  EXPECT_FALSE(has_returned(installing)) << "the install ended before the clock ran";
  EXPECT_TRUE(bench.installed(installing));
  finished(rivalled, "the rival call");
  EXPECT_EQ(bench.client->get_node_id(), rival.client_after);
}

INSTANTIATE_TEST_SUITE_P(Links, CallsBesideAnInstall,
                         ::testing::Combine(::testing::Values(Link::lone, Link::gateway), ::testing::ValuesIn(kRivals)),
                         [](const auto& info) {
                           return testing::name_of(std::get<0>(info.param)) + std::get<1>(info.param).name;
                         });

class InstallBesideAFaultCallback : public ::testing::TestWithParam<Link> {};

// set_node_id in a fault callback, on the reader, while the install waits: the reader goes on, and
// routes the node's refusal to the install's wait, which ends by it (the clock stands still).
TEST_P(InstallBesideAFaultCallback, TheReaderRoutesTheNodesRefusal) {
  InstallBench bench(GetParam());
  std::atomic<bool> pointed{false};
  bench.client->set_on_fault_callback([&](VelaClient::fault_t) {
    if (!pointed.exchange(true)) {
      bench.client->set_node_id(kPointedAt);
    }
  });
  std::future<bool> installing = bench.install();
  bench.device.port().send_to_host(bench.to_node(bytes({kFaultFeed, 5, 3})));
  bench.device.port().send_to_host(bench.to_node(bytes({kBootloaderInstall, 1})));
  const bool ended = eventually([&] { return has_returned(installing); });
  EXPECT_TRUE(ended) << "the refusal was not routed: the reader waits in the callback";
  if (!ended) {
    bench.installed(installing);
  }
  EXPECT_TRUE(pointed);
  EXPECT_EQ(bench.client->get_node_id(), kPointedAt);
  bench.client->set_on_fault_callback({});
}

INSTANTIATE_TEST_SUITE_P(Links, InstallBesideAFaultCallback, ::testing::Values(Link::lone, Link::gateway),
                         testing::link_name);

}  // namespace
}  // namespace vela
