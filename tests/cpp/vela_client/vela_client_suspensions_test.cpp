// The suspensions of the node's feed and of the hub's polling and heartbeat beside the user's
// own calls: a fault callback on the reader that calls in while another thread waits for the
// node, suspensions that end by an error, a fresh client's first window, a console routine
// whose answer is lost, and the user's switch of polling or the heartbeat while scopes overlap
// or end in an error handler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "live_data_test_support.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::ClientLiveData;
using testing::eventually;
using testing::state_packet;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using hertz_t = units::frequency::hertz_t;

const testing::Packet kStopFeed = bytes({0xF3, 0x00, 0x00, 0x00, 0x00});
const testing::Packet kDefaultMask = bytes({0xF3, 0x00, 0x00, 0x00, 0x00, 0x02, 0xBF, 0x1F});
const testing::Packet kFiftyHertz = bytes({0xF3, 0x00, 0x00, 0x48, 0x42});
const testing::Packet kTenHertz = bytes({0xF3, 0x00, 0x00, 0x20, 0x41});
const testing::Packet kFaultReport = bytes({0x14, 0x05, 0x03});

// The text of the error the call raises, or "" when it returns.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

class Suspensions : public ClientLiveData {
 protected:
  // The feed packets the node received, in order.
  std::vector<testing::Packet> feed_packets() {
    std::vector<testing::Packet> packets = device.port().received();
    std::erase_if(packets, [](const testing::Packet& packet) {
      return packet.at(0) != std::byte{VelaPacketID_wrapper_t::ConfigureStateUpload};
    });
    return packets;
  }
};

// ---- A fault callback on the reader --------------------------------------------------------

// What a fault callback does while another thread's stop of the feed awaits the node's
// acknowledgement, and what it meets.
struct CallbackCase {
  const char* name;
  std::string (*call)(VelaClient& client);  // the text of the error it met, or ""
  const char* error;
  bool sends_samples_request;
};

void PrintTo(const CallbackCase& c, std::ostream* os) { *os << c.name; }

class ACallbackOnTheReader : public Suspensions, public ::testing::WithParamInterface<CallbackCase> {};

TEST_P(ACallbackOnTheReader, NeitherWaitsForNorStallsAnotherThreadsFeedCall) {
  const CallbackCase& c = GetParam();
  ASSERT_TRUE(client->configure_state_feed(hertz_t(10.0F), nullptr));
  feed_runs();
  std::promise<std::string> met;
  std::atomic<bool> entered{false};
  client->set_on_fault_callback([&, target = client.get()](VelaClient::fault_t) {
    entered = true;
    met.set_value(c.call(*target));
  });
  set_feed_status(kSilent);  // the stop waits until the test acknowledges it
  device.port().clear_received();
  std::future<bool> stop = std::async(std::launch::async, [&] { return client->stop_state_feed(); });
  ASSERT_TRUE(eventually([&] { return !feed_packets().empty(); })) << "the stop was not sent";
  device.port().send_to_host(kFaultReport);
  ASSERT_TRUE(eventually([&] { return entered.load(); })) << "the callback was not called";
  device.port().send_to_host(bytes({0xF3, 0x00}));
  // The stop's time-out runs on the hub's clock, which stands: it ends only when its
  // acknowledgement is routed, or by the real-time limit, which raises.
  bool stopped = false;
  EXPECT_EQ(error_of([&] { stopped = stop.get(); }), "");
  EXPECT_TRUE(stopped) << "the node acknowledged the stop";
  std::future<std::string> outcome = met.get_future();
  ASSERT_EQ(outcome.wait_for(testing::kHangLimit), std::future_status::ready) << "the callback did not return";
  if (*c.error != '\0') {
    EXPECT_THAT(outcome.get(), HasSubstr(c.error));
  } else {
    EXPECT_EQ(outcome.get(), "");
  }
  const auto sample_requests = [&] {
    return std::ranges::count_if(device.port().received(),
                                 [](const testing::Packet& p) { return p.at(0) == std::byte{19}; });
  };
  if (c.sends_samples_request) {
    // Sent without waiting: the node gets it in its time.
    EXPECT_TRUE(eventually([&] { return sample_requests() == 1; })) << "the sample request did not come";
  } else {
    EXPECT_EQ(sample_requests(), 0);  // refused before anything was sent
  }
  client->set_on_fault_callback({});
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ACallbackOnTheReader,
    ::testing::Values(CallbackCase{"DoingNothing", [](VelaClient&) { return std::string(); }, "", false},
                      // Allowed on the reader: sent without waiting for anything.
                      CallbackCase{"CollectingSamplesAsync",
                                   [](VelaClient& client) {
                                     return error_of([&] { client.collect_samples_async({}, true); });
                                   },
                                   "", true},
                      // Refused at once, before it takes anything another thread may hold.
                      CallbackCase{"PullingTheConfiguration",
                                   [](VelaClient& client) {
                                     return error_of([&] {
                                       client.pull_configuration(false, vela_mc_conf_t::make_vars_mask(
                                                                            &vela_mc_conf_t::phase_current_max));
                                     });
                                   },
                                   "a reply cannot be awaited", false},
                      CallbackCase{"PushingTheConfiguration",
                                   [](VelaClient& client) {
                                     return error_of([&] { client.push_max_current(units::current::ampere_t(5.0F)); });
                                   },
                                   "a reply cannot be awaited", false}),
    [](const ::testing::TestParamInfo<CallbackCase>& info) { return info.param.name; });

// ---- A suspension that ends by an error ----------------------------------------------------

// Where the node is too busy to acknowledge in time, and the feed packets it gets: it takes
// its packets in order once it answers again, so the user's 10 Hz must follow the stop.
struct EndedByAnErrorCase {
  const char* name;
  bool stop_answered;    // the node acknowledges the scope's stop
  bool resume_answered;  // the node acknowledges the feed packets of the scope's end
};

void PrintTo(const EndedByAnErrorCase& c, std::ostream* os) { *os << c.name; }

class ASuspensionEndedByAnError : public Suspensions, public ::testing::WithParamInterface<EndedByAnErrorCase> {};

TEST_P(ASuspensionEndedByAnError, GivesTheUsersFeedBack) {
  const EndedByAnErrorCase& c = GetParam();
  ASSERT_TRUE(client->configure_state_feed(hertz_t(10.0F), nullptr));
  feed_runs();
  device.port().clear_received();
  set_feed_status(c.stop_answered ? 0 : kSilent);
  const std::string error = with_clock_running([&] {
    return error_of([&] {
      const VelaClient::FeedOffContext feed_off(*client);
      set_feed_status(c.resume_answered ? 0 : kSilent);
      throw std::runtime_error("the exchange failed");
    });
  });
  EXPECT_THAT(error, HasSubstr(c.stop_answered ? "the exchange failed" : "timed out waiting for ConfigureStateUpload"));
  EXPECT_THAT(feed_packets(), ElementsAre(kStopFeed, kDefaultMask, kTenHertz));
  EXPECT_EQ(client->get_state_feed_freq(), hertz_t(10.0F));
}

INSTANTIATE_TEST_SUITE_P(Answers, ASuspensionEndedByAnError,
                         ::testing::Values(EndedByAnErrorCase{"TheNodeAnswers", true, true},
                                           EndedByAnErrorCase{"TheStopIsNotAcknowledged", false, false},
                                           EndedByAnErrorCase{"TheResumeIsNotAcknowledged", true, false}),
                         [](const ::testing::TestParamInfo<EndedByAnErrorCase>& info) { return info.param.name; });

// ---- A client that never set the feed ------------------------------------------------------

TEST_F(Suspensions, AFreshClientsScopeLeavesTheNodesFeedAsItIs) {
  hub.reset_time_start();
  EXPECT_TRUE(client->is_state_feed_active()) << "the first window after the transport's start";
  { const VelaClient::FeedOffContext feed_off(*client); }
  EXPECT_TRUE(feed_packets().empty()) << "no state came: the node is not known to feed";
  feed_runs();
  { const VelaClient::FeedOffContext feed_off(*client); }
  EXPECT_TRUE(feed_packets().empty()) << "states came: the node feeds by itself, and runs on";
}

// ---- A console routine whose answer is lost ------------------------------------------------

// What became of a console routine that a client which never set the feed sent without
// waiting, before the node fed on its own (as another client or its stored configuration set
// it) and the client changed the feed's mask, which stops the node's feed.
enum class Routine { answered, still_running, connected_again, node_rebooted, client_reconnected, client_moved };

struct LostAnswerCase {
  const char* name;
  Routine routine;
  bool feed_of_the_node;  // the states are the node's own feed, which the mask change resumes
};

void PrintTo(const LostAnswerCase& c, std::ostream* os) { *os << c.name; }

class ARoutineSentWithoutWaiting : public Suspensions, public ::testing::WithParamInterface<LostAnswerCase> {
 protected:
  // What happens to the routine, or to the client, before the node feeds.
  void after_the_routine(Routine routine) {
    switch (routine) {
      case Routine::answered:
        node_sends(testing::cat(bytes({VelaPacketID_wrapper_t::AsciiProtocol}), testing::text_bytes("done")));
        break;
      case Routine::still_running:
        break;
      case Routine::connected_again:
        ASSERT_TRUE(client->connect());  // the link stayed up
        break;
      case Routine::node_rebooted:
        client->reboot();
        break;
      case Routine::client_reconnected:
        client->disconnect(true);
        ASSERT_TRUE(client->connect());
        break;
      case Routine::client_moved:
        client->set_node_id(5);  // the controller on the port answers whatever the id
        break;
    }
  }
};

TEST_P(ARoutineSentWithoutWaiting, LeavesTheNodesOwnFeedToBeStartedByAMaskChangeOnceItCannotAnswer) {
  const LostAnswerCase& c = GetParam();
  set_replies(VelaPacketID_wrapper_t::AsciiProtocol, {});  // the routine runs until the test says
  EXPECT_TRUE(client->send_ascii_command("measure_flux_linkage 0.1", 0ms).empty());
  after_the_routine(c.routine);
  if (HasFatalFailure()) {
    return;
  }
  feed_runs();
  device.port().clear_received();
  EXPECT_TRUE(client->configure_state_feed(VelaClient::default_feed_mask));
  // A negative frequency leaves the stopped feed off.
  const testing::Packet left_off = bytes({0xF3, 0x00, 0x00, 0x80, 0xBF});
  EXPECT_THAT(feed_packets(), ElementsAre(kDefaultMask, c.feed_of_the_node ? kFiftyHertz : left_off))
      << (c.feed_of_the_node ? "the node's own feed" : "the routine's states show no feed of the node's");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ARoutineSentWithoutWaiting,
    ::testing::Values(LostAnswerCase{"ThatAnswered", Routine::answered, true},
                      LostAnswerCase{"ThatStillRuns", Routine::still_running, false},
                      // A connect on a link that stayed up lost no answer.
                      LostAnswerCase{"ThatStillRunsThroughAConnectOnALinkThatStayedUp", Routine::connected_again, false},
                      // The restart ended the routine, and its answer with it.
                      LostAnswerCase{"OnANodeRebootedSince", Routine::node_rebooted, true},
                      // The answer may have come while the link was down.
                      LostAnswerCase{"BeforeTheClientReconnected", Routine::client_reconnected, true},
                      // The answer goes to the node id the client left.
                      LostAnswerCase{"BeforeTheClientMovedToAnotherNode", Routine::client_moved, true}),
    [](const ::testing::TestParamInfo<LostAnswerCase>& info) { return info.param.name; });

// ---- A start on the thread that holds a scope ----------------------------------------------

// The user's feed as set before, and a call of the user's made inside a scope of the same
// thread (or, for the control row, after it): nothing ends that scope but the thread itself.
struct StartInsideOwnScopeCase {
  const char* name;
  bool running_before;
  bool (*call)(VelaClient& client);
  bool inside_the_scope;
};

void PrintTo(const StartInsideOwnScopeCase& c, std::ostream* os) { *os << c.name; }

class AStartOnTheThreadThatHoldsAScope : public Suspensions,
                                         public ::testing::WithParamInterface<StartInsideOwnScopeCase> {};

TEST_P(AStartOnTheThreadThatHoldsAScope, ReturnsAndTheFeedRunsAfterTheScope) {
  const StartInsideOwnScopeCase& c = GetParam();
  if (c.running_before) {
    ASSERT_TRUE(client->configure_state_feed(hertz_t(10.0F), nullptr));
    feed_runs();
  } else {
    ASSERT_TRUE(client->stop_state_feed());
  }
  device.port().clear_received();
  // Shared with the thread, which a waiting call would keep from ever ending.
  auto outcome = std::make_shared<std::promise<bool>>();
  std::future<bool> returned = outcome->get_future();
  std::thread([outcome, target = client, c] {
    bool result = false;
    if (c.inside_the_scope) {
      const VelaClient::FeedOffContext feed_off(*target);
      result = c.call(*target);
    } else {
      { const VelaClient::FeedOffContext feed_off(*target); }
      result = c.call(*target);
    }
    outcome->set_value(result);
  }).detach();
  ASSERT_EQ(returned.wait_for(testing::kHangLimit), std::future_status::ready)
      << "the call waits for the end of a scope that only its own thread can end";
  EXPECT_TRUE(returned.get());
  ASSERT_FALSE(feed_packets().empty());
  EXPECT_EQ(feed_packets().back(), kTenHertz) << "the node's feed after the scope";
}

INSTANTIATE_TEST_SUITE_P(
    Calls, AStartOnTheThreadThatHoldsAScope,
    ::testing::Values(
        StartInsideOwnScopeCase{"AStartAfterTheScope", false,
                                [](VelaClient& client) { return client.configure_state_feed(hertz_t(10.0F), nullptr); },
                                false},
        StartInsideOwnScopeCase{"AStartOfAStoppedFeed", false,
                                [](VelaClient& client) { return client.configure_state_feed(hertz_t(10.0F), nullptr); },
                                true},
        StartInsideOwnScopeCase{"AMaskChangeOfARunningFeed", true,
                                [](VelaClient& client) {
                                  return client.configure_state_feed(~VelaClient::feed_mask_t(1U << 7));
                                },
                                true}),
    [](const ::testing::TestParamInfo<StartInsideOwnScopeCase>& info) { return info.param.name; });

// ---- Polling and the heartbeat -------------------------------------------------------------

class SwitchesBesideScopes;

// One step of a row: a scope begins or ends, or the user switches.
using Step = std::function<void(SwitchesBesideScopes&)>;

struct SwitchCase {
  const char* name;
  bool on_before;
  std::vector<Step> steps;
  // Whether the activity runs after each step: 1 or 0, or -1 where a row does not say.
  std::vector<int> on_after_each;
};

void PrintTo(const SwitchCase& c, std::ostream* os) { *os << c.name; }

// Two scopes, A and B, as two threads' calls would hold them, and the user's switch.
class SwitchesBesideScopes : public Suspensions, public ::testing::WithParamInterface<SwitchCase> {
 public:
  enum class Kind { polling, heartbeat, feed };

  void begin(int scope) {
    switch (kind) {
      case Kind::polling: polling[scope].emplace(hub); break;
      case Kind::heartbeat: heartbeat[scope].emplace(hub); break;
      case Kind::feed: feed[scope].emplace(*client); break;
    }
  }
  void end(int scope) {
    polling[scope].reset();
    heartbeat[scope].reset();
    feed[scope].reset();
  }
  void user_switches(bool on) {
    if (kind == Kind::heartbeat) {
      on ? hub.start_heartbeat() : hub.stop_heartbeat();
    } else {
      on ? hub.activate_state_polling(nullptr) : hub.deactivate_state_polling();
    }
  }
  bool runs() const { return kind == Kind::heartbeat ? hub.has_heartbeat() : hub.has_state_polling(); }

  void run(Kind which) {
    kind = which;
    set_state_reply(state_packet(feed_state_t{}));  // polled states come at once
    const SwitchCase& c = GetParam();
    user_switches(c.on_before);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "after step " << i);
      c.steps[i](*this);
      if (c.on_after_each[i] >= 0) {
        EXPECT_EQ(runs(), c.on_after_each[i] == 1);
      }
    }
  }

 private:
  Kind kind = Kind::polling;
  std::optional<VelaSerialHub::PollingOffContext> polling[2];
  std::optional<VelaSerialHub::HeartbeatOffContext> heartbeat[2];
  std::optional<VelaClient::FeedOffContext> feed[2];
};

Step begin(int scope) {
  return [scope](SwitchesBesideScopes& t) { t.begin(scope); };
}
Step end(int scope) {
  return [scope](SwitchesBesideScopes& t) { t.end(scope); };
}
Step user_switches(bool on) {
  return [on](SwitchesBesideScopes& t) { t.user_switches(on); };
}
// A call of another thread that suspends the activity inside the handler of an error it
// caught: the scope begins and ends there.
Step scope_in_error_handler_on_another_thread(int scope) {
  return [scope](SwitchesBesideScopes& t) {
    std::thread([&t, scope] {
      try {
        throw std::runtime_error("caught");
      } catch (const std::runtime_error&) {
        t.begin(scope);
        t.end(scope);
      }
    }).join();
  };
}
// The scope ends inside the handler of a caught error.
Step end_in_error_handler(int scope) {
  return [scope](SwitchesBesideScopes& t) {
    try {
      throw std::runtime_error("caught");
    } catch (const std::runtime_error&) {
      t.end(scope);
    }
  };
}

TEST_P(SwitchesBesideScopes, PollingRunsAsTheUserLastSetItOnceNoScopeLives) { run(Kind::polling); }
TEST_P(SwitchesBesideScopes, TheFeedsScopesSuspendPollingAlike) { run(Kind::feed); }
TEST_P(SwitchesBesideScopes, TheHeartbeatRunsAsTheUserLastSetItOnceNoScopeLives) { run(Kind::heartbeat); }

constexpr int A = 0;
constexpr int B = 1;

INSTANTIATE_TEST_SUITE_P(
    Orders, SwitchesBesideScopes,
    ::testing::Values(
        SwitchCase{"OnThroughAScope", true, {begin(A), end(A)}, {0, 1}},
        // Switched on while a scope lives: on once it ends.
        SwitchCase{"SwitchedOnDuringAScope", false, {begin(A), user_switches(true), end(A)}, {0, -1, 1}},
        SwitchCase{"SwitchedOffDuringAScope", true, {begin(A), user_switches(false), end(A)}, {0, 0, 0}},
        SwitchCase{"SwitchedOffAndOnDuringAScope",
                   true,
                   {begin(A), user_switches(false), user_switches(true), end(A)},
                   {0, 0, 0, 1}},
        // The first scope to end leaves it off while the other lives.
        SwitchCase{"OverlappingScopesEndingInTheOrderTheyBegan", true, {begin(A), begin(B), end(A), end(B)},
                   {0, 0, 0, 1}},
        SwitchCase{"OverlappingScopesEndingInReverse", true, {begin(A), begin(B), end(B), end(A)}, {0, 0, 0, 1}},
        SwitchCase{"SwitchedOffBetweenOverlappingScopes",
                   true,
                   {begin(A), user_switches(false), begin(B), end(A), end(B)},
                   {0, 0, 0, 0, 0}},
        // A scope ended in an error handler leaves the user's setting to the scope that lives.
        SwitchCase{"AScopeInAnErrorHandlerBesideAnotherThreadsScope",
                   true,
                   {begin(A), scope_in_error_handler_on_another_thread(B), end(A)},
                   {0, 0, 1}},
        SwitchCase{"AScopeEndedInAnErrorHandlerBeforeTheOther",
                   true,
                   {begin(A), begin(B), end_in_error_handler(B), end(A)},
                   {0, 0, 0, 1}},
        // The last scope to end so leaves it off, as if the user switched it off.
        SwitchCase{"AScopeInAnErrorHandlerAlone", true, {scope_in_error_handler_on_another_thread(B)}, {0}},
        SwitchCase{"AScopeEndedInAnErrorHandlerLast",
                   true,
                   {begin(A), begin(B), end(A), end_in_error_handler(B)},
                   {0, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<SwitchCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vela
