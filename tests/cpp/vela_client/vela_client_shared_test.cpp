// One actuator client used from several threads at once: requests that share a reply id take
// turns, each reply reaches the request that asked for it (a late one none), a reply that does
// not fit its request is refused, and the members that operations write stay whole (the
// data-race sanitizer sees no race).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>

#include "configured_node.h"
#include "hub_test_support.h"
#include "test_support/thrown_message.h"
#include "vela/vela_client.h"
#include "vela_comm/timeout_exception.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::cat;
using testing::eventually;
using testing::FakeNode;
using testing::FakeVela;
using testing::HubOnFake;
using testing::Packet;
using testing::state_packet;
using vela_test::thrown_message;
using Conf = vela_mc_conf_t;
using mask_t = VelaClient::config_mask_t;
using PacketId = VelaPacketID_wrapper_t;

const mask_t kGains = Conf::make_vars_mask(&Conf::speed_kp, &Conf::speed_ki, &Conf::speed_kd);
// Longer than a short text kept inside std::string: a torn assignment frees its storage twice.
constexpr std::string_view kNodeName = "a node name of thirty characters";

// The node's configuration as the firmware's defaults leave it, gains and limits changed.
Conf node_configuration() {
  Conf conf;
  conf.speed_kp = 0.05F;
  conf.speed_ki = units::frequency::hertz_t(0.021F);
  conf.speed_kd = units::time::second_t(0.0001F);
  conf.phase_current_max = units::current::ampere_t(6.8F);
  conf.use_multi_turn_position = true;
  conf.can_bus_id = 4;  // its node id: a whole push keeps it
  return conf;
}

// A controller with node id 4 on the port, holding a configuration that pushes change and
// pulls read, its name, and a state whose time stamp counts the state requests. The test can
// hold back the answer to the next request of one packet id (hold), which it then sends itself
// (release); the device notes every further request of that id that arrives meanwhile.
class SharedClient : public ::testing::Test {
 private:
  // Declared first: the device's thread uses them until the device is gone.
  std::mutex mutex;
  testing::ConfiguredNode node{node_configuration(), std::string(kNodeName)};  // mutex
  std::optional<int> held_id;                   // mutex
  std::optional<std::vector<Packet>> held_back;  // mutex
  int requests_while_held = 0;                  // mutex

 protected:
  void SetUp() override {
    device.set_script([this](std::span<const std::byte> packet) { return answer(packet); });
    ASSERT_TRUE(client->connect());
    clock.advance(200ms);  // past the first feed window after the start: no feed is active
    device.port().clear_received();
  }

  void hold(int packet_id) {
    const std::lock_guard lock(mutex);
    held_id = packet_id;
  }
  // Sends the held answer, once it was made, and answers at once from then on.
  void release() {
    std::optional<std::vector<Packet>> answer;
    ASSERT_TRUE(eventually([&] {
      const std::lock_guard lock(mutex);
      answer = held_back;
      return answer.has_value();
    }));
    {
      const std::lock_guard lock(mutex);
      held_id.reset();
      held_back.reset();
    }
    device.port().send_burst_to_host(*answer);
  }
  int overlapping_requests() {
    const std::lock_guard lock(mutex);
    return requests_while_held;
  }

  std::size_t requests_of(int packet_id) const { return device.count_received(bytes({packet_id})); }
  unsigned long waited(int reply_id) const {
    const auto counts = hub.waited_stats();
    const auto entry = counts.find(reply_id);
    return entry == counts.end() ? 0 : entry->second;
  }

  FakeVela device{FakeNode(4)};
  HubOnFake fixture{device};
  VelaSerialHub& hub = *fixture.hub;
  testing::ManualClock& clock = *fixture.clock;
  std::shared_ptr<VelaClient> client = std::make_shared<VelaClient>(fixture.hub, 4);

 private:
  std::optional<std::vector<Packet>> answer(std::span<const std::byte> packet) {
    const std::lock_guard lock(mutex);
    std::optional<std::vector<Packet>> answers = node.answer(packet);
    if (!answers || !held_id || std::to_integer<int>(packet[0]) != *held_id) {
      return answers;
    }
    if (held_back) {
      ++requests_while_held;
      return answers;
    }
    held_back = std::move(answers);
    return std::vector<Packet>{};
  }
};

// ---- Requests of one reply id on two threads --------------------------------------------------

TEST_F(SharedClient, RequestsOfOneReplyIdTakeTurnsAndEachGetsItsOwnReply) {
  const Conf conf = node_configuration();
  struct Case {
    const char* what;
    int packet_id;
    std::function<void(VelaClient&)> first;
    std::function<void(VelaClient&)> second;
  };
  const Case cases[] = {
      {"a whole configuration and the speed gains", PacketId::GetVelaConf,
       [&](VelaClient& c) { EXPECT_EQ(c.pull_configuration(false, {}), conf); },
       [&](VelaClient& c) {
         EXPECT_EQ(c.pull_speed_pid(), std::make_tuple(conf.speed_kp, conf.speed_ki, conf.speed_kd));
       }},
      {"the name and the multi-turn setting", PacketId::PullSingleParam,
       [](VelaClient& c) { EXPECT_EQ(c.pull_name(false), kNodeName); },
       [](VelaClient& c) { EXPECT_TRUE(c.pull_multi_turn_position(false)); }},
      {"two states", PacketId::GetState, [](VelaClient& c) { EXPECT_EQ(c.pull_state(nullptr).record.timestamp, 1U); },
       [](VelaClient& c) { EXPECT_EQ(c.pull_state(nullptr).record.timestamp, 2U); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hold(c.packet_id);
    auto first = std::async(std::launch::async, [&] { c.first(*client); });
    ASSERT_TRUE(eventually([&] { return requests_of(c.packet_id) == 1; }));
    auto second = std::async(std::launch::async, [&] { c.second(*client); });
    // Sent beside the first one (the fault), or waiting for its turn.
    ASSERT_TRUE(eventually([&] { return requests_of(c.packet_id) == 2 || waited(c.packet_id) == 1; }));
    EXPECT_EQ(overlapping_requests(), 0) << "a second request went out while the first awaited its reply";
    release();
    testing::finished(first, "the first call");
    testing::finished(second, "the second call");
    EXPECT_EQ(requests_of(c.packet_id), 2U);
    device.port().clear_received();
  }
}

// ---- Replies that do not belong to the request ------------------------------------------------

TEST_F(SharedClient, AReplyLongerThanTheRequestedMembersIsRefusedBeforeAnythingIsRead) {
  // The device answers every configuration request with the whole configuration, and every
  // state request with a state of the default mask.
  const Conf conf = node_configuration();
  device.set_script([conf](std::span<const std::byte> packet) -> std::optional<std::vector<Packet>> {
    if (packet[0] == std::byte{PacketId::GetVelaConf}) {
      return std::vector<Packet>{cat(bytes({PacketId::GetVelaConf}), testing::ConfiguredNode::values(conf, {}))};
    }
    if (packet[0] == std::byte{PacketId::GetState}) {
      return std::vector<Packet>{state_packet(feed_state_t{})};
    }
    return std::nullopt;
  });
  Conf pulled;
  EXPECT_EQ(thrown_message([&] { client->pull_configuration(pulled, false, kGains); }),
            "the reply holds " + std::to_string(reflexio::serial_size<Conf>()) +
                " value bytes, more than the 12 of the requested members of vela::vela_mc_conf_t");
  EXPECT_EQ(pulled, Conf{}) << "nothing read";
  EXPECT_TRUE(client->has_stale_mc_configuration(false, kGains));

  feed_state_t state;
  state.position = units::angle::degree_t(12.0F);
  reflexio::reflexio_view<feed_state_t> view{feed_state_t::make_vars_mask(&feed_state_t::position), &state};
  const std::size_t fed = reflexio::serial_size<feed_state_t>(VelaClient::default_feed_mask);
  EXPECT_EQ(thrown_message([&] { client->pull_state(view); }),
            "the reply holds " + std::to_string(fed) +
                " value bytes, more than the 4 of the requested members of vela::feed_state_t");
  EXPECT_EQ(state.position, units::angle::degree_t(12.0F)) << "nothing read";
}

TEST_F(SharedClient, TheLateReplyOfARequestThatTimedOutIsDroppedAndCounted) {
  hold(PacketId::GetVelaConf);
  const std::string timed_out = testing::run_clock_until_returned(hub, device, clock, [&] {
    try {
      client->pull_speed_pid();
    } catch (const TimeoutException& error) {
      return vela_test::message_of(error);
    }
    return std::string("<no time-out>");
  });
  EXPECT_THAT(timed_out, ::testing::HasSubstr("timed out waiting for GetVelaConf after 200ms"));
  release();  // the gains come after all
  ASSERT_TRUE(eventually([&] { return hub.SerialPacketHandler::received_queue_size(PacketId::GetVelaConf) == 1; }));
  EXPECT_EQ(client->pull_max_current(), node_configuration().phase_current_max);
  EXPECT_EQ(hub.stale_stats(), (std::unordered_map<int, unsigned long>{{PacketId::GetVelaConf, 1}}));
}

// ---- Members written on several threads -------------------------------------------------------

TEST_F(SharedClient, MembersThatOperationsWriteStayWholeOnSeveralThreads) {
  const Conf conf = node_configuration();
  const mask_t limit = Conf::make_vars_mask(&Conf::phase_current_max);
  struct Case {
    const char* what;
    // Each runs on a thread of its own, over and over.
    std::vector<std::function<void()>> calls;
  };
  const Case cases[] = {
      {"the name",
       {[&] { EXPECT_EQ(client->pull_name(false), kNodeName); }, [&] { EXPECT_EQ(client->pull_name(false), kNodeName); },
        [&] { EXPECT_THAT(client->get_name(), ::testing::AnyOf("", std::string(kNodeName))); }}},
      {"the connected version",
       {[&] { EXPECT_TRUE(client->connect()); }, [&] { EXPECT_TRUE(client->connect()); },
        [&] { EXPECT_EQ(client->get_connected_version(), FakeNode().version); },
        [&] { EXPECT_TRUE(client->is_connected()); }}},
      {"the stale masks",
       {[&] { EXPECT_TRUE(client->push_configuration(conf, false, limit)); },
        [&] { EXPECT_EQ(client->pull_configuration(false, kGains).speed_kp, conf.speed_kp); },
        [&] { client->invalidate_config_params(true); }, [&] { client->has_stale_mc_configuration(false, kGains); }}},
      {"the caches",
       {[&] { client->pull_vela_configuration(false, kGains); }, [&] { client->pull_vela_configuration(false, limit); },
        [&] { EXPECT_TRUE(client->push_vela_configuration(false)); },
        [&] { client->rebase_editor_configuration(false, kGains); },
        [&] { EXPECT_TRUE(client->push_editor_configuration(false)); },
        [&] { EXPECT_LE(client->get_configuration_history().size(), 2000U); }}},
  };
  client->pull_vela_configuration(false, {});
  client->rebase_editor_configuration(false, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::step_count calls;
    std::vector<std::future<void>> callers;
    for (const auto& call : c.calls) {
      callers.push_back(std::async(std::launch::async, [&call, &calls] {
        for (int i = 0; i < 150; ++i, calls.step()) {
          call();
        }
      }));
    }
    for (auto& caller : callers) {
      testing::finished(caller, [&] { return calls.taken(); }, "a caller's calls");
    }
    // What the node holds and what the client keeps agree once the threads are done.
    EXPECT_EQ(client->pull_configuration(false, {}), conf);
    EXPECT_EQ(*client->vela_configuration(false), conf);
  }
}

}  // namespace
}  // namespace vela
