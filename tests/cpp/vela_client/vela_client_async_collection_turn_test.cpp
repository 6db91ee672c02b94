// A sample collection started without waiting, off the hub's reader, keeps the node's sample
// turn until its samples came: a collection another thread starts meanwhile waits for them, or
// it would restart the node's sampler and take the first collection's samples for its own.
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "turns_bench.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using testing::collect;
using testing::eventually;
using testing::finished;
using testing::Link;
using testing::request_numbers;
using testing::TurnsBench;

constexpr int kCount = 20;

class AsyncCollectionTurn : public ::testing::TestWithParam<Link> {
 protected:
  void collect_without_waiting() {
    mc_sample_spec_t spec;
    spec.num_samples = kCount;
    bench.client->collect_samples_async(spec, true);
  }

  TurnsBench bench{GetParam()};
};

TEST_P(AsyncCollectionTurn, AnotherThreadsCollectionWaitsUntilItsSamplesCame) {
  collect_without_waiting();
  ASSERT_TRUE(eventually([&] { return bench.sample_requests_seen() == 1; })) << "the collection's request";
  auto other = std::async(std::launch::async, [&] { return collect(*bench.client, kCount); });
  ASSERT_TRUE(eventually([&] { return bench.waited_for_samples() == 1 || bench.sample_requests_seen() == 2; }))
      << "the other collection neither waited for its turn nor sent its request";
  EXPECT_EQ(bench.sample_requests_seen(), 1U) << "the other collection did not wait for the first one's samples";
  bench.send_samples(1, kCount);
  ASSERT_TRUE(eventually([&] { return bench.sample_requests_seen() == 2; })) << "the other collection's request";
  EXPECT_EQ(request_numbers(bench.client->collected_samples().as_vector()), std::vector<int>(kCount, 1));
  bench.send_samples(2, kCount);
  EXPECT_EQ(request_numbers(finished(other, "the other collection")), std::vector<int>(kCount, 2));
}

TEST_P(AsyncCollectionTurn, AloneItCollectsItsSamples) {
  collect_without_waiting();
  ASSERT_TRUE(eventually([&] { return bench.sample_requests_seen() == 1; })) << "the collection's request";
  EXPECT_EQ(bench.sample_request(0), kCount);
  bench.send_samples(1, kCount);
  ASSERT_TRUE(eventually([&] { return bench.client->collected_samples().size() == kCount; }));
  EXPECT_EQ(request_numbers(bench.client->collected_samples().as_vector()), std::vector<int>(kCount, 1));
}

// The thread that started the collection replaces it with its next one, as it always could.
TEST_P(AsyncCollectionTurn, ItsOwnThreadsNextCollectionReplacesIt) {
  collect_without_waiting();
  auto node = std::async(std::launch::async, [&] {
    if (eventually([&] { return bench.sample_requests_seen() == 2; })) {
      bench.send_samples(2, kCount);
    }
  });
  EXPECT_EQ(request_numbers(collect(*bench.client, kCount)), std::vector<int>(kCount, 2));
  node.get();
  EXPECT_EQ(bench.sample_requests_seen(), 2U);
}

// Samples that never come keep the turn only as long as a collection's wait would last.
TEST_P(AsyncCollectionTurn, ItsTurnLapsesWhenItsSamplesDoNotCome) {
  bench.hub().set_real_time_floor(100ms);
  collect_without_waiting();
  // The other collection's own wait must not end at that floor.
  bench.hub().set_real_time_floor(testing::kHangLimit);
  auto other = std::async(std::launch::async, [&] { return collect(*bench.client, kCount); });
  ASSERT_TRUE(eventually([&] { return bench.sample_requests_seen() == 2; })) << "the other collection's request";
  bench.send_samples(2, kCount);
  EXPECT_EQ(request_numbers(finished(other, "the other collection")), std::vector<int>(kCount, 2));
}

INSTANTIATE_TEST_SUITE_P(Links, AsyncCollectionTurn, ::testing::Values(Link::lone, Link::gateway),
                         [](const auto& info) { return info.param == Link::lone ? "Lone" : "BehindAGateway"; });

}  // namespace
}  // namespace vela
