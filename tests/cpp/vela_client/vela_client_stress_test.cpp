// Clients and a hub shared between threads, a fixed number of times each: two clients on one
// gateway, several threads per client pulling and pushing configuration values, pulling
// states and names and sending console lines while one node feeds its state. Every value
// returned is the node's, nothing times out, and the data-race sanitizer sees no race.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "configured_node.h"
#include "hub_test_support.h"
#include "vela/vela_client.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::cat;
using testing::ConfiguredNode;
using testing::FakeNode;
using testing::FakeVela;
using testing::HubOnFake;
using testing::Packet;
using Conf = vela_mc_conf_t;
using PacketId = VelaPacketID_wrapper_t;

constexpr int kTurns = 40;               // of every thread
constexpr std::uint32_t kFedFrom = 1u << 24;  // fed time stamps, above any requested state's

Conf configuration_of(std::uint8_t node) {
  Conf conf;
  conf.can_bus_id = node;
  conf.speed_kp = 0.01F * node;
  conf.speed_ki = units::frequency::hertz_t(0.5F * node);
  conf.phase_current_max = units::current::ampere_t(2.0F + node);
  return conf;
}

class SharedHub : public ::testing::Test {
 private:
  // Declared first: the device's thread uses them until the device is gone.
  std::mutex mutex;
  std::map<std::uint8_t, ConfiguredNode> nodes{{2, {configuration_of(2), "node two"}},
                                               {3, {configuration_of(3), "node three"}}};  // mutex

 protected:
  void SetUp() override {
    device.set_script([this](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
      if (packet.size() < 3 || packet[0] != std::byte{FakeVela::kWrap}) {
        return std::nullopt;
      }
      const auto node = std::to_integer<std::uint8_t>(packet[1]);
      const std::lock_guard lock(mutex);
      const auto entry = nodes.find(node);
      if (entry == nodes.end()) {
        return std::nullopt;
      }
      std::optional<std::vector<Packet>> answers = entry->second.answer(packet.subspan(2));
      if (answers) {
        for (Packet& answer : *answers) {
          answer = cat(bytes({FakeVela::kWrap, node}), answer);
        }
      }
      return answers;
    });
    ASSERT_TRUE(fixture.connect(2));
    fixture.clock->advance(200ms);  // past the first feed window after the start
    for (const auto& client : clients) {
      ASSERT_TRUE(client->connect());
    }
  }

  Conf held_by(std::uint8_t node) {
    const std::lock_guard lock(mutex);
    return nodes.at(node).conf;
  }

  FakeVela device{1, {FakeNode(2), FakeNode(3)}};
  HubOnFake fixture{device};
  VelaSerialHub& hub = *fixture.hub;
  std::vector<std::shared_ptr<VelaClient>> clients{std::make_shared<VelaClient>(fixture.hub, 2),
                                                   std::make_shared<VelaClient>(fixture.hub, 3)};
};

TEST_F(SharedHub, ThreadsOfTwoClientsOnOneGatewayGetTheNodesValues) {
  std::vector<std::function<void()>> work;
  for (const auto& client : clients) {
    VelaClient& c = *client;
    const std::uint8_t node = c.get_node_id();
    const Conf conf = configuration_of(node);
    const std::string name = node == 2 ? "node two" : "node three";
    work.push_back([&c, conf] {
      const auto gains = c.pull_speed_pid();
      EXPECT_EQ(gains, std::make_tuple(conf.speed_kp, conf.speed_ki, conf.speed_kd));
      EXPECT_TRUE(c.push_speed_pid(std::get<0>(gains), std::get<1>(gains), std::get<2>(gains)));
    });
    work.push_back([&c, conf] { EXPECT_EQ(c.pull_configuration(false, {}), conf); });
    work.push_back([&c, conf] {
      EXPECT_TRUE(c.push_max_current(conf.phase_current_max));
      EXPECT_EQ(c.pull_max_current(), conf.phase_current_max);
    });
    work.push_back([&c, name] { EXPECT_EQ(c.pull_name(false), name); });
    work.push_back([&c] { EXPECT_EQ(c.send_ascii_command("status", 100ms), std::vector<std::string>{"node console"}); });
  }
  // Node 2 feeds its state; node 3 answers state requests (fed states and state replies share
  // a reply id, so a pull beside a feed may take a fed state as its reply).
  std::atomic<std::uint32_t> fed{kFedFrom};
  work.push_back([&] {
    feed_state_t state;
    state.timestamp = ++fed;
    device.port().send_to_host(cat(bytes({FakeVela::kWrap, 2}), testing::state_packet(state)));
  });
  work.push_back([&, last = std::uint32_t{0}]() mutable {
    const std::uint32_t latest = clients[0]->get_latest_state().timestamp;
    EXPECT_TRUE(latest == 0 || (latest > kFedFrom && latest >= last)) << latest;
    last = latest;
  });
  work.push_back([&, last = std::uint32_t{0}]() mutable {
    const std::uint32_t requested = clients[1]->pull_state(nullptr).record.timestamp;
    EXPECT_GT(requested, last);
    last = requested;
  });
  work.push_back([&] { EXPECT_EQ(hub.pull_name(), "gw"); });

  // A console answer ends once the hub's clock has moved past its pause after the last line.
  // The clock moves 1 ms at a time, about every 5 ms of real time, and only when nothing is in
  // flight between the hub and the device and the hub's reader has finished the pass that
  // routed the last packet: a request sent meanwhile sees at most one step before its answer is
  // routed, so nothing that the device answers times out, however late any thread runs.
  std::jthread clock([this](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(5ms);
      if (!testing::eventually([&] { return stop.stop_requested() || testing::nothing_in_flight(hub, device); })) {
        ADD_FAILURE() << "the hub and the device kept exchanging packets";
        return;
      }
      hub.wait_background_thread(2);
      fixture.clock->advance(1ms);
    }
  });
  testing::step_count turns;
  std::vector<std::future<void>> workers;
  for (auto& turn : work) {
    workers.push_back(std::async(std::launch::async, [&turn, &turns] {
      for (int i = 0; i < kTurns; ++i, turns.step()) {
        turn();
      }
    }));
  }
  for (auto& worker : workers) {
    testing::finished(worker, [&] { return turns.taken(); }, "a worker's turns");
  }
  clock = {};
  for (const auto& client : clients) {
    EXPECT_EQ(held_by(client->get_node_id()), configuration_of(client->get_node_id()));
  }
  EXPECT_TRUE(hub.stale_stats().empty()) << "no request gave up";
}

}  // namespace
}  // namespace vela
