// A restart asked in a fault callback, on the hub's reader that routes the node's answers, of a
// client whose node must first tell where it comes back: the call returns at once, the node is
// asked on a thread of its own, and the restart goes once it answered, the client going with it.
// A node that answers nothing is not restarted, and the log says why, nor is a node the client was
// pointed away from before the restart went. On a controller on the port and behind a gateway.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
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

constexpr std::uint8_t kNode = 2;
// Where the node's stored configuration puts it when it restarts.
constexpr std::uint8_t kStoredId = 5;

struct Restart {
  const char* name;
  std::function<void(VelaClient&, VelaSerialHub&)> run;
  Packet request;  // unwrapped
  bool lone_only = false;
};

const std::vector<Restart>& restarts() {
  static const std::vector<Restart> all = {
      {"client.reboot", [](VelaClient& c, VelaSerialHub&) { c.reboot(); }, bytes({kReboot})},
      {"client.reboot_in_dfu", [](VelaClient& c, VelaSerialHub&) { c.reboot_in_dfu(); }, bytes({kJumpToBootloader, 1})},
      {"client.jump_to_bootloader",
       [](VelaClient& c, VelaSerialHub&) { c.jump_to_bootloader(bootlink::BootKey::update_app); },
       bytes({kJumpToBootloader, 2})},
      {"hub.reboot", [](VelaClient&, VelaSerialHub& h) { h.reboot(); }, bytes({kReboot}), true},
  };
  return all;
}

std::string outcome_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const app_utils::Exception& error) {
    return vela_test::message_of(error);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "returned";
}

// A node on kNode whose stored id is kStoredId, which it restarts on; silent, it answers nothing
// of where it comes back (a node busy with a console routine), and holding, it answers once
// released.
class RestartOnTheReader : public ::testing::TestWithParam<Link> {
 protected:
  RestartOnTheReader()
      : device(gateway() ? FakeVela(1, {node(), FakeNode(3)}) : FakeVela(node())), link(device) {
    device.set_script([this](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
      const bool wrapped = gateway() && packet.size() >= 3 && packet[0] == std::byte{FakeVela::kWrap};
      const std::span<const std::byte> inner = wrapped ? packet.subspan(2) : packet;
      if ((silent || hold_question) && inner.size() == 3 && inner[0] == std::byte{kPullSingleParam}) {
        question_held = hold_question.load();
        return std::vector<Packet>{};
      }
      if (!inner.empty() && (inner[0] == std::byte{kReboot} || inner[0] == std::byte{kJumpToBootloader})) {
        // The node it reaches restarts: the one wrapped for, or the lone one.
        std::vector<FakeNode> nodes = device.nodes();
        const auto restarted = std::find_if(nodes.begin(), nodes.end(), [&](const FakeNode& candidate) {
          return !wrapped || std::byte{candidate.id} == packet[1];
        });
        if (restarted != nodes.end()) {
          restarted->id = restarted->stored_id;
        }
        device.set_nodes(std::move(nodes));
        return std::vector<Packet>{};
      }
      return std::nullopt;
    });
  }

  static bool gateway() { return GetParam() == Link::gateway; }
  static FakeNode node() {
    FakeNode moved(kNode);
    moved.stored_id = kStoredId;
    return moved;
  }
  static Packet to_node(const Packet& request) {
    return gateway() ? cat(bytes({FakeVela::kWrap, kNode}), request) : request;
  }
  static Packet question() { return to_node(bytes({kPullSingleParam, 1, kCanBusId})); }
  // The held answer to the question, as the node on kNode gives it.
  void release_question() { device.port().send_to_host(to_node(bytes({kPullSingleParam, kStoredId}))); }

  // Runs the restart in the client's fault callback; returns what the call did there.
  std::string restart_in_a_callback(VelaClient& client, const Restart& restart) {
    std::promise<std::string> outcome;
    bool called = false;  // the reader's
    client.set_on_fault_callback([&](VelaClient::fault_t) {
      if (!std::exchange(called, true)) {
        outcome.set_value(outcome_of([&] { restart.run(client, *link.hub); }));
      }
    });
    device.port().send_to_host(to_node(bytes({kFaultFeed, 5, 3})));
    std::string found = finished(outcome.get_future(), "the callback's end");
    client.set_on_fault_callback({});
    return found;
  }

  // Read by the device's thread.
  std::atomic<bool> silent{false};
  std::atomic<bool> hold_question{false};
  std::atomic<bool> question_held{false};
  FakeVela device;
  HubOnFake link;
};

TEST_P(RestartOnTheReader, GoesOnceTheNodeToldWhereItComesBackAndTheClientFollows) {
  for (const Restart& restart : restarts()) {
    if (gateway() && restart.lone_only) {
      continue;
    }
    SCOPED_TRACE(restart.name);
    device.set_nodes({node(), FakeNode(3)});
    if (!gateway()) {
      device.set_nodes({node()});
    }
    ASSERT_TRUE(gateway() ? link.connect(2) : link.connect());
    const auto client = std::make_shared<VelaClient>(link.hub, kNode);
    device.port().clear_received();

    EXPECT_EQ(restart_in_a_callback(*client, restart), "returned");
    EXPECT_TRUE(eventually([&] { return client->get_node_id() == kStoredId; }))
        << "the client went where the node came back; it is on " << int{client->get_node_id()};
    EXPECT_TRUE(eventually([&] { return device.port().received_count() == 2; })) << "the restart reached the node";
    EXPECT_EQ(device.port().received(), (std::vector<Packet>{question(), to_node(restart.request)}));
    // The port counts a packet before the device handles it: the restart is waited for itself.
    EXPECT_TRUE(eventually([&] { return device.nodes().front().id == kStoredId; }))
        << "the node restarted; it is on " << int{device.nodes().front().id};
    link.hub->disconnect(true);
  }
}

TEST_P(RestartOnTheReader, ANodeThatAnswersNothingIsNotRestartedAndTheLogSaysWhy) {
  ASSERT_TRUE(gateway() ? link.connect(2) : link.connect());
  auto client = std::make_shared<VelaClient>(link.hub, kNode);
  silent = true;
  device.port().clear_received();
  // Everything that may fail comes after the capture ends: a capture left open ends the test run.
  ::testing::internal::CaptureStdout();
  const std::string outcome = restart_in_a_callback(*client, restarts().front());
  const bool asked = eventually([&] { return device.port().received_count() == 1; });
  if (asked) {
    // The restart's thread holds a share of the client until it ends, once its question timed out
    // as the clock moved.
    link.with_clock_running([&client] {
      if (!eventually([&client] { return client.use_count() == 1; })) {
        ADD_FAILURE() << "the restart's thread never let the client go";
      }
    });
  }
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(outcome, "returned");
  ASSERT_TRUE(asked) << "the node was asked";
  EXPECT_NE(log.find("restart of node 2 not sent, asked in a packet filter or fault callback:"), std::string::npos)
      << log;
  EXPECT_NE(log.find("- the node did not tell where it comes back: no restart sent"), std::string::npos) << log;
  EXPECT_EQ(device.port().received(), std::vector<Packet>{question()}) << "no restart was sent";
  EXPECT_EQ(device.nodes().front().id, kNode);
}

unsigned long restart_turn_waits(const VelaSerialHub& hub) {
  const auto waits = hub.waited_stats();
  const auto entry = waits.find(kReboot);  // the restart turn's exchange
  return entry == waits.end() ? 0 : entry->second;
}

// The client is pointed at node 3 on another thread while the restart's thread waits, before the
// restart settled where the node comes back: for the restart turn, which another thread's store
// holds, or for the node's answer. The restart was asked for node 2, which the client no longer
// names: none is sent, to either node, and the log says why.
TEST_P(RestartOnTheReader, AClientPointedElsewhereMeanwhileSendsNoRestart) {
  for (const bool while_asked : {false, true}) {
    SCOPED_TRACE(while_asked ? "while its node is asked" : "while it waits for the restart turn");
    device.set_nodes(gateway() ? std::vector<FakeNode>{node(), FakeNode(3)} : std::vector<FakeNode>{node()});
    ASSERT_TRUE(gateway() ? link.connect(2) : link.connect());
    auto client = std::make_shared<VelaClient>(link.hub, kNode);
    hold_question = while_asked;
    std::optional<AsyncPacketHandler::ExchangeScope> store_turn =
        while_asked ? std::nullopt : link.hub->restart_turn();
    const unsigned long turn_waits_before = restart_turn_waits(*link.hub);
    device.port().clear_received();
    // Everything that may fail comes after the capture ends: a capture left open ends the test run.
    ::testing::internal::CaptureStdout();
    const std::string outcome = restart_in_a_callback(*client, restarts().front());
    const bool waiting = eventually([&] {
      return while_asked ? question_held.load() : restart_turn_waits(*link.hub) > turn_waits_before;
    });
    client->set_node_id(3);
    if (while_asked) {
      release_question();
    }
    store_turn.reset();
    const bool ended = eventually([&client] { return client.use_count() == 1; });
    const std::string log = ::testing::internal::GetCapturedStdout();
    hold_question = false;
    question_held = false;
    EXPECT_EQ(outcome, "returned");
    ASSERT_TRUE(waiting) << "the restart's thread never reached the window";
    ASSERT_TRUE(ended) << "the restart's thread never let the client go";
    EXPECT_NE(log.find("restart of node 2 not sent, asked in a packet filter or fault callback:"), std::string::npos)
        << log;
    EXPECT_NE(log.find("the client was pointed at node 3 before its node was asked"), std::string::npos) << log;
    EXPECT_EQ(device.port().received(), while_asked ? std::vector<Packet>{question()} : std::vector<Packet>{})
        << "no restart was sent";
    EXPECT_EQ(client->get_node_id(), 3);
    EXPECT_EQ(device.nodes().front().id, kNode);
    client.reset();
    link.hub->disconnect(true);
  }
}

// Dropped in its own callback right after the restart was asked, the client lives on with its
// restart's thread: the restart goes, and then the client ends.
TEST_P(RestartOnTheReader, GoesAlsoWhenTheCallbackDropsTheClient) {
  ASSERT_TRUE(gateway() ? link.connect(2) : link.connect());
  auto client = std::make_shared<VelaClient>(link.hub, kNode);
  const std::weak_ptr<VelaClient> watched = client;
  std::promise<std::string> outcome;
  bool called = false;  // the reader's
  client->set_on_fault_callback([&](VelaClient::fault_t) {
    if (!std::exchange(called, true)) {
      std::string found = outcome_of([&] { client->reboot(); });
      client.reset();  // the test's share, the last but the restart's
      outcome.set_value(std::move(found));
    }
  });
  device.port().clear_received();
  device.port().send_to_host(to_node(bytes({kFaultFeed, 5, 3})));
  EXPECT_EQ(finished(outcome.get_future(), "the callback's end"), "returned");
  EXPECT_TRUE(eventually([&] { return watched.expired(); })) << "the restart's thread let the client go";
  EXPECT_TRUE(eventually([&] { return device.port().received_count() == 2; })) << "the restart reached the node";
  EXPECT_EQ(device.port().received(), (std::vector<Packet>{question(), to_node(bytes({kReboot}))}));
  EXPECT_EQ(device.nodes().front().id, kStoredId);
}

INSTANTIATE_TEST_SUITE_P(Links, RestartOnTheReader, ::testing::Values(Link::lone, Link::gateway), testing::link_name);

}  // namespace
}  // namespace vela
