// The actuator client's state feed: the configuration packets with their masks and
// frequencies, refusals, the activity windows, the feed configuration query, the scope
// that suspends the feed and the hub's state polling, and the states of a feed this client
// turned off.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include "live_data_test_support.h"
#include "test_support/thrown_message.h"
#include "vela_comm/timeout_exception.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::ClientLiveData;
using testing::state_packet;
using vela_test::thrown_message;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using hertz_t = units::frequency::hertz_t;
using feed_mask_t = VelaClient::feed_mask_t;

const testing::Packet kStopFeed = bytes({0xF3, 0x00, 0x00, 0x00, 0x00});
const testing::Packet kDefaultMask = bytes({0xF3, 0x00, 0x00, 0x00, 0x00, 0x02, 0xBF, 0x1F});
const testing::Packet kFiftyHertz = bytes({0xF3, 0x00, 0x00, 0x48, 0x42});
const testing::Packet kMinusOneHertz = bytes({0xF3, 0x00, 0x00, 0x80, 0xBF});
const testing::Packet kTenHertz = bytes({0xF3, 0x00, 0x00, 0x20, 0x41});
const testing::Packet kTwentyHertz = bytes({0xF3, 0x00, 0x00, 0xA0, 0x41});

// Only position (7) and timestamp (21) carried.
const feed_mask_t kNarrowMask = ~feed_mask_t((1U << 7) | (1U << 21));
const testing::Packet kNarrowMaskPacket = bytes({0xF3, 0x00, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0x1F});

class StateFeed : public ClientLiveData {};

TEST_F(StateFeed, ConfiguringANewClientSendsTheDefaultMaskThenFiftyHertz) {
  EXPECT_TRUE(client->configure_state_feed());
  EXPECT_THAT(received(2), ElementsAre(kDefaultMask, kFiftyHertz));
  EXPECT_EQ(client->get_state_feed_freq(), hertz_t(50.0F));
  EXPECT_FALSE(hub.has_state_polling());
}

TEST_F(StateFeed, StoppingSendsZeroHertzOnlyAndKeepsTheFrequencyForTheNextStart) {
  ASSERT_TRUE(client->configure_state_feed(hertz_t(25.0F), nullptr));
  EXPECT_TRUE(client->stop_state_feed());
  EXPECT_EQ(client->get_state_feed_freq(), hertz_t(25.0F));
  EXPECT_TRUE(client->configure_state_feed());
  EXPECT_THAT(received(4), ElementsAre(bytes({0xF3, 0x00, 0x00, 0xC8, 0x41}), kStopFeed, kDefaultMask,
                                       bytes({0xF3, 0x00, 0x00, 0xC8, 0x41})));
}

TEST_F(StateFeed, AMaskChangeLeavesAStoppedFeedStoppedAndARunningOneRunning) {
  EXPECT_TRUE(client->configure_state_feed(kNarrowMask));
  EXPECT_THAT(received(2), ElementsAre(kNarrowMaskPacket, kMinusOneHertz));

  // Started again: states after the stop alone would not show it running.
  ASSERT_TRUE(client->configure_state_feed(hertz_t(50.0F), nullptr));
  feed_runs();
  device.port().clear_received();
  EXPECT_TRUE(client->configure_state_feed(VelaClient::default_feed_mask));
  EXPECT_THAT(received(2), ElementsAre(kDefaultMask, kFiftyHertz));
  EXPECT_EQ(client->get_state_feed_freq(), hertz_t(50.0F)) << "-1 Hz is never kept";
}

TEST_F(StateFeed, ARefusedMaskIsNotKeptAndNoFrequencyFollows) {
  set_feed_status(1);
  EXPECT_FALSE(client->configure_state_feed(hertz_t(10.0F), &kNarrowMask));
  EXPECT_THAT(received(1), ElementsAre(kNarrowMaskPacket));
  set_feed_status(0);
  device.port().clear_received();
  EXPECT_TRUE(client->configure_state_feed());
  EXPECT_THAT(received(2), ElementsAre(kDefaultMask, kFiftyHertz)) << "mask and frequency as before";
}

TEST_F(StateFeed, ARefusedFrequencyIsNotKeptButTheAcknowledgedMaskIs) {
  set_feed_status(1);
  EXPECT_FALSE(client->configure_state_feed(hertz_t(10.0F), nullptr));
  EXPECT_EQ(client->get_state_feed_freq(), hertz_t(50.0F));
  set_feed_status(0, 1);
  EXPECT_FALSE(client->configure_state_feed(hertz_t(10.0F), &kNarrowMask));
  set_feed_status(0);
  EXPECT_TRUE(client->configure_state_feed(hertz_t(0.0F), nullptr));
  device.port().clear_received();
  EXPECT_TRUE(client->configure_state_feed());
  EXPECT_THAT(received(2), ElementsAre(kNarrowMaskPacket, kFiftyHertz));
}

TEST_F(StateFeed, AnInfiniteFrequencyIsRefusedBeforeAnythingIsSent) {
  EXPECT_EQ(thrown_message([&] { client->configure_state_feed(hertz_t(INFINITY), nullptr); }),
            "the state feed frequency must be finite, not inf Hz");
  EXPECT_EQ(device.port().received_count(), 0U);
}

TEST_F(StateFeed, TheFeedIsActiveForOnePeriodOrAtLeastAHundredMilliseconds) {
  struct Case {
    float hertz;
    std::chrono::milliseconds window;
  };
  for (const Case c : {Case{50.0F, 100ms}, Case{2.0F, 500ms}, Case{5.0F, 200ms}}) {
    SCOPED_TRACE(c.hertz);
    clock.advance(1s);  // the states of the case before are old
    ASSERT_TRUE(client->configure_state_feed(hertz_t(c.hertz), nullptr));
    EXPECT_FALSE(client->is_state_feed_active());
    feed_runs();
    EXPECT_TRUE(client->is_state_feed_active());
    clock.advance(c.window);
    EXPECT_TRUE(client->is_state_feed_active()) << "a state exactly one window old";
    clock.advance(1ms);
    EXPECT_FALSE(client->is_state_feed_active());
  }
}

TEST_F(StateFeed, WithinTheFirstWindowAfterTheTransportsStartTheFeedCountsAsActive) {
  hub.reset_time_start();
  EXPECT_TRUE(client->is_state_feed_active());
  clock.advance(100ms);
  EXPECT_TRUE(client->is_state_feed_active());
  clock.advance(1ms);
  EXPECT_FALSE(client->is_state_feed_active());
}

TEST_F(StateFeed, TheFeedConfigurationQueryReadsTheMaskWithOrWithoutTheFrequency) {
  hertz_t frequency(1.0F);
  feed_mask_t mask;
  ::testing::internal::CaptureStdout();
  client->pull_feed_state_conf(frequency, mask);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "0111111011111100000010\n");
  EXPECT_EQ(mask, VelaClient::default_feed_mask);
  EXPECT_TRUE(std::isnan(frequency.value())) << "the controller's answer carries no frequency";

  set_feed_query_reply(testing::cat(bytes({243}), testing::f32(25.0F), bytes({0x7F, 0xFF, 0x1F, 0xEE})));
  ::testing::internal::CaptureStdout();
  client->pull_feed_state_conf(frequency, mask);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(frequency, hertz_t(25.0F));
  EXPECT_EQ(mask, kNarrowMask);
  EXPECT_THAT(device.port().received(), ElementsAre(bytes({243}), bytes({243})));
  EXPECT_EQ(client->get_state_feed_freq(), hertz_t(50.0F)) << "the client's own members stay";

  set_feed_query_reply(bytes({243, 0x02, 0xBF, 0x1F, 0x00}));
  EXPECT_EQ(thrown_message([&] { client->pull_feed_state_conf(frequency, mask); }),
            "a feed configuration reply holds 4 or 8 bytes, not 5");
}

// With state polling on: the device answers its state requests at once, and those requests
// are left out of what the device received.
class FeedOffScope : public StateFeed {
 protected:
  void start_polling() {
    set_state_reply(state_packet(feed_state_t{}));
    hub.activate_state_polling(nullptr);
  }

  std::vector<testing::Packet> received_besides_polls(std::size_t count) {
    const auto besides_polls = [this] {
      std::vector<testing::Packet> packets = device.port().received();
      std::erase(packets, bytes({235}));
      return packets;
    };
    EXPECT_TRUE(testing::eventually([&] { return besides_polls().size() >= count; }));
    return besides_polls();
  }
};

TEST_F(FeedOffScope, TheUsersActiveFeedStopsForTheScopeAndResumesWithItsMaskAndFrequency) {
  ASSERT_TRUE(client->configure_state_feed(hertz_t(50.0F), nullptr));
  feed_runs();
  device.port().clear_received();
  start_polling();
  {
    const VelaClient::FeedOffContext feed_off(*client);
    EXPECT_THAT(received_besides_polls(1), ElementsAre(kStopFeed));
    EXPECT_FALSE(hub.has_state_polling());
  }
  EXPECT_THAT(received_besides_polls(3), ElementsAre(kStopFeed, kDefaultMask, kFiftyHertz));
  EXPECT_TRUE(hub.has_state_polling());
}

TEST_F(FeedOffScope, AnInactiveFeedOnlySuspendsPolling) {
  start_polling();
  {
    const VelaClient::FeedOffContext feed_off = client->make_feed_off_context();
    EXPECT_FALSE(hub.has_state_polling());
  }
  EXPECT_TRUE(hub.has_state_polling());
  EXPECT_TRUE(received_besides_polls(0).empty());
}

TEST_F(FeedOffScope, AFeedJustStoppedStaysStoppedAfterTheScope) {
  ASSERT_TRUE(client->configure_state_feed(hertz_t(50.0F), nullptr));
  feed_runs();
  ASSERT_TRUE(client->stop_state_feed());
  EXPECT_FALSE(client->is_state_feed_active()) << "the last state came before the acknowledged stop";
  { const VelaClient::FeedOffContext feed_off(*client); }
  EXPECT_THAT(received(2), ElementsAre(kFiftyHertz, kStopFeed));
  ASSERT_TRUE(client->configure_state_feed());
  EXPECT_THAT(received(4), ElementsAre(kFiftyHertz, kStopFeed, kDefaultMask, kFiftyHertz))
      << "no packet between the stop and the next start";
}

TEST_F(FeedOffScope, AFailedResumeRaisesUnlessAnErrorIsAlreadyPropagating) {
  // The clock runs before the scope opens; a slow feed still counts as active ten seconds of
  // it after its last state, however many steps pass before the scope asks.
  ASSERT_TRUE(client->configure_state_feed(hertz_t(0.1F), nullptr));
  feed_runs();
  start_polling();
  const std::string ended_quietly = with_clock_running([this] {
    return thrown_message([this] {
      const VelaClient::FeedOffContext feed_off(*client);
      set_feed_status(kSilent);
    });
  });
  EXPECT_THAT(ended_quietly, HasSubstr("timed out waiting for ConfigureStateUpload after 100ms"));
  EXPECT_TRUE(hub.has_state_polling()) << "polling resumes all the same";

  hub.deactivate_state_polling();
  set_feed_status(0);
  feed_runs();
  start_polling();
  const std::string ended_by_error = with_clock_running([this] {
    try {
      const VelaClient::FeedOffContext feed_off(*client);
      set_feed_status(kSilent);
      throw std::runtime_error("the exchange failed");
    } catch (const std::exception& error) {
      return std::string(error.what());
    }
  });
  EXPECT_EQ(ended_by_error, "the exchange failed");
}

class FeedAfterASetting;

// What the client last had the node do with its feed, and what a feed-off scope sends when
// states come after it.
struct FeedSettingCase {
  const char* name;
  void (*setting)(FeedAfterASetting& test);
  std::vector<testing::Packet> scope_sends;  // empty: the scope leaves the feed alone
  // The frequency a mask change sends; empty: the last of scope_sends, else -1 Hz.
  testing::Packet mask_change_sends{};
};

void PrintTo(const FeedSettingCase& c, std::ostream* os) { *os << c.name; }

// The node feeds its state while a procedure holds its inputs, whether or not its periodic
// feed runs. States that come after this client had the node stop its feed are such states:
// they must not make a feed-off scope or a mask change start the feed again.
class FeedAfterASetting : public StateFeed, public ::testing::WithParamInterface<FeedSettingCase> {
 public:
  VelaClient& the_client() { return *client; }
  void set_feed_answer(int status) { set_feed_status(status); }
  using StateFeed::feed_runs;

 protected:
  void SetUp() override {
    StateFeed::SetUp();
    set_replies(VelaPacketID_wrapper_t::SetVelaConf, {bytes({13, 0})});
    GetParam().setting(*this);
    if (HasFatalFailure()) {
      return;
    }
    clock.advance(1s);  // the states the setting saw are old
    device.port().clear_received();
    feed_runs();
  }
};

// Pushes the one member state_feed_freq.
bool push_feed_frequency(VelaClient& client, float hertz) {
  vela_mc_conf_t conf;
  conf.state_feed_freq = hertz_t(hertz);
  return client.push_configuration(conf, false, vela_mc_conf_t::make_vars_mask(&vela_mc_conf_t::state_feed_freq));
}

TEST_P(FeedAfterASetting, AFeedOffScopeResumesOnlyAFeedThatMayRun) {
  EXPECT_TRUE(client->is_state_feed_active()) << "states come in";
  { const VelaClient::FeedOffContext feed_off(*client); }
  EXPECT_THAT(received(GetParam().scope_sends.size()), ::testing::ElementsAreArray(GetParam().scope_sends));
}

TEST_P(FeedAfterASetting, AMaskChangeResumesOnlyAFeedThatMayRun) {
  const std::vector<testing::Packet>& resumed = GetParam().scope_sends;
  testing::Packet sent = GetParam().mask_change_sends;
  if (sent.empty()) {
    sent = resumed.empty() ? kMinusOneHertz : resumed.back();
  }
  EXPECT_TRUE(client->configure_state_feed(kNarrowMask));
  EXPECT_THAT(received(2), ElementsAre(kNarrowMaskPacket, sent));
}

INSTANTIATE_TEST_SUITE_P(
    StatesOfAProcedure, FeedAfterASetting,
    ::testing::Values(
        // Without a setting of this client's, its states show a feed the node runs by itself: a
        // scope leaves it running, and a mask change, which stops it, starts it again.
        FeedSettingCase{"NeverConfigured", [](FeedAfterASetting&) {}, {}, kFiftyHertz},
        FeedSettingCase{"Stopped", [](FeedAfterASetting& t) { ASSERT_TRUE(t.the_client().stop_state_feed()); }, {}},
        // The mask packet stops the feed, and -1 Hz leaves it stopped.
        FeedSettingCase{"MaskChangedWhileStopped",
                        [](FeedAfterASetting& t) { ASSERT_TRUE(t.the_client().configure_state_feed(kNarrowMask)); },
                        {}},
        FeedSettingCase{"StoppedThenStartedAtTenHertz",
                        [](FeedAfterASetting& t) {
                          ASSERT_TRUE(t.the_client().stop_state_feed());
                          ASSERT_TRUE(t.the_client().configure_state_feed(hertz_t(10.0F), nullptr));
                        },
                        {kStopFeed, kDefaultMask, kTenHertz}},
        // The node may have taken the start it refused to acknowledge.
        FeedSettingCase{"StoppedThenAStartRefused",
                        [](FeedAfterASetting& t) {
                          ASSERT_TRUE(t.the_client().stop_state_feed());
                          t.set_feed_answer(1);
                          ASSERT_FALSE(t.the_client().configure_state_feed(hertz_t(10.0F), nullptr));
                          t.set_feed_answer(0);
                        },
                        {kStopFeed, kDefaultMask, kFiftyHertz}},
        // A scope's own stop and resumption leave a running feed running.
        FeedSettingCase{"RunningThroughAScope",
                        [](FeedAfterASetting& t) {
                          ASSERT_TRUE(t.the_client().configure_state_feed(hertz_t(10.0F), nullptr));
                          t.feed_runs();
                          const VelaClient::FeedOffContext feed_off(t.the_client());
                        },
                        {kStopFeed, kDefaultMask, kTenHertz}},
        // The node runs its feed at a pushed state_feed_freq above 0 that differs from its
        // configured one (known here from the push before), and the client keeps that rate.
        FeedSettingCase{"StoppedThenAFeedFrequencyPushed",
                        [](FeedAfterASetting& t) {
                          ASSERT_TRUE(push_feed_frequency(t.the_client(), 0.0F));
                          ASSERT_TRUE(t.the_client().stop_state_feed());
                          ASSERT_TRUE(push_feed_frequency(t.the_client(), 10.0F));
                        },
                        {kStopFeed, kDefaultMask, kTenHertz}},
        // Without the node's configured rate, a push tells nothing of what the node does with
        // its feed: the user's setting stays.
        FeedSettingCase{"StoppedThenAFeedFrequencyPushedOverAnUnknownRate",
                        [](FeedAfterASetting& t) {
                          ASSERT_TRUE(t.the_client().stop_state_feed());
                          ASSERT_TRUE(push_feed_frequency(t.the_client(), 10.0F));
                        },
                        {}},
        FeedSettingCase{"RunningThenAZeroFeedFrequencyPushedOverAnUnknownRate",
                        [](FeedAfterASetting& t) {
                          ASSERT_TRUE(t.the_client().configure_state_feed(hertz_t(10.0F), nullptr));
                          ASSERT_TRUE(push_feed_frequency(t.the_client(), 0.0F));
                        },
                        {kStopFeed, kDefaultMask, kTenHertz}},
        FeedSettingCase{"StoppedThenAZeroFeedFrequencyPushed",
                        [](FeedAfterASetting& t) {
                          ASSERT_TRUE(t.the_client().stop_state_feed());
                          ASSERT_TRUE(push_feed_frequency(t.the_client(), 0.0F));
                        },
                        {}},
        // The node starts or stops its feed for a pushed state_feed_freq only when it differs
        // from the one its configuration has.
        FeedSettingCase{"StoppedThenTheNodesOwnFeedFrequencyPushedAgain",
                        [](FeedAfterASetting& t) {
                          ASSERT_TRUE(push_feed_frequency(t.the_client(), 10.0F));
                          ASSERT_TRUE(t.the_client().stop_state_feed());
                          ASSERT_TRUE(push_feed_frequency(t.the_client(), 10.0F));
                        },
                        {}},
        FeedSettingCase{"StoppedThenAnotherFeedFrequencyPushed",
                        [](FeedAfterASetting& t) {
                          ASSERT_TRUE(push_feed_frequency(t.the_client(), 10.0F));
                          ASSERT_TRUE(t.the_client().stop_state_feed());
                          ASSERT_TRUE(push_feed_frequency(t.the_client(), 20.0F));
                        },
                        {kStopFeed, kDefaultMask, kTwentyHertz}},
        FeedSettingCase{"RunningThenAZeroFeedFrequencyPushed",
                        [](FeedAfterASetting& t) {
                          ASSERT_TRUE(push_feed_frequency(t.the_client(), 10.0F));
                          ASSERT_TRUE(t.the_client().configure_state_feed(hertz_t(10.0F), nullptr));
                          ASSERT_TRUE(push_feed_frequency(t.the_client(), 0.0F));
                        },
                        {}},
        FeedSettingCase{"RunningThenTheNodesOwnZeroFeedFrequencyPushedAgain",
                        [](FeedAfterASetting& t) {
                          ASSERT_TRUE(push_feed_frequency(t.the_client(), 0.0F));
                          ASSERT_TRUE(t.the_client().configure_state_feed(hertz_t(10.0F), nullptr));
                          ASSERT_TRUE(push_feed_frequency(t.the_client(), 0.0F));
                        },
                        {kStopFeed, kDefaultMask, kTenHertz}},
        FeedSettingCase{"StoppedThenOtherMembersPushed",
                        [](FeedAfterASetting& t) {
                          ASSERT_TRUE(t.the_client().stop_state_feed());
                          ASSERT_TRUE(t.the_client().push_max_current(units::current::ampere_t(8.0F)));
                        },
                        {}}),
    [](const ::testing::TestParamInfo<FeedSettingCase>& info) { return info.param.name; });

// A call of the user's, or another scope, on a thread of its own while a configuration push on
// another thread is held inside its feed-off scope (the node withholds its acknowledgement),
// what the call returns, and the feed packets the node gets from the push's start to its end.
struct CallDuringASuspensionCase {
  const char* name;
  float user_hertz;  // the feed the user set before: 0 stops it
  bool (*call)(VelaClient& client);
  // A start waits for the push's end, which starts the feed: the call then answers with the
  // node's acknowledgement of that start. Otherwise the call returns before the push ends.
  bool waits_for_the_scope;
  std::vector<testing::Packet> feed_packets;
  int resume_status = 0;  // the node's answer to the feed packets that the push's end sends
  bool returns = true;
};

void PrintTo(const CallDuringASuspensionCase& c, std::ostream* os) { *os << c.name; }

class CallDuringASuspension : public StateFeed, public ::testing::WithParamInterface<CallDuringASuspensionCase> {};

TEST_P(CallDuringASuspension, TheNodeEndsWithTheUsersSettingAsItIsWhenTheScopeEnds) {
  const CallDuringASuspensionCase& c = GetParam();
  ASSERT_TRUE(client->configure_state_feed(hertz_t(c.user_hertz), nullptr));
  feed_runs();
  device.port().clear_received();
  set_replies(VelaPacketID_wrapper_t::SetVelaConf, {});
  std::future<bool> push = std::async(std::launch::async, [&] {
    vela_mc_conf_t conf;
    return client->push_configuration(conf, false, vela_mc_conf_t::make_vars_mask(&vela_mc_conf_t::phase_current_max));
  });
  ASSERT_TRUE(testing::eventually([&] {
    const std::vector<testing::Packet> got = device.port().received();
    return !got.empty() && got.back().at(0) == std::byte{VelaPacketID_wrapper_t::SetVelaConf};
  })) << "the push was not sent";
  const hertz_t before = client->get_state_feed_freq();
  std::future<bool> call = std::async(std::launch::async, [&] { return c.call(*client); });
  if (c.waits_for_the_scope) {
    // Kept before the call waits.
    ASSERT_TRUE(testing::eventually([&] { return !(client->get_state_feed_freq() == before); }));
    EXPECT_EQ(call.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "the start returned while the node's feed was held off";
  } else {
    ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the call did not end";
  }
  set_feed_status(c.resume_status);
  device.port().send_to_host(bytes({VelaPacketID_wrapper_t::SetVelaConf, 0}));
  ASSERT_EQ(push.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the push did not end";
  EXPECT_TRUE(push.get()) << "a refused resume is no error of the push";
  ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the call did not end";
  EXPECT_EQ(call.get(), c.returns);
  std::vector<testing::Packet> feed_packets = device.port().received();
  std::erase_if(feed_packets, [](const testing::Packet& packet) {
    return packet.at(0) != std::byte{VelaPacketID_wrapper_t::ConfigureStateUpload};
  });
  EXPECT_THAT(feed_packets, ::testing::ElementsAreArray(c.feed_packets));
}

INSTANTIATE_TEST_SUITE_P(
    UsersCalls, CallDuringASuspension,
    ::testing::Values(
        CallDuringASuspensionCase{"NoCall", 10.0F, [](VelaClient&) { return true; }, false,
                                  {kStopFeed, kDefaultMask, kTenHertz}},
        CallDuringASuspensionCase{"AStop", 10.0F, [](VelaClient& client) { return client.stop_state_feed(); }, false,
                                  {kStopFeed, kStopFeed}},
        // Started while the scope lives: the node's feed stays off until the scope ends.
        CallDuringASuspensionCase{"AStartOfAStoppedFeed", 0.0F,
                                  [](VelaClient& client) {
                                    return client.configure_state_feed(hertz_t(20.0F), nullptr);
                                  },
                                  true,
                                  {kDefaultMask, kTwentyHertz}},
        // The node refuses the start that the scope's end sends: the start answers false.
        CallDuringASuspensionCase{"AStartThatTheNodeRefuses", 0.0F,
                                  [](VelaClient& client) {
                                    return client.configure_state_feed(hertz_t(20.0F), nullptr);
                                  },
                                  true,
                                  {kDefaultMask},
                                  1,
                                  false},
        CallDuringASuspensionCase{"AStopThenAMaskChange", 10.0F,
                                  [](VelaClient& client) {
                                    return client.stop_state_feed() && client.configure_state_feed(kNarrowMask);
                                  },
                                  false,
                                  {kStopFeed, kStopFeed, kNarrowMaskPacket, kMinusOneHertz}},
        // Overlapping scopes: the first stops the feed, the last resumes it.
        CallDuringASuspensionCase{"AnotherScope", 10.0F,
                                  [](VelaClient& client) {
                                    const VelaClient::FeedOffContext feed_off(client);
                                    return true;
                                  },
                                  false,
                                  {kStopFeed, kDefaultMask, kTenHertz}}),
    [](const ::testing::TestParamInfo<CallDuringASuspensionCase>& info) { return info.param.name; });

// A push of a state_feed_freq of 0 that the node acts on (its live rate is known to differ)
// stops the node's feed when the node takes it, before it acknowledges; a start the user makes
// on another thread while the push awaits that acknowledgement is the later setting.
TEST_F(StateFeed, AStartMadeWhileAZeroRatePushAwaitsItsAcknowledgementIsTheLaterSetting) {
  for (const bool with_a_start : {false, true}) {
    SCOPED_TRACE(with_a_start ? "a start meanwhile" : "no call meanwhile");
    set_replies(VelaPacketID_wrapper_t::SetVelaConf, {bytes({VelaPacketID_wrapper_t::SetVelaConf, 0})});
    ASSERT_TRUE(push_feed_frequency(*client, 10.0F));  // the node's live rate is known from now on
    ASSERT_TRUE(client->configure_state_feed(hertz_t(10.0F), nullptr));
    feed_runs();
    device.port().clear_received();
    set_replies(VelaPacketID_wrapper_t::SetVelaConf, {});
    std::future<bool> push = std::async(std::launch::async, [&] { return push_feed_frequency(*client, 0.0F); });
    ASSERT_TRUE(testing::eventually([&] {
      const std::vector<testing::Packet> got = device.port().received();
      return !got.empty() && got.back().at(0) == std::byte{VelaPacketID_wrapper_t::SetVelaConf};
    })) << "the push was not sent";
    std::future<bool> start;
    if (with_a_start) {
      start = std::async(std::launch::async, [&] { return client->configure_state_feed(hertz_t(20.0F), nullptr); });
      // Kept, as the feed is held off, before the start waits.
      ASSERT_TRUE(testing::eventually([&] { return client->get_state_feed_freq() == hertz_t(20.0F); }));
    }
    device.port().send_to_host(bytes({VelaPacketID_wrapper_t::SetVelaConf, 0}));
    ASSERT_EQ(push.wait_for(testing::kHangLimit), std::future_status::ready) << "the push did not end";
    EXPECT_TRUE(push.get());
    std::vector<testing::Packet> feed_packets = device.port().received();
    if (with_a_start) {
      ASSERT_EQ(start.wait_for(testing::kHangLimit), std::future_status::ready) << "the start did not end";
      EXPECT_TRUE(start.get()) << "the node acknowledged the start";
      feed_packets = device.port().received();
    }
    std::erase_if(feed_packets, [](const testing::Packet& packet) {
      return packet.at(0) != std::byte{VelaPacketID_wrapper_t::ConfigureStateUpload};
    });
    if (with_a_start) {
      EXPECT_THAT(feed_packets, ElementsAre(kStopFeed, kDefaultMask, kTwentyHertz));
    } else {
      EXPECT_THAT(feed_packets, ElementsAre(kStopFeed)) << "the push stopped the feed";
    }
  }
}

}  // namespace
}  // namespace vela
