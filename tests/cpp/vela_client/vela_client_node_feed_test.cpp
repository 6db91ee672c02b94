// The feed that a node runs by itself, as a client that never set it finds it: a suspension
// gives it back at the rate the node's time stamps show, a pushed state_feed_freq of 0 ends it
// only where the node's configured rate differed, a pushed rate the node acts on is kept; and
// the user's feed that a suspension's end failed to give back before a disconnect comes back
// with the next connect.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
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
const testing::Packet kTwentyHertz = bytes({0xF3, 0x00, 0x00, 0xA0, 0x41});
const testing::Packet kHundredHertz = bytes({0xF3, 0x00, 0x00, 0xC8, 0x42});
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
// suspended it, and the rate the suspension's end gives back.
struct OwnFeedCase {
  const char* name;
  std::vector<std::uint32_t> stamps;
  testing::Packet resumed;
};

void PrintTo(const OwnFeedCase& c, std::ostream* os) { *os << c.name; }

class ANodesOwnFeed : public NodeFeed, public ::testing::WithParamInterface<OwnFeedCase> {};

TEST_P(ANodesOwnFeed, GoesBackAtTheRateItsStatesShow) {
  node_feeds(GetParam().stamps);
  { const VelaClient::FeedOffContext feed_off(*client); }
  EXPECT_THAT(feed_packets(), ElementsAre(kStopFeed, kDefaultMask, GetParam().resumed));
  EXPECT_EQ(client->get_state_feed_freq(), VelaClient::default_state_feed_freq) << "the user set nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Stamps, ANodesOwnFeed,
    ::testing::Values(OwnFeedCase{"TwentyHertz", {1000, 1050, 1100, 1150}, kTwentyHertz},
                      OwnFeedCase{"HundredHertz", {1000, 1010, 1020}, kHundredHertz},
                      // The node's clock wraps between two states.
                      OwnFeedCase{"AcrossTheWrapOfTheNodesClock", {0xFFFF'FFF6U, 0, 10}, kHundredHertz},
                      // A state lost on the way, then states at another rate: each starts a run.
                      OwnFeedCase{"AfterALostStateAndARateChange", {1000, 1050, 1150, 1200, 1210, 1220, 1230}, kHundredHertz},
                      // A rate set on the node wakes its feed at once: one step cut short.
                      OwnFeedCase{"AfterAStepCutShort", {1000, 1008, 1018, 1028, 1038}, kHundredHertz},
                      // The node waits whole milliseconds between states, and its stamps wobble
                      // by one: its period is the mean rounded to the millisecond.
                      OwnFeedCase{"OfStepsThatWobbleByAMillisecond", {1000, 1010, 1020, 1029}, kHundredHertz}),
    [](const ::testing::TestParamInfo<OwnFeedCase>& info) { return info.param.name; });

// A transfer that begins while the node's own feed has shown no rate yet: the stamps of the
// states the node fed before it and of those it feeds on, once the transfer began, and the
// rate the transfer's end gives back.
struct JustStartedFeedCase {
  const char* name;
  std::vector<std::uint32_t> before;
  std::vector<std::uint32_t> after;
  testing::Packet resumed;
};

void PrintTo(const JustStartedFeedCase& c, std::ostream* os) { *os << c.name; }

class ANodesOwnFeedJustSeen : public NodeFeed, public ::testing::WithParamInterface<JustStartedFeedCase> {};

TEST_P(ANodesOwnFeedJustSeen, GoesBackAtTheRateTheNodeFeedsOnAt) {
  const JustStartedFeedCase& c = GetParam();
  // Fed as a dropped client set it: the node's configured rate is not the one it feeds at.
  node_configured_at(0.0F);
  node_feeds(c.before);
  std::atomic<std::thread::id> puller;
  std::future<vela_mc_conf_t> pull = std::async(std::launch::async, [&] {
    puller = std::this_thread::get_id();
    return client->pull_configuration(false, kFeedRateOnly);
  });
  // The node feeds on once the pull looked at the time, judging whether the feed runs.
  ASSERT_TRUE(testing::eventually([&] {
    const std::thread::id id = puller;
    return id != std::thread::id{} && clock.reads_by(id) > 0;
  })) << "the pull did not look at the node's feed";
  node_feeds(c.after);
  ASSERT_EQ(pull.wait_for(testing::kHangLimit), std::future_status::ready) << "the pull did not end";
  EXPECT_EQ(pull.get().state_feed_freq, hertz_t(0.0F));
  EXPECT_THAT(feed_packets(), ElementsAre(kStopFeed, kDefaultMask, c.resumed));
  EXPECT_EQ(client->get_state_feed_freq(), VelaClient::default_state_feed_freq) << "the user set nothing";
}

INSTANTIATE_TEST_SUITE_P(
    FirstStates, ANodesOwnFeedJustSeen,
    ::testing::Values(JustStartedFeedCase{"TwentyHertzAfterOneState", {1000}, {1050, 1100}, kTwentyHertz},
                      JustStartedFeedCase{"TwentyHertzAfterTwoStates", {1000, 1050}, {1100}, kTwentyHertz},
                      JustStartedFeedCase{"HundredHertzAfterOneState", {1000}, {1010, 1020}, kHundredHertz},
                      JustStartedFeedCase{"HundredHertzAfterTwoStates", {1000, 1010}, {1020}, kHundredHertz},
                      // A state in flight as the node's feed stopped, then its restart: the
                      // stray pair shows no rate, the states after it do.
                      JustStartedFeedCase{"HundredHertzAfterAStrayPair", {1000, 1002}, {1010, 1020, 1030}, kHundredHertz},
                      JustStartedFeedCase{"HundredHertzAfterAStepCutShort", {1000, 1008}, {1018, 1028, 1038}, kHundredHertz}),
    [](const ::testing::TestParamInfo<JustStartedFeedCase>& info) { return info.param.name; });

// A node that fed a state or two and then nothing more: its feed shows no rate, and a
// suspension neither stops nor starts it.
class ANodesFeedThatStoppedAtOnce : public NodeFeed, public ::testing::WithParamInterface<OwnFeedCase> {};

TEST_P(ANodesFeedThatStoppedAtOnce, IsLeftAsItIs) {
  node_feeds(GetParam().stamps);
  with_clock_running([&] { const VelaClient::FeedOffContext feed_off(*client); });
  EXPECT_THAT(feed_packets(), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Stamps, ANodesFeedThatStoppedAtOnce,
                         ::testing::Values(OwnFeedCase{"AfterASingleState", {1000}, {}},
                                           OwnFeedCase{"AfterAStrayPair", {1000, 1002}, {}}),
                         [](const ::testing::TestParamInfo<OwnFeedCase>& info) { return info.param.name; });

// ---- A pushed rate of 0 over the node's own feed -------------------------------------------

// The node's configured rate, whether the client pulled it before the push (otherwise the
// push reads it), and the feed packets from the push's start to its end: the node stops its
// feed for a pushed rate only when it differs from its configured one.
struct ZeroRatePushCase {
  const char* name;
  float configured;
  bool pulled_first;
  std::vector<testing::Packet> feed_packets;
};

void PrintTo(const ZeroRatePushCase& c, std::ostream* os) { *os << c.name; }

class AZeroRatePushedOverTheNodesOwnFeed : public NodeFeed, public ::testing::WithParamInterface<ZeroRatePushCase> {};

TEST_P(AZeroRatePushedOverTheNodesOwnFeed, EndsItOnlyWhereTheNodesRateDiffered) {
  const ZeroRatePushCase& c = GetParam();
  node_configured_at(c.configured);
  if (c.pulled_first) {
    EXPECT_EQ(client->pull_configuration(false, kFeedRateOnly).state_feed_freq, hertz_t(c.configured));
  }
  node_feeds({1000, 1050, 1100});
  device.port().clear_received();
  ASSERT_TRUE(push_feed_rate(0.0F));
  EXPECT_THAT(feed_packets(), ElementsAreArray(c.feed_packets));
}

INSTANTIATE_TEST_SUITE_P(
    ConfiguredRates, AZeroRatePushedOverTheNodesOwnFeed,
    ::testing::Values(ZeroRatePushCase{"FreshOnANodeConfiguredAtTwentyHertz", 20.0F, false, {kStopFeed}},
                      ZeroRatePushCase{"PulledFirstOnANodeConfiguredAtTwentyHertz", 20.0F, true, {kStopFeed}},
                      // Fed as another client set it: the push changes nothing of the node's feed.
                      ZeroRatePushCase{"FreshOnANodeConfiguredAtZero", 0.0F, false,
                                       {kStopFeed, kDefaultMask, kTwentyHertz}},
                      ZeroRatePushCase{"PulledFirstOnANodeConfiguredAtZero", 0.0F, true,
                                       {kStopFeed, kDefaultMask, kTwentyHertz}}),
    [](const ::testing::TestParamInfo<ZeroRatePushCase>& info) { return info.param.name; });

// A rate above 0 pushed over the node's own 100 Hz feed by a client that did not pull: the node
// feeds at the pushed rate where its configured one differed, else on at its own.
struct RatePushCase {
  const char* name;
  float configured;
  testing::Packet resumed;
};

void PrintTo(const RatePushCase& c, std::ostream* os) { *os << c.name; }

class ARatePushedOverTheNodesOwnFeed : public NodeFeed, public ::testing::WithParamInterface<RatePushCase> {};

TEST_P(ARatePushedOverTheNodesOwnFeed, GoesBackAtTheRateTheNodeFeedsAtAfterIt) {
  node_configured_at(GetParam().configured);
  node_feeds({1000, 1010, 1020});
  device.port().clear_received();
  ASSERT_TRUE(push_feed_rate(20.0F));
  EXPECT_THAT(feed_packets(), ElementsAre(kStopFeed, kDefaultMask, GetParam().resumed));
}

INSTANTIATE_TEST_SUITE_P(ConfiguredRates, ARatePushedOverTheNodesOwnFeed,
                         ::testing::Values(RatePushCase{"OnANodeConfiguredAtZero", 0.0F, kTwentyHertz},
                                           RatePushCase{"OnANodeConfiguredAtThePushedRate", 20.0F, kHundredHertz}),
                         [](const ::testing::TestParamInfo<RatePushCase>& info) { return info.param.name; });

TEST_F(NodeFeed, StatesFedBeforeAZeroRatePushShowNoFeedToALaterTransfer) {
  node_configured_at(20.0F);
  node_feeds({1000, 1050, 1100});
  ASSERT_TRUE(push_feed_rate(0.0F));
  device.port().clear_received();
  EXPECT_EQ(client->pull_configuration(false, kFeedRateOnly).state_feed_freq, hertz_t(20.0F));
  EXPECT_THAT(feed_packets(), ::testing::IsEmpty()) << "the push stopped the node's feed";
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

TEST_F(NodeFeed, AReconnectGivesBackTheNodesOwnFeedAtItsRateThatADisconnectInATransferLost) {
  node_feeds({1000, 1010, 1020});
  ASSERT_NO_FATAL_FAILURE(reconnect_after_a_disconnect_in_a_pull());
  EXPECT_THAT(feed_packets_after_the_version_request(), ElementsAre(kDefaultMask, kHundredHertz));
  EXPECT_EQ(client->get_state_feed_freq(), VelaClient::default_state_feed_freq) << "the user set nothing";
}

}  // namespace
}  // namespace vela
