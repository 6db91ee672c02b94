// The gateway's id pushed on one thread while the gateway is restarted: from another thread, from
// a client's fault callback on the reader, or under the connect lock. The push first reads the id
// of a restart it has not read, then sends and records its id. A restart sent between that read
// and the push's request brings the gateway back on the id it stored before, and must not pass
// for one after the push: once the hub read the gateway's id, a node's move onto the id the
// gateway runs on is refused. The restart goes wholly after the push, or, under the connect lock
// that the push waits for, is refused and goes once that lock is released; so is one under the
// connect lock beside another restart, which holds the same turn.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <numeric>
#include <span>
#include <string>

#include "hub_test_support.h"
#include "test_support/thrown_message.h"
#include "vela/gateway_id_notes.h"
#include "vela/vela_client.h"
#include "wire_ids.h"

namespace vela {
namespace {

using testing::bytes;
using testing::eventually;
using testing::FakeNode;
using testing::FakeVela;
using testing::finished;
using testing::has_returned;
using testing::HubOnFake;
using testing::Packet;
using vela_test::message_of;

constexpr std::uint8_t kGateway = 1;
constexpr std::uint8_t kNode = 2;
constexpr std::uint8_t kPushed = 6;

// A restart under the connect lock while a push or another restart holds the gateway's id turn.
constexpr const char* kRestartRefusal =
    "a push of the gateway's id or a restart of it on another thread holds their turn, and a push may wait in it for "
    "the connect lock that this thread holds: no restart sent - restart once the lock is released";

enum class Restart { another_thread, fault_callback, under_connect_lock };

struct restart_case_t {
  const char* name;
  Restart restart;
  std::string refusal;  // empty: the restart goes once the push is recorded
};

// What the call returned, or its error's text.
std::string outcome_of(const std::function<std::string()>& call) {
  try {
    return call();
  } catch (const app_utils::Exception& error) {
    return message_of(error);
  }
}

// How often a request waited for another's turn.
unsigned long turns_waited_for(const VelaSerialHub& hub) {
  const auto waited = hub.waited_stats();
  return std::accumulate(waited.begin(), waited.end(), 0UL,
                         [](unsigned long sum, const auto& entry) { return sum + entry.second; });
}

// A gateway on kGateway with a node and its client, and a push of kPushed on a thread of its own
// that has read the id of an earlier restart and waits for the connect lock, which the test holds
// as a running scan would.
class PushWaitingForTheConnectLock {
 public:
  PushWaitingForTheConnectLock() {
    // The gateway comes back on the id stored when its restart reaches it.
    device.set_script([this](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
      if (packet.size() == 1 && packet[0] == std::byte{testing::wire::kReboot}) {
        runs_on = device.gateway_id();
      }
      return std::nullopt;
    });
    EXPECT_TRUE(link.connect(1));
    client = std::make_shared<VelaClient>(link.hub, kNode);
    // An earlier restart whose id no one read: the push reads it first.
    hub().reboot();
    connect_lock = hub().get_connect_lock();
    push = std::async(std::launch::async, [this] { return outcome_of(pushing); });
    EXPECT_TRUE(eventually([this] { return !read_gateway_id_notes(device.port_name()).restart_unread; }))
        << "the push never read the id of the earlier restart";
  }
  ~PushWaitingForTheConnectLock() {
    if (connect_lock.owns_lock()) {
      connect_lock.unlock();
    }
    if (push.valid()) {
      finished(push, "the push");
    }
  }

  VelaSerialHub& hub() { return *link.hub; }
  std::size_t reboots_received() const { return device.count_received(bytes({testing::wire::kReboot})); }

  const std::function<std::string()> restarting = [this] {
    hub().reboot();
    return "returned";
  };
  const std::function<std::string()> pushing = [this] { return hub().push_can_id(kPushed) ? "done" : "not done"; };

  FakeVela device{kGateway, {FakeNode(kNode)}};
  std::atomic<int> runs_on{kGateway};
  HubOnFake link{device};
  std::shared_ptr<VelaClient> client;
  std::unique_lock<detail::StoppableRecursiveMutex> connect_lock;
  std::future<std::string> push;
};

class GatewayIdPushBesideARestart : public ::testing::TestWithParam<restart_case_t> {};

TEST_P(GatewayIdPushBesideARestart, TheIdTheGatewayRunsOnStaysHeld) {
  const restart_case_t row = GetParam();
  PushWaitingForTheConnectLock bench;
  VelaSerialHub& hub = bench.hub();
  std::promise<std::string> callback_outcome;
  bench.client->set_on_fault_callback(
      [&](VelaClient::fault_t) { callback_outcome.set_value(outcome_of(bench.restarting)); });
  ASSERT_FALSE(has_returned(bench.push)) << finished(bench.push, "the push");

  const std::size_t reboots_before = bench.reboots_received();
  const unsigned long waited_before = turns_waited_for(hub);
  // Sent, or waiting its turn.
  const auto restart_asked = [&] {
    return bench.reboots_received() > reboots_before || turns_waited_for(hub) > waited_before;
  };
  std::future<std::string> restart;
  switch (row.restart) {
    case Restart::another_thread:
      restart = std::async(std::launch::async, [&] { return outcome_of(bench.restarting); });
      ASSERT_TRUE(eventually([&] { return has_returned(restart) || restart_asked(); })) << "the restart never came";
      break;
    case Restart::fault_callback:
      restart = callback_outcome.get_future();
      bench.device.port().send_to_host(bytes({FakeVela::kWrap, kNode, 20, 5, 3}));
      ASSERT_TRUE(eventually([&] { return has_returned(restart) && restart_asked(); })) << "the restart never came";
      break;
    case Restart::under_connect_lock:
      std::promise<std::string> refused;
      refused.set_value(outcome_of(bench.restarting));
      restart = refused.get_future();
      break;
  }
  bench.connect_lock.unlock();
  EXPECT_EQ(finished(bench.push, "the push"), "done");
  EXPECT_EQ(finished(restart, "the restart"), row.refusal.empty() ? "returned" : row.refusal);
  if (!row.refusal.empty()) {
    hub.reboot();  // the step the refusal names
  }
  ASSERT_TRUE(eventually([&] { return bench.reboots_received() > reboots_before; }))
      << "the restart never reached the gateway";

  EXPECT_EQ(hub.pull_can_id(), kPushed);
  EXPECT_EQ(bench.runs_on, kPushed) << "the restart went after the push";
  const auto running = static_cast<std::uint8_t>(bench.runs_on.load());
  EXPECT_EQ(outcome_of([&] { return bench.client->push_node_id(running) ? "done" : "not done"; }),
            testing::gateway_id_refusal(running))
      << "a node's move onto the id the gateway runs on";
  EXPECT_EQ(bench.device.nodes().front().id, kNode);
  bench.client->set_on_fault_callback({});
}

// A second push under the connect lock, which the first waits for in its turn, cannot wait for
// that turn: refused, it goes once the lock is released.
TEST(GatewayIdPushBesideAPush, UnderTheConnectLockIsRefusedAndGoesOnceTheLockIsReleased) {
  PushWaitingForTheConnectLock bench;
  const std::size_t pushes_before = bench.device.count_received(bytes({253}));
  EXPECT_EQ(outcome_of(bench.pushing),
            "a push of the gateway's id or a restart of it on another thread holds their turn, and a push may wait in "
            "it for the connect lock that this thread holds: no id sent - push it once the lock is released");
  EXPECT_EQ(bench.device.count_received(bytes({253})), pushes_before) << "nothing was sent";
  bench.connect_lock.unlock();
  EXPECT_EQ(finished(bench.push, "the first push"), "done");
  EXPECT_EQ(outcome_of(bench.pushing), "done");
  EXPECT_EQ(bench.device.gateway_id(), kPushed);
}

// A connection's on_connect runs under the connect lock when its caller holds it, as a client's
// connect does: a restart there, beside a push that holds the gateway's id turn and waits for that
// lock, is refused rather than waiting for the turn for ever, and goes once the lock is released.
TEST(GatewayIdPushBesideAConnection, ARestartInOnConnectIsRefusedAndGoesOnceTheLockIsReleased) {
  FakeVela device{kGateway, {FakeNode(kNode)}};
  HubOnFake link{device};
  ASSERT_TRUE(link.connect(1));
  VelaSerialHub& hub = *link.hub;
  const auto client = std::make_shared<VelaClient>(link.hub, kNode);
  hub.reboot();  // an earlier restart whose id no one read: the push reads it first
  std::promise<std::string> in_on_connect;
  hub.setOnConnect([&] {
    in_on_connect.set_value(outcome_of([&] {
      hub.reboot();
      return "returned";
    }));
  });
  std::future<std::string> push;
  const bool connected = testing::drive_scan(hub, *link.clock, 1, [&] {
    const auto connect_lock = hub.get_connect_lock();
    push = std::async(std::launch::async, [&] { return outcome_of([&] { return hub.push_can_id(kPushed) ? "done" : "not done"; }); });
    EXPECT_TRUE(eventually([&] { return !read_gateway_id_notes(device.port_name()).restart_unread; }))
        << "the push never read the id of the earlier restart";
    hub.disconnect(false);
    return client->connect();
  });
  hub.setOnConnect({});
  EXPECT_TRUE(connected);
  EXPECT_EQ(finished(in_on_connect.get_future(), "the restart in on_connect"), kRestartRefusal);
  EXPECT_EQ(finished(push, "the push"), "done");
  const std::size_t reboots_before = device.count_received(bytes({testing::wire::kReboot}));
  hub.reboot();  // the step the refusal names
  ASSERT_TRUE(eventually([&] { return device.count_received(bytes({testing::wire::kReboot})) > reboots_before; }))
      << "the restart never reached the gateway";
  EXPECT_EQ(hub.pull_can_id(), kPushed);
}

// A hub whose restart of the gateway, in the gateway's id turn, holds before its request is
// written while the gate is closed.
class RestartHeldHub final : public VelaSerialHub {
 public:
  using VelaSerialHub::VelaSerialHub;
  ~RestartHeldHub() override { disconnect(true); }  // no thread validates a send once the gate is gone

  void validate_message_pre_send(std::span<const std::byte> message) const override {
    if (message.size() == 1 && message[0] == std::byte{testing::wire::kReboot}) {
      gate.pass();
    }
    VelaSerialHub::validate_message_pre_send(message);
  }

  mutable testing::RecordingClient::Gate gate;
};

// What holds the turn is a restart, which waits for no lock: the refusal names it with the push,
// and its step works once the lock is released.
TEST(GatewayRestartBesideARestart, UnderTheConnectLockIsRefusedAndGoesOnceTheLockIsReleased) {
  FakeVela device{kGateway, {FakeNode(kNode)}};
  const auto hub = std::make_shared<RestartHeldHub>(device.port_name());
  const auto clock = std::make_shared<testing::ManualClock>();
  hub->set_time_source(clock);
  ASSERT_TRUE(testing::drive_scan(*hub, *clock, 1, [&hub] { return hub->connect(); }));
  const std::function<std::string()> restarting = [&hub] {
    hub->reboot();
    return "returned";
  };
  const auto reboots = [&device] { return device.count_received(bytes({testing::wire::kReboot})); };

  hub->gate.close();
  std::future<std::string> first = std::async(std::launch::async, [&] { return outcome_of(restarting); });
  ASSERT_TRUE(eventually([&] { return hub->gate.waiting.load(); })) << "the first restart never reached its request";
  std::string refused;
  {
    const auto connect_lock = hub->get_connect_lock();
    refused = outcome_of(restarting);
  }
  hub->gate.release();
  EXPECT_EQ(refused, kRestartRefusal);
  EXPECT_EQ(finished(first, "the first restart"), "returned");
  EXPECT_TRUE(eventually([&] { return reboots() == 1; })) << reboots() << " restarts reached the gateway";
  EXPECT_EQ(outcome_of(restarting), "returned");  // the step the refusal names
  EXPECT_TRUE(eventually([&] { return reboots() == 2; })) << reboots() << " restarts reached the gateway";
}

INSTANTIATE_TEST_SUITE_P(
    Restarts, GatewayIdPushBesideARestart,
    ::testing::Values(restart_case_t{"OnAnotherThread", Restart::another_thread, ""},
                      restart_case_t{"InAFaultCallback", Restart::fault_callback, ""},
                      restart_case_t{"UnderTheConnectLock", Restart::under_connect_lock, kRestartRefusal}),
    [](const ::testing::TestParamInfo<restart_case_t>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vela
