// A busy node's late answer to a question that timed out, which it sends once it is free, in turn
// before the answer to anything asked since. Replies carry no request number: a later question of
// the same reply id (a name pull, the stored id a restart asks) must not take it for its own. Each
// row, on a lone controller and behind a gateway, asks one question while the node is busy, frees
// the node, and asks another.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "late_answering_node_bench.h"
#include "test_support/thrown_message.h"
#include "vela/vela_client.h"
#include "wire_ids.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using namespace testing::busy_node;
using testing::bytes;
using testing::eventually;
using testing::FakeNode;
using testing::FakeVela;
using testing::HubOnFake;
using testing::Link;
using testing::Packet;
using vela_test::thrown_message;

enum class Question { name, restart };

struct Crossing {
  const char* name;
  std::optional<Question> while_busy;  // none: the node is never busy
  Question then;
};

class LateAnswers : public ::testing::TestWithParam<std::tuple<Link, Crossing>> {};

// Each question's answer once the node is free: the name it has, or a restart on its own id with
// the client still there.
TEST_P(LateAnswers, ALaterQuestionTakesOnlyItsOwnAnswer) {
  const auto [link, crossing] = GetParam();
  BusyNodeBench bench(link);
  if (crossing.while_busy) {
    bench.set_busy(true);
    const std::string refusal = bench.with_clock_running([&] {
      return thrown_message([&] {
        if (*crossing.while_busy == Question::name) {
          static_cast<void>(bench.client->pull_name(true));
        } else {
          bench.client->reboot();
        }
      });
    });
    EXPECT_NE(refusal.find("timed out waiting for"), std::string::npos) << refusal;
    bench.set_busy(false);  // its kept answer comes before the next one
  }
  if (crossing.then == Question::name) {
    EXPECT_EQ(bench.with_clock_running([&] { return bench.client->pull_name(true); }), kName);
  } else {
    const std::size_t restarts_before = bench.restarts();
    bench.with_clock_running([&] {
      bench.client->reboot();
      return true;
    });
    EXPECT_EQ(bench.client->get_node_id(), kNode);
    EXPECT_TRUE(eventually([&] { return bench.restarts() == restarts_before + 1; }));
  }
}

INSTANTIATE_TEST_SUITE_P(
    BusyNode, LateAnswers,
    ::testing::Combine(::testing::Values(Link::lone, Link::gateway),
                       ::testing::Values(Crossing{"NameTimedOutThenRestart", Question::name, Question::restart},
                                         Crossing{"RestartTimedOutThenName", Question::restart, Question::name},
                                         Crossing{"NameTimedOutThenName", Question::name, Question::name},
                                         Crossing{"NeverBusyRestart", std::nullopt, Question::restart},
                                         Crossing{"NeverBusyName", std::nullopt, Question::name})),
    [](const auto& info) {
      return testing::name_of(std::get<0>(info.param)) + std::get<1>(info.param).name;
    });

class StillBusy : public ::testing::TestWithParam<Link> {};

// Still busy when the restart asks: the restart asks the node first whether it answered what it
// owes (a pull of no member, of the same reply id, each time), and is refused, with nothing of its
// own sent, until it has; each unanswered probe is owed too. Then it goes.
TEST_P(StillBusy, ARestartIsRefusedUntilTheNodeAnsweredWhatItOwes) {
  BusyNodeBench bench(GetParam());
  bench.set_busy(true);
  bench.with_clock_running([&] { return thrown_message([&] { static_cast<void>(bench.client->pull_name(true)); }); });
  const std::string pull = bench.hub().reply_id_to_str(bench.reply_id(kPullSingleParam));

  for (const std::string owed : {"1 answer to an earlier request", "2 answers to earlier requests"}) {
    const std::string refusal =
        bench.with_clock_running([&] { return thrown_message([&] { bench.client->reboot(); }); });
    EXPECT_NE(refusal.find("timed out waiting for " + pull + " after"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("- asked because " + pull + " still owes " + owed +
                           " that got none in time: no request of " + pull +
                           " sent - ask again: a request that waits asks the device past the late answers first - "
                           "the node did not tell where it comes back: no restart sent"),
              std::string::npos)
        << refusal;
  }
  EXPECT_EQ(bench.stored_id_questions(), 0U);
  EXPECT_EQ(bench.restarts(), 0U);

  bench.free_now();
  EXPECT_TRUE(eventually([&] { return testing::nothing_in_flight(bench.hub(), *bench.device); }));
  bench.hub().wait_background_thread(2);  // the late answers routed
  bench.with_clock_running([&] {
    bench.client->reboot();
    return true;
  });
  EXPECT_EQ(bench.client->get_node_id(), kNode);
  EXPECT_TRUE(eventually([&] { return bench.restarts() == 1U; }));
}

// A node behind the gateway, busy through a reconnect, still sends its late answer in turn before
// the next one: the link connected again still owes it, and the next question of the node asks
// past it first. What each row's question gives, a value or an error, ends with `outcome`.
struct AcrossAReconnect {
  const char* name;
  std::function<void(VelaClient&)> while_busy;  // none: the node is never busy
  std::function<std::string(VelaClient&)> then;
  std::string outcome;
};

class LateAnswerAcrossAReconnect : public ::testing::TestWithParam<AcrossAReconnect> {};

TEST_P(LateAnswerAcrossAReconnect, IsNoAnswerOfAnotherForm) {
  const AcrossAReconnect& row = GetParam();
  BusyNodeBench bench(Link::gateway);
  if (row.while_busy) {
    bench.set_busy(true);
    const std::string refusal =
        bench.with_clock_running([&] { return thrown_message([&] { row.while_busy(*bench.client); }); });
    ASSERT_NE(refusal.find("timed out waiting for"), std::string::npos) << refusal;
    bench.hub().disconnect(true);
    ASSERT_TRUE(bench.fixture.connect(1));
    bench.set_busy(false);  // its kept answer comes before the next one
  }
  const std::string outcome = bench.with_clock_running([&] {
    try {
      return row.then(*bench.client);
    } catch (const app_utils::Exception& error) {
      return vela_test::message_of(error);
    }
  });
  EXPECT_THAT(outcome, ::testing::EndsWith(row.outcome));
}

std::string multi_turn(VelaClient& client) { return client.pull_multi_turn_position(false) ? "true" : "false"; }

std::string restart_on(VelaClient& client) {
  client.reboot();
  return "restarted, its client on " + std::to_string(client.get_node_id());
}

std::string speed_gains(VelaClient& client) {
  const auto [kp, ki, kd] = client.pull_speed_pid();
  const vela_mc_conf_t defaults;
  return kp == defaults.speed_kp && ki == defaults.speed_ki && kd == defaults.speed_kd ? "the node's gains"
                                                                                      : "other gains";
}

INSTANTIATE_TEST_SUITE_P(
    BusyNode, LateAnswerAcrossAReconnect,
    ::testing::Values(
        AcrossAReconnect{"NameThenMultiTurn", [](VelaClient& c) { static_cast<void>(c.pull_name(true)); }, multi_turn,
                         "true"},
        AcrossAReconnect{"StoredIdThenMultiTurn", [](VelaClient& c) { c.reboot(); }, multi_turn, "true"},
        AcrossAReconnect{"NeverBusyMultiTurn", nullptr, multi_turn, "true"},
        // The late multi-turn answer [252, 1] has the stored id's form: read as it, the client
        // would go to 1 while the node restarts on its own id.
        AcrossAReconnect{"MultiTurnThenRestart",
                         [](VelaClient& c) { static_cast<void>(c.pull_multi_turn_position(true)); }, restart_on,
                         "restarted, its client on 3"},
        AcrossAReconnect{"NeverBusyRestart", nullptr, restart_on, "restarted, its client on 3"},
        AcrossAReconnect{"ConfigurationThenSpeedGains",
                         [](VelaClient& c) { static_cast<void>(c.pull_configuration(false, {})); }, speed_gains,
                         "the node's gains"},
        AcrossAReconnect{"NeverBusySpeedGains", nullptr, speed_gains, "the node's gains"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(BusyNode, StillBusy, ::testing::Values(Link::lone, Link::gateway), testing::link_name);

// A question asked of a node that answers in turn, and what it gives, a value or an error, ends with.
struct Asked {
  std::function<std::string(VelaClient&)> question;
  std::string outcome;
};

std::string asked(BusyNodeBench& bench, const Asked& row) {
  return bench.with_clock_running([&] {
    try {
      return row.question(*bench.client);
    } catch (const app_utils::Exception& error) {
      return vela_test::message_of(error);
    }
  });
}

std::string name_of(VelaClient& client) { return client.pull_name(true); }

class LaggingNode : public ::testing::TestWithParam<Link> {};

// A probe whose wait timed out is owed too, and its late answer has the form of every probe's
// answer. A node that sends each answer only when the next request comes must not have an earlier
// probe's answer taken for a later one's: the answers after it would each pass for the next
// question's, a multi-turn flag of 1 for the stored id (the client would go to 1 while its node
// restarts on 3). Each question gets its own answer or times out; once the node catches up, a
// restart goes.
TEST_P(LaggingNode, NoProbeTakesAnEarlierProbesAnswer) {
  BusyNodeBench bench(GetParam());
  const std::string timed_out = "timed out waiting for";
  bench.set_busy(true);
  for (const auto& question : {name_of, restart_on}) {
    EXPECT_THAT(asked(bench, {question, ""}), ::testing::HasSubstr(timed_out));
  }
  bench.set_lagging(true);
  bench.set_busy(false);
  const std::string untold = "- the node did not tell where it comes back: no restart sent";
  for (const Asked& row : {Asked{restart_on, untold}, Asked{multi_turn, ""}, Asked{restart_on, untold}}) {
    const std::string outcome = asked(bench, row);
    EXPECT_THAT(outcome, ::testing::HasSubstr(timed_out));
    EXPECT_THAT(outcome, ::testing::EndsWith(row.outcome));
  }
  EXPECT_EQ(bench.restarts(), 0U);
  EXPECT_EQ(bench.client->get_node_id(), kNode);

  bench.free_now();
  EXPECT_TRUE(eventually([&] { return testing::nothing_in_flight(bench.hub(), *bench.device); }));
  bench.hub().wait_background_thread(2);  // the late answers routed
  EXPECT_EQ(asked(bench, {restart_on, ""}), "restarted, its client on 3");
  EXPECT_TRUE(eventually([&] { return bench.restarts() == 1U; }));
}

INSTANTIATE_TEST_SUITE_P(BusyNode, LaggingNode, ::testing::Values(Link::lone, Link::gateway), testing::link_name);

class OwedOnAnEmptyId : public ::testing::TestWithParam<std::tuple<Link, Question>> {};

// No node on the client's id: a name pull times out, and the next one's probe too, so the pulls
// and the probe's id both owe. Then a node comes onto the id (another moved there): its answer to
// the probe tells it owes nothing, and the question is answered.
TEST_P(OwedOnAnEmptyId, ANodeThatCameLaterAnswersTheNextQuestion) {
  const auto [link, question] = GetParam();
  BusyNodeBench bench(link);
  bench.set_absent(true);
  for (int i = 0; i < 2; ++i) {
    const std::string refusal = bench.with_clock_running(
        [&] { return thrown_message([&] { static_cast<void>(bench.client->pull_name(true)); }); });
    ASSERT_NE(refusal.find("timed out waiting for"), std::string::npos) << refusal;
  }
  bench.set_absent(false);
  if (question == Question::name) {
    EXPECT_EQ(bench.with_clock_running([&] { return bench.client->pull_name(true); }), kName);
  } else {
    EXPECT_EQ(bench.with_clock_running([&] { return restart_on(*bench.client); }), "restarted, its client on 3");
    EXPECT_TRUE(eventually([&] { return bench.restarts() == 1U; }));
  }
}

class FaultReportWhileOwing : public ::testing::TestWithParam<Link> {};

// A fault report is no answer to a fault query: one the node sends while it owes a query's answer
// pays nothing, and the next query asks past the late answer and gets the fault the node has now.
TEST_P(FaultReportWhileOwing, PaysNoDebtOfTheQuery) {
  BusyNodeBench bench(GetParam());
  bench.set_busy(true);
  const std::string refusal = bench.with_clock_running(
      [&] { return thrown_message([&] { static_cast<void>(bench.client->pull_fault_state(100ms)); }); });
  ASSERT_NE(refusal.find("timed out waiting for"), std::string::npos) << refusal;
  constexpr std::uint8_t kNow = 2;
  bench.report_fault(kNow);
  ASSERT_TRUE(eventually([&] { return static_cast<int>(bench.client->get_current_fault()) == kNow; }));
  bench.set_busy(false);  // its kept answer, no fault, comes before the next one
  const auto fault = bench.with_clock_running([&] { return bench.client->pull_fault_state(100ms); });
  EXPECT_EQ(static_cast<int>(fault), int{kNow});
}

INSTANTIATE_TEST_SUITE_P(BusyNode, FaultReportWhileOwing, ::testing::Values(Link::lone, Link::gateway),
                         testing::link_name);

// How a node answers a fault query while its fault changes, and what its first two queries give:
// the fault, or the start of their error.
struct ChangeWhileAsked {
  const char* name;
  bool lagging;  // it sends each answer only when the next request comes
  std::string first;
  std::string then;
};

void PrintTo(const ChangeWhileAsked& row, std::ostream* out) { *out << row.name; }

class FaultReportWhileAsked : public ::testing::TestWithParam<std::tuple<Link, ChangeWhileAsked>> {};

std::string fault_query(BusyNodeBench& bench) {
  return bench.with_clock_running([&] {
    try {
      return "fault " + std::to_string(static_cast<int>(bench.client->pull_fault_state(100ms)));
    } catch (const app_utils::Exception& error) {
      return vela_test::message_of(error);
    }
  });
}

// The node's fault changes as the query comes, and it reports the change ahead of its answer,
// with the query's reply id: the report is filed as every report, and the query takes only its
// own answer or times out. Then the fault changes again: the next query gets the fault the node
// has, or times out, never an earlier query's answer.
TEST_P(FaultReportWhileAsked, IsFiledAndNoQueryTakesAnotherOnesAnswer) {
  const auto [link, row] = GetParam();
  BusyNodeBench bench(link);
  std::mutex mutex;
  std::vector<int> reported;  // mutex
  bench.client->set_on_fault_callback([&](FaultType_wrapper_t::EnumType fault) {
    const std::lock_guard lock(mutex);
    reported.push_back(static_cast<int>(fault));
  });
  const auto reports = [&] {
    const std::lock_guard lock(mutex);
    return reported;
  };
  constexpr std::uint8_t kAsked = 3;
  constexpr std::uint8_t kNow = 1;
  bench.set_lagging(row.lagging);
  bench.change_fault_when_asked(kAsked);
  EXPECT_THAT(fault_query(bench), ::testing::StartsWith(row.first));
  EXPECT_THAT(reports(), ::testing::ElementsAre(kAsked));
  bench.report_fault(kNow);
  ASSERT_TRUE(eventually([&] { return static_cast<int>(bench.client->get_current_fault()) == kNow; }));
  EXPECT_THAT(fault_query(bench), ::testing::StartsWith(row.then));

  bench.free_now();
  EXPECT_TRUE(eventually([&] { return testing::nothing_in_flight(bench.hub(), *bench.device); }));
  bench.hub().wait_background_thread(2);  // the late answers routed
  EXPECT_EQ(fault_query(bench), "fault " + std::to_string(kNow));
  EXPECT_THAT(reports(), ::testing::ElementsAre(kAsked, kNow)) << "each report filed; a query calls no callback";
}

INSTANTIATE_TEST_SUITE_P(
    BusyNode, FaultReportWhileAsked,
    ::testing::Combine(::testing::Values(Link::lone, Link::gateway),
                       ::testing::Values(ChangeWhileAsked{"Prompt", false, "fault 3", "fault 1"},
                                         ChangeWhileAsked{"Lagging", true, "timed out waiting for",
                                                          "timed out waiting for"})),
    [](const auto& info) { return testing::name_of(std::get<0>(info.param)) + std::get<1>(info.param).name; });

INSTANTIATE_TEST_SUITE_P(BusyNode, OwedOnAnEmptyId,
                         ::testing::Combine(::testing::Values(Link::lone, Link::gateway),
                                            ::testing::Values(Question::name, Question::restart)),
                         [](const auto& info) {
                           return testing::name_of(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) == Question::name ? "Name" : "Restart");
                         });

}  // namespace
}  // namespace vela
