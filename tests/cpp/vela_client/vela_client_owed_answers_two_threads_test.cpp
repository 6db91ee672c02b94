// Two threads on one client after a time-out. The configuration pull timed out on the busy node,
// so its reply id owes the late answer, and the next request of that id first asks the node past
// it, with the probe of the node, a pull of no member, of the name's reply id. A name pull of
// another thread holds that id: the request waits for its turn instead of being refused, and the
// node's answer to the name, given in turn after the late one, tells that it answered what it was
// asked before; the request then goes alone. Lone and behind a gateway.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <tuple>

#include "late_answering_node_bench.h"
#include "test_support/finished.h"
#include "test_support/thrown_message.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using namespace testing::busy_node;
using testing::eventually;
using testing::Link;
using ::testing::StartsWith;
using vela_test::thrown_message;

// The node's speed gains (its default configuration's), or the start of the error.
std::string speed_gains(VelaClient& client) {
  try {
    const auto [kp, ki, kd] = client.pull_speed_pid();
    const vela_mc_conf_t defaults;
    return kp == defaults.speed_kp && ki == defaults.speed_ki && kd == defaults.speed_kd ? "the node's gains"
                                                                                        : "other gains";
  } catch (const app_utils::Exception& error) {
    return vela_test::message_of(error);
  }
}

std::string name_of(VelaClient& client) {
  try {
    return client.pull_name(true);
  } catch (const app_utils::Exception& error) {
    return vela_test::message_of(error);
  }
}

class TwoThreadsAfterATimeOut : public ::testing::TestWithParam<Link> {};

TEST_P(TwoThreadsAfterATimeOut, ARequestWaitsForTheTurnOfTheProbeThatAnotherThreadHolds) {
  BusyNodeBench bench(GetParam());
  VelaClient& client = *bench.client;
  bench.set_busy(true);
  ASSERT_THAT(bench.with_clock_running([&] {
    return thrown_message([&] { static_cast<void>(client.pull_configuration(false, {})); });
  }),
              StartsWith("timed out waiting for"));

  // The clock stands still from here on: every wait ends by the node's answers.
  const std::size_t asked = bench.device->port().received_count();
  auto name = std::async(std::launch::async, [&] { return name_of(client); });
  ASSERT_TRUE(eventually([&] { return bench.device->port().received_count() == asked + 1; }))
      << "the name pull reaches the busy node, which keeps it";
  const int probe_id = bench.reply_id(kPullSingleParam);
  const auto waited = [&] {
    const auto counts = bench.hub().waited_stats();
    return counts.contains(probe_id) ? counts.at(probe_id) : 0UL;
  };
  const unsigned long waited_before = waited();
  auto gains = std::async(std::launch::async, [&] { return speed_gains(client); });
  ASSERT_TRUE(eventually([&] { return waited() > waited_before || testing::has_returned(gains); }));

  bench.free_now();  // the late configuration, then the name
  EXPECT_EQ(testing::finished(gains, "the gains pull to return"), "the node's gains");
  EXPECT_EQ(testing::finished(name, "the name pull to return"), kName);
  EXPECT_EQ(bench.device->port().received_count(), asked + 2) << "the gains asked alone, with no probe before";

  // Then each thread asks on, side by side: every answer is its own.
  const auto both = bench.with_clock_running([&] {
    auto names = std::async(std::launch::async, [&] {
      std::vector<std::string> outcomes;
      for (int i = 0; i < 10; ++i) outcomes.push_back(name_of(client));
      return outcomes;
    });
    std::vector<std::string> gains_outcomes;
    for (int i = 0; i < 10; ++i) gains_outcomes.push_back(speed_gains(client));
    return std::pair{names.get(), gains_outcomes};
  });
  EXPECT_THAT(both.first, ::testing::Each(std::string(kName)));
  EXPECT_THAT(both.second, ::testing::Each(std::string("the node's gains")));
}

INSTANTIATE_TEST_SUITE_P(BusyNode, TwoThreadsAfterATimeOut, ::testing::Values(Link::lone, Link::gateway),
                         testing::link_name);

}  // namespace
}  // namespace vela
