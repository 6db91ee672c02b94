// Every call of the client and of the hub that would wait for a reply, made in a fault callback
// on the hub's reader (which takes in the replies), is refused at once with one text and sends
// nothing; the reader goes on routing. On a controller on the port and behind a gateway.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "hub_test_support.h"
#include "link_kinds.h"
#include "test_support/thrown_message.h"
#include "vela/vela_client.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::FakeNode;
using testing::FakeVela;
using testing::HubOnFake;
using testing::Link;
using testing::Packet;

constexpr std::uint8_t kNode = 2;
constexpr const char* kRefused =
    "a reply cannot be awaited in a client's packet filter or fault callback, on the reader that receives it: send "
    "with a time-out of 0 there";

struct Call {
  const char* name;
  std::function<void(VelaClient&, VelaSerialHub&)> run;
  bool gateway_only = false;
};

// The review's list: every call of the client and of the hub that awaits an answer of the node
// or of the gateway (updates, whose install asks the node first where it comes back, follow below).
const std::vector<Call>& waiting_calls() {
  static const std::vector<Call> calls = {
      {"client.pull_name", [](VelaClient& c, VelaSerialHub&) { c.pull_name(false); }},
      {"client.push_name", [](VelaClient& c, VelaSerialHub&) { c.push_name("moved", false); }},
      {"client.pull_version", [](VelaClient& c, VelaSerialHub&) { c.pull_version(100ms); }},
      {"client.send_ascii_command", [](VelaClient& c, VelaSerialHub&) { c.send_ascii_command("help", 100ms); }},
      {"client.pull_state", [](VelaClient& c, VelaSerialHub&) { c.pull_state(nullptr); }},
      {"client.pull_fault_state", [](VelaClient& c, VelaSerialHub&) { c.pull_fault_state(100ms); }},
      {"client.collect_samples", [](VelaClient& c, VelaSerialHub&) { c.collect_samples(10, 0); }},
      {"client.pull_configuration", [](VelaClient& c, VelaSerialHub&) { c.pull_configuration(false, {}); }},
      {"client.push_max_current",
       [](VelaClient& c, VelaSerialHub&) { c.push_max_current(units::current::ampere_t(5.0F)); }},
      {"client.push_node_id", [](VelaClient& c, VelaSerialHub&) { c.push_node_id(7); }},
      {"client.reset_position_zero", [](VelaClient& c, VelaSerialHub&) { c.reset_position_zero(false); }},
      {"client.pull_multi_turn_position", [](VelaClient& c, VelaSerialHub&) { c.pull_multi_turn_position(false); }},
      {"client.persist_vela_local_configuration",
       [](VelaClient& c, VelaSerialHub&) { c.persist_vela_local_configuration(); }},
      {"client.stop", [](VelaClient& c, VelaSerialHub&) { c.stop(100ms); }},
      {"client.configure_state_feed",
       [](VelaClient& c, VelaSerialHub&) { c.configure_state_feed(units::frequency::hertz_t(10.0F), nullptr); }},
      {"client.pull_feed_state_conf",
       [](VelaClient& c, VelaSerialHub&) {
         units::frequency::hertz_t frequency{0.0F};
         VelaClient::feed_mask_t mask;
         c.pull_feed_state_conf(frequency, mask);
       }},
      {"client.clear_configuration", [](VelaClient& c, VelaSerialHub&) { c.clear_configuration(); }},
      {"client.push_position_zero",
       [](VelaClient& c, VelaSerialHub&) { c.push_position_zero(units::angle::degree_t(1.0F), false); }},
      {"client.push_multi_turn_position",
       [](VelaClient& c, VelaSerialHub&) { c.push_multi_turn_position(true, false); }},
      {"client.run_encoder_offset_detection",
       [](VelaClient& c, VelaSerialHub&) { c.run_encoder_offset_detection(100ms); }},
      {"hub.pull_name", [](VelaClient&, VelaSerialHub& h) { h.pull_name(); }},
      {"hub.push_name", [](VelaClient&, VelaSerialHub& h) { h.push_name("gw"); }},
      {"hub.pull_version", [](VelaClient&, VelaSerialHub& h) { h.pull_version(100ms); }},
      {"hub.pull_node_name", [](VelaClient&, VelaSerialHub& h) { h.pull_node_name(kNode, false); }},
      {"hub.push_node_name", [](VelaClient&, VelaSerialHub& h) { h.push_node_name(kNode, "moved", false); }},
      {"hub.pull_node_version", [](VelaClient&, VelaSerialHub& h) { h.pull_node_version(kNode, 100ms); }},
      {"hub.pull_can_id", [](VelaClient&, VelaSerialHub& h) { h.pull_can_id(); }},
      {"hub.pull_can_baudrate", [](VelaClient&, VelaSerialHub& h) { h.pull_can_baudrate(); }},
      {"hub.push_can_baudrate",
       [](VelaClient&, VelaSerialHub& h) { h.push_can_baudrate(CAN_Baudrate_wrapper_t::EnumType{}); }},
      {"hub.push_can_id", [](VelaClient&, VelaSerialHub& h) { h.push_can_id(9); }},
      {"hub.send_ascii_command", [](VelaClient&, VelaSerialHub& h) { h.send_ascii_command("help", 100ms, -1); }},
      {"hub.scan_vela_can", [](VelaClient&, VelaSerialHub& h) { h.scan_vela_can(true, true); }, true},
  };
  return calls;
}

// What a call made: its error's message, or "returned".
std::string outcome_of(const Call& call, VelaClient& client, VelaSerialHub& hub) {
  try {
    call.run(client, hub);
  } catch (const app_utils::Exception& error) {
    return vela_test::message_of(error);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "returned";
}

class ReaderRefusals : public ::testing::TestWithParam<Link> {};

TEST_P(ReaderRefusals, EveryCallThatWouldAwaitAReplyIsRefusedAtOnceAndSendsNothing) {
  const bool gateway = GetParam() == Link::gateway;
  FakeVela device = gateway ? FakeVela(1, {FakeNode(kNode), FakeNode(3)}) : FakeVela(FakeNode(kNode));
  HubOnFake link(device);
  ASSERT_TRUE(gateway ? link.connect(2) : link.connect());
  // A wait that stalls the reader ends by this floor instead of 10 s (the clock stands).
  link.hub->set_real_time_floor(300ms);
  const auto client = std::make_shared<VelaClient>(link.hub, kNode);
  VelaSerialHub& hub = *link.hub;
  std::promise<std::vector<std::string>> outcomes;
  std::promise<std::size_t> sent_meanwhile;
  bool called = false;  // the reader's
  std::atomic<std::size_t> calls_made{0};
  client->set_on_fault_callback([&](VelaClient::fault_t) {
    if (std::exchange(called, true)) {
      return;
    }
    const std::size_t before = device.port().received_count();
    std::vector<std::string> found;
    for (const Call& call : waiting_calls()) {
      if (gateway || !call.gateway_only) {
        found.push_back(std::string(call.name) + ": " + outcome_of(call, *client, hub));
        calls_made.fetch_add(1);
      }
    }
    sent_meanwhile.set_value(device.port().received_count() - before);
    outcomes.set_value(std::move(found));
  });
  device.port().clear_received();
  device.port().send_to_host(gateway ? bytes({FakeVela::kWrap, kNode, 20, 5, 3}) : bytes({20, 5, 3}));
  std::vector<std::string> expected;
  for (const Call& call : waiting_calls()) {
    if (gateway || !call.gateway_only) {
      expected.push_back(std::string(call.name) + ": " + kRefused);
    }
  }
  // Each call is awaited with the bound, not the whole list: a starved reader makes them slowly.
  std::future<std::vector<std::string>> found = outcomes.get_future();
  for (std::size_t made = 0; !testing::has_returned(found); made = calls_made.load()) {
    testing::require_ended(
        testing::eventually([&] { return calls_made.load() > made || testing::has_returned(found); }),
        "the next call in the callback to return");
  }
  EXPECT_EQ(found.get(), expected);
  // The reader's own sends (a feed-off scope's stop, say) go out without waiting; no request
  // of the calls did.
  EXPECT_EQ(testing::finished(sent_meanwhile.get_future(), "the callback's end"), 0U) << "nothing was sent";
  client->set_on_fault_callback({});
  link.hub->set_real_time_floor(AsyncPacketHandler::default_real_time_floor);
  // Outside the callback the same call is answered.
  EXPECT_EQ(client->pull_name(false), "");
}

constexpr const char* kUpdateRefused =
    "a result cannot be awaited in a client's packet filter or fault callback, on the reader that receives its "
    "replies: take it once the callback has returned";

// An update's install restarts the node once the node told where it comes back, which the reader
// routes only once the callback returned: its result cannot be given there, and it is refused at
// once, sending nothing. The hub's update of a gateway restarts no node and is not among them.
TEST_P(ReaderRefusals, AnUpdateOfTheClientsNodeIsRefusedAtOnceAndSendsNothing) {
  const bool gateway = GetParam() == Link::gateway;
  FakeVela device = gateway ? FakeVela(1, {FakeNode(kNode), FakeNode(3)}) : FakeVela(FakeNode(kNode));
  HubOnFake link(device);
  ASSERT_TRUE(gateway ? link.connect(2) : link.connect());
  const auto client = std::make_shared<VelaClient>(link.hub, kNode);
  VelaSerialHub& hub = *link.hub;
  std::vector<Call> updates = {
      {"client.update_firmware", [](VelaClient& c, VelaSerialHub&) { c.update_firmware("", true, false, false); }},
  };
  if (!gateway) {
    updates.push_back({"hub.update_firmware", [](VelaClient&, VelaSerialHub& h) { h.update_firmware("", true, false, false); }});
  }
  std::promise<std::vector<std::string>> outcomes;
  std::promise<std::size_t> sent_meanwhile;
  bool called = false;  // the reader's
  client->set_on_fault_callback([&](VelaClient::fault_t) {
    if (std::exchange(called, true)) {
      return;
    }
    const std::size_t before = device.port().received_count();
    std::vector<std::string> found;
    for (const Call& call : updates) {
      found.push_back(std::string(call.name) + ": " + outcome_of(call, *client, hub));
    }
    sent_meanwhile.set_value(device.port().received_count() - before);
    outcomes.set_value(std::move(found));
  });
  device.port().clear_received();
  device.port().send_to_host(gateway ? bytes({FakeVela::kWrap, kNode, 20, 5, 3}) : bytes({20, 5, 3}));
  std::vector<std::string> expected;
  for (const Call& call : updates) {
    expected.push_back(std::string(call.name) + ": " + kUpdateRefused);
  }
  EXPECT_EQ(testing::finished(outcomes.get_future(), "the callback's end"), expected);
  EXPECT_EQ(testing::finished(sent_meanwhile.get_future(), "the callback's end"), 0U) << "nothing was sent";
  EXPECT_EQ(client->get_node_id(), kNode);
  client->set_on_fault_callback({});
}

// What needs no answer goes on the reader: a lone client without an id restarts its node (it
// reaches the node whatever its id), and so does the hub on a lone link with no client that has an
// id; behind a gateway the hub restarts the gateway, from a thread of its own, since a push of the
// gateway's id may hold their turn while it awaits an answer that the reader routes.
TEST_P(ReaderRefusals, ARestartThatNeedsNoAnswerGoes) {
  const bool gateway = GetParam() == Link::gateway;
  FakeVela device = gateway ? FakeVela(1, {FakeNode(kNode), FakeNode(3)}) : FakeVela(FakeNode(kNode));
  HubOnFake link(device);
  ASSERT_TRUE(gateway ? link.connect(2) : link.connect());
  const auto client = std::make_shared<VelaClient>(link.hub, gateway ? kNode : SerialHubClient::unassigned_node_id);
  VelaSerialHub& hub = *link.hub;
  std::promise<std::vector<std::string>> outcomes;
  bool called = false;  // the reader's
  client->set_on_fault_callback([&](VelaClient::fault_t) {
    if (std::exchange(called, true)) {
      return;
    }
    std::vector<std::string> found;
    if (!gateway) {
      found.push_back(outcome_of({"client.reboot", [](VelaClient& c, VelaSerialHub&) { c.reboot(); }}, *client, hub));
    }
    found.push_back(outcome_of({"hub.reboot", [](VelaClient&, VelaSerialHub& h) { h.reboot(); }}, *client, hub));
    outcomes.set_value(std::move(found));
  });
  device.port().clear_received();
  device.port().send_to_host(gateway ? bytes({FakeVela::kWrap, kNode, 20, 5, 3}) : bytes({20, 5, 3}));
  const std::vector<std::string> returned(gateway ? 1 : 2, "returned");
  EXPECT_EQ(testing::finished(outcomes.get_future(), "the callback's end"), returned);
  const std::vector<Packet> reboots(returned.size(), bytes({239}));
  EXPECT_TRUE(testing::eventually([&] { return device.port().received_count() == reboots.size(); }));
  EXPECT_EQ(device.port().received(), reboots);
  client->set_on_fault_callback({});
}

INSTANTIATE_TEST_SUITE_P(Links, ReaderRefusals, ::testing::Values(Link::lone, Link::gateway), testing::link_name);

}  // namespace
}  // namespace vela
