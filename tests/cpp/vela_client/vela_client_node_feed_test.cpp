// The feed that a node runs by itself, as a client that never set it finds it: a suspension
// leaves it running, a pushed state_feed_freq is the node's to act on, a pushed rate the node
// acts on is kept; and the user's feed that a suspension's end failed to give back before a
// disconnect comes back with the next connect.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "live_data_test_support.h"

namespace vela {
namespace {

using testing::bytes;
using testing::ClientLiveData;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using hertz_t = units::frequency::hertz_t;
using PacketId = VelaPacketID_wrapper_t;

const testing::Packet kStopFeed = bytes({0xF3, 0x00, 0x00, 0x00, 0x00});
const testing::Packet kDefaultMask = bytes({0xF3, 0x00, 0x00, 0x00, 0x00, 0x02, 0xBF, 0x1F});
const testing::Packet kTenHertz = bytes({0xF3, 0x00, 0x00, 0x20, 0x41});
const VelaClient::config_mask_t kFeedRateOnly = vela_mc_conf_t::make_vars_mask(&vela_mc_conf_t::state_feed_freq);

class NodeFeed : public ClientLiveData {
 protected:
  // The feed packets the node received, in order.
  std::vector<testing::Packet> feed_packets() {
    std::vector<testing::Packet> packets = device.port().received();
    std::erase_if(packets, [](const testing::Packet& packet) {
      return packet.at(0) != std::byte{PacketId::ConfigureStateUpload};
    });
    return packets;
  }

  // The feed packets the node received after the connect's version request: those of a
  // transfer that failed on the disconnect may reach it late, before the request.
  std::vector<testing::Packet> feed_packets_after_the_version_request() {
    std::vector<testing::Packet> packets = device.port().received();
    const auto request = std::ranges::find_if(packets.rbegin(), packets.rend(), [](const testing::Packet& packet) {
      return packet.at(0) == std::byte{PacketId::GetVersion};
    });
    EXPECT_NE(request, packets.rend()) << "the connect did not ask for the version";
    packets.erase(packets.begin(), request.base());
    return packets;
  }

  // Pushes the one member state_feed_freq; the node acknowledges it.
  bool push_feed_rate(float hertz) {
    set_replies(PacketId::SetVelaConf, {bytes({PacketId::SetVelaConf, 0})});
    vela_mc_conf_t conf;
    conf.state_feed_freq = hertz_t(hertz);
    return client->push_configuration(conf, false, kFeedRateOnly);
  }

  // A pull whose feed stop the node leaves unacknowledged, a disconnect meanwhile, and a
  // connect again, after which only the packets that connect sends are kept.
  void reconnect_after_a_disconnect_in_a_pull() {
    device.port().clear_received();
    set_feed_status(kSilent);
    std::future<void> pull =
        std::async(std::launch::async, [&] { client->pull_configuration(false, kFeedRateOnly); });
    ASSERT_TRUE(testing::eventually([&] { return !feed_packets().empty(); })) << "the pull sent no stop";
    client->disconnect(true);
    ASSERT_EQ(pull.wait_for(testing::kHangLimit), std::future_status::ready) << "the pull did not end";
    EXPECT_THROW(pull.get(), std::exception);
    set_feed_status(0);
    device.port().clear_received();
    ASSERT_TRUE(client->connect());
  }

  // The node's configured state_feed_freq as it answers a pull of that member.
  void node_configured_at(float hertz) {
    set_replies(PacketId::GetVelaConf, {testing::cat(bytes({PacketId::GetVelaConf}), testing::f32(hertz))});
  }
};

// ---- The node's own feed through a suspension ----------------------------------------------

// The stamps of the states a node fed by itself before a client that never set the feed
// suspended it: the node's waits are whole milliseconds of its own, so no rate sent back could
// be sure to give it the period it had, and the suspension leaves the feed running.
struct OwnFeedCase {
  const char* name;
  std::vector<std::uint32_t> stamps;
};

void PrintTo(const OwnFeedCase& c, std::ostream* os) { *os << c.name; }

class ANodesOwnFeed : public NodeFeed, public ::testing::WithParamInterface<OwnFeedCase> {};

TEST_P(ANodesOwnFeed, RunsOnThroughASuspension) {
  node_feeds(GetParam().stamps);
  with_clock_running([&] { const VelaClient::FeedOffContext feed_off(*client); });
  EXPECT_THAT(feed_packets(), ::testing::IsEmpty());
  EXPECT_EQ(client->get_state_feed_freq(), VelaClient::default_state_feed_freq) << "the user set nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Stamps, ANodesOwnFeed,
    ::testing::Values(OwnFeedCase{"TwentyHertz", {1000, 1050, 1100, 1150}},
                      OwnFeedCase{"HundredHertz", {1000, 1010, 1020}},
                      // A period of 13 ms, which no rate turns back into by the node's truncation
                      // of 1000 / 13 Hz.
                      OwnFeedCase{"SeventyFiveHertz", {1000, 1013, 1026, 1039}},
                      // Behind a gateway the node's period is its wait and about half a millisecond.
                      OwnFeedCase{"OfStepsThatAlternateBehindAGateway", {1000, 1010, 1021, 1031, 1042}},
                      OwnFeedCase{"AfterASingleState", {1000}},
                      OwnFeedCase{"AfterAStrayPair", {1000, 1002}}),
    [](const ::testing::TestParamInfo<OwnFeedCase>& info) { return info.param.name; });

// Behind a gateway the node's period is its wait and about half a millisecond, so its stamps
// alternate by one: each suspension in a row finds the feed as the last left it.
TEST_F(NodeFeed, TenSuspensionsInARowLeaveAFeedOfAlternatingStepsRunning) {
  std::uint32_t stamp = 1000;
  for (int suspension = 0; suspension < 10; ++suspension) {
    std::vector<std::uint32_t> stamps;
    for (int state = 0; state < 5; ++state) {
      stamps.push_back(stamp);
      stamp += state % 2 == 0 ? 10 : 11;
    }
    node_feeds(stamps);
    with_clock_running([&] { const VelaClient::FeedOffContext feed_off(*client); });
  }
  EXPECT_THAT(feed_packets(), ::testing::IsEmpty());
}

TEST_F(NodeFeed, APullRightAfterTheFirstStateLeavesTheNodesOwnFeedRunning) {
  // Fed as a dropped client set it: the node's configured rate is not the one it feeds at.
  node_configured_at(0.0F);
  node_feeds({1000});
  EXPECT_EQ(client->pull_configuration(false, kFeedRateOnly).state_feed_freq, hertz_t(0.0F));
  EXPECT_THAT(feed_packets(), ::testing::IsEmpty());
}

// ---- A pushed rate over the node's own feed ------------------------------------------------

// The node's configured rate, whether the client pulled it before the push, and the rate
// pushed: the node acts on a pushed rate by itself, only where it differs from its configured
// one, and the client sends no feed packet of its own.
struct RatePushCase {
  const char* name;
  float configured;
  bool pulled_first;
  float pushed;
};

void PrintTo(const RatePushCase& c, std::ostream* os) { *os << c.name; }

class ARatePushedOverTheNodesOwnFeed : public NodeFeed, public ::testing::WithParamInterface<RatePushCase> {};

TEST_P(ARatePushedOverTheNodesOwnFeed, LeavesTheFeedToTheNode) {
  const RatePushCase& c = GetParam();
  node_configured_at(c.configured);
  if (c.pulled_first) {
    EXPECT_EQ(client->pull_configuration(false, kFeedRateOnly).state_feed_freq, hertz_t(c.configured));
  }
  node_feeds({1000, 1050, 1100});
  device.port().clear_received();
  ASSERT_TRUE(push_feed_rate(c.pushed));
  EXPECT_THAT(feed_packets(), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    ConfiguredRates, ARatePushedOverTheNodesOwnFeed,
    ::testing::Values(RatePushCase{"ZeroFreshOnANodeConfiguredAtTwentyHertz", 20.0F, false, 0.0F},
                      RatePushCase{"ZeroPulledFirstOnANodeConfiguredAtTwentyHertz", 20.0F, true, 0.0F},
                      RatePushCase{"ZeroFreshOnANodeConfiguredAtZero", 0.0F, false, 0.0F},
                      RatePushCase{"ZeroPulledFirstOnANodeConfiguredAtZero", 0.0F, true, 0.0F},
                      RatePushCase{"TwentyHertzOnANodeConfiguredAtZero", 0.0F, false, 20.0F},
                      RatePushCase{"TwentyHertzOnANodeConfiguredAtTwentyHertz", 20.0F, false, 20.0F}),
    [](const ::testing::TestParamInfo<RatePushCase>& info) { return info.param.name; });

TEST_F(NodeFeed, StatesFedBeforeAZeroRatePushShowNoFeedToALaterTransfer) {
  node_configured_at(20.0F);
  node_feeds({1000, 1050, 1100});
  ASSERT_TRUE(push_feed_rate(0.0F));
  EXPECT_FALSE(client->is_state_feed_active()) << "the push stopped the node's feed";
  device.port().clear_received();
  EXPECT_EQ(client->pull_configuration(false, kFeedRateOnly).state_feed_freq, hertz_t(20.0F));
  EXPECT_THAT(feed_packets(), ::testing::IsEmpty());
}

// ---- The kept frequency after a push -------------------------------------------------------

// The node's rate known before the push (none: unknown), the rate pushed, and the kept
// frequency afterwards: it follows a rate the node acted on.
struct KeptAfterPushCase {
  const char* name;
  std::optional<float> known;
  float pushed;
  hertz_t kept;
};

void PrintTo(const KeptAfterPushCase& c, std::ostream* os) { *os << c.name; }

class TheKeptFrequencyAfterAPush : public NodeFeed, public ::testing::WithParamInterface<KeptAfterPushCase> {};

TEST_P(TheKeptFrequencyAfterAPush, FollowsARateTheNodeActedOn) {
  const KeptAfterPushCase& c = GetParam();
  if (c.known) {
    ASSERT_TRUE(push_feed_rate(*c.known));
  }
  ASSERT_TRUE(push_feed_rate(c.pushed));
  EXPECT_EQ(client->get_state_feed_freq(), c.kept);
}

INSTANTIATE_TEST_SUITE_P(
    Pushes, TheKeptFrequencyAfterAPush,
    ::testing::Values(KeptAfterPushCase{"ARateThatDiffers", 0.0F, 10.0F, hertz_t(10.0F)},
                      KeptAfterPushCase{"AnotherRateThatDiffers", 10.0F, 20.0F, hertz_t(20.0F)},
                      KeptAfterPushCase{"TheNodesOwnRateAgain", 10.0F, 10.0F, VelaClient::default_state_feed_freq},
                      KeptAfterPushCase{"ARateOverAnUnknownOne", std::nullopt, 10.0F, VelaClient::default_state_feed_freq},
                      KeptAfterPushCase{"ARateOfZero", 10.0F, 0.0F, VelaClient::default_state_feed_freq}),
    [](const ::testing::TestParamInfo<KeptAfterPushCase>& info) { return info.param.name; });

// ---- A disconnect while a suspension's stop awaits its acknowledgement ---------------------

TEST_F(NodeFeed, AReconnectGivesBackTheUsersFeedThatADisconnectInATransferLost) {
  ASSERT_TRUE(client->configure_state_feed(hertz_t(10.0F), nullptr));
  node_feeds({1000, 1100});
  ASSERT_NO_FATAL_FAILURE(reconnect_after_a_disconnect_in_a_pull());
  EXPECT_THAT(feed_packets_after_the_version_request(), ElementsAre(kDefaultMask, kTenHertz));
  EXPECT_EQ(client->get_state_feed_freq(), hertz_t(10.0F));
  device.port().clear_received();
  client->disconnect(true);
  ASSERT_TRUE(client->connect());
  EXPECT_THAT(feed_packets_after_the_version_request(), ::testing::IsEmpty()) << "given back once";
}

}  // namespace
}  // namespace vela
