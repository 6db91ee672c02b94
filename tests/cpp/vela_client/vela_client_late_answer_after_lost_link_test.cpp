// A question whose wait the link's loss ends, asked of a busy node behind the gateway: the node
// still answers it, late, once the link is connected again, in turn before the answer to the next
// question of the same reply id. Replies carry no request number, so that late answer, [252, 1],
// must not pass for the next question's: a name, or the stored id a restart asks, which would send
// the client to node 1 while the node restarts on its own id.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>

#include "late_answering_node_bench.h"
#include "test_support/finished.h"
#include "test_support/thrown_message.h"

namespace vela {
namespace {

using namespace testing::busy_node;
using testing::eventually;
using testing::FakeVela;
using testing::Link;

std::string name_of(VelaClient& client) {
  try {
    return client.pull_name(true);
  } catch (const app_utils::Exception& error) {
    return vela_test::message_of(error);
  }
}

std::string restart_on(VelaClient& client) {
  try {
    client.reboot();
    return "restarted, its client on " + std::to_string(client.get_node_id());
  } catch (const app_utils::Exception& error) {
    return vela_test::message_of(error);
  }
}

struct NextQuestion {
  const char* name;
  std::function<std::string(VelaClient&)> ask;
  std::string outcome;
};

class LateAnswerAfterALostLink : public ::testing::TestWithParam<NextQuestion> {};

TEST_P(LateAnswerAfterALostLink, IsNotTakenForTheNextQuestionsAnswer) {
  const NextQuestion& row = GetParam();
  BusyNodeBench bench(Link::gateway);
  bench.set_busy(true);
  const testing::Packet multi_turn = testing::cat(testing::bytes({FakeVela::kWrap, kNode}),
                                                  testing::bytes({kPullSingleParam, 1, kMultiTurn}));
  // The clock stands still: the wait ends only by the link's loss.
  auto lost = std::async(std::launch::async, [&] {
    return vela_test::thrown_message([&] { static_cast<void>(bench.client->pull_multi_turn_position(true)); });
  });
  ASSERT_TRUE(eventually([&] { return bench.device->count_received(multi_turn) == 1U; }))
      << "the multi-turn pull reaches the busy node, which keeps it";
  bench.hub().disconnect(true);
  EXPECT_NE(testing::finished(lost, "the multi-turn pull to end").find("connection was lost"), std::string::npos);

  ASSERT_TRUE(bench.fixture.connect(1));
  bench.set_busy(false);  // its kept answer [252, 1] comes before the next one
  EXPECT_EQ(bench.with_clock_running([&] { return row.ask(*bench.client); }), row.outcome);
}

INSTANTIATE_TEST_SUITE_P(BusyNode, LateAnswerAfterALostLink,
                         ::testing::Values(NextQuestion{"Name", name_of, std::string(kName)},
                                           NextQuestion{"Restart", restart_on, "restarted, its client on 3"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vela
