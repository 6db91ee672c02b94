// A sample collection started without waiting on the hub's reader (in a fault callback), which
// cannot wait for the node's sample turn: it takes the turn only when it is free, and keeps it
// until its samples came. Beside another thread's collection it is refused at once, sending
// nothing, and the other collection gets the samples of its own request, as many as it asked for.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "test_support/thrown_message.h"
#include "turns_bench.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using testing::bytes;
using testing::collect;
using testing::eventually;
using testing::finished;
using testing::kNode;
using testing::Link;
using testing::request_numbers;
using testing::TurnsBench;

// The samples the collection on the reader asks for.
constexpr int kReaderCount = 5;

class ReaderCollection : public ::testing::TestWithParam<Link> {
 protected:
  void SetUp() override {
    bench.client->set_on_fault_callback([this](VelaClient::fault_t) { collect_on_reader(); });
  }
  void TearDown() override { bench.client->set_on_fault_callback({}); }

  // The node reports a fault; returns what the collection in the fault callback met: "sent",
  // or its error's message (another error leaves the callback and gives the link up).
  std::string fault_report() {
    const std::size_t before = outcome_count();
    bench.send(bytes({20, 5, 3}));
    testing::require_ended(eventually([&] { return outcome_count() > before; }), "the fault callback");
    const std::lock_guard lock(mutex);
    return outcomes.back();
  }

  // The refusal of a request on the reader while another thread holds its exchange.
  std::string refusal() {
    return "a request of " + bench.hub().reply_id_to_str(bench.hub().samples_exchange_id(kNode)) +
           " cannot wait on the reader for the one of another thread to get its reply - send it again once that "
           "request has its reply or gave up, or from another thread";
  }

  TurnsBench bench{GetParam()};

 private:
  void collect_on_reader() {
    std::string outcome = "sent";
    try {
      mc_sample_spec_t spec;
      spec.num_samples = kReaderCount;
      bench.client->collect_samples_async(spec, true);
    } catch (const app_utils::Exception& error) {
      outcome = vela_test::message_of(error);
    }
    const std::lock_guard lock(mutex);
    outcomes.push_back(outcome);
  }

  std::size_t outcome_count() {
    const std::lock_guard lock(mutex);
    return outcomes.size();
  }

  std::mutex mutex;
  std::vector<std::string> outcomes;  // mutex
};

// The other collection has half of its samples when the fault comes; once it has all of them,
// the next fault's collection goes, as the refusal says.
TEST_P(ReaderCollection, BesideAnotherThreadsCollectionItIsRefusedAndTheOtherGetsItsCount) {
  auto other = std::async(std::launch::async, [&] { return collect(*bench.client, 20); });
  ASSERT_TRUE(eventually([&] { return bench.sample_requests_seen() == 1; })) << "the other collection's request";
  bench.send_samples(1, 10);
  EXPECT_EQ(fault_report(), refusal());
  bench.send_samples(1, 10);
  EXPECT_EQ(request_numbers(finished(other, "the other collection")), std::vector<int>(20, 1));
  EXPECT_EQ(bench.sample_requests_seen(), 1U) << "the refused collection's request reached the node";
  EXPECT_EQ(fault_report(), "sent");
  ASSERT_TRUE(eventually([&] { return bench.sample_requests_seen() == 2; })) << "the request on the reader";
  EXPECT_EQ(bench.sample_request(1), kReaderCount);
}

TEST_P(ReaderCollection, AloneItCollectsItsSamples) {
  EXPECT_EQ(fault_report(), "sent");
  ASSERT_TRUE(eventually([&] { return bench.sample_requests_seen() == 1; })) << "the request on the reader";
  EXPECT_EQ(bench.sample_request(0), kReaderCount);
  bench.send_samples(1, kReaderCount);
  ASSERT_TRUE(eventually([&] { return bench.client->collected_samples().size() == kReaderCount; }));
  EXPECT_EQ(request_numbers(bench.client->collected_samples().as_vector()), std::vector<int>(kReaderCount, 1));
}

// A collection started on another thread while the reader's collection awaits its samples
// waits for them, or it would restart the node's sampler and count the reader's samples as its own.
TEST_P(ReaderCollection, AnotherThreadsCollectionWaitsUntilItsSamplesCame) {
  EXPECT_EQ(fault_report(), "sent");
  ASSERT_TRUE(eventually([&] { return bench.sample_requests_seen() == 1; })) << "the request on the reader";
  auto other = std::async(std::launch::async, [&] { return collect(*bench.client, 20); });
  ASSERT_TRUE(eventually([&] { return bench.waited_for_samples() == 1 || bench.sample_requests_seen() == 2; }))
      << "the other collection neither waited for its turn nor sent its request";
  EXPECT_EQ(bench.sample_requests_seen(), 1U) << "the other collection did not wait for the reader's samples";
  bench.send_samples(1, kReaderCount);
  ASSERT_TRUE(eventually([&] { return bench.sample_requests_seen() == 2; })) << "the other collection's request";
  bench.send_samples(2, 20);
  EXPECT_EQ(request_numbers(finished(other, "the other collection")), std::vector<int>(20, 2));
}

// Samples that never come keep the turn only as long as a collection's wait would last.
TEST_P(ReaderCollection, ItsTurnLapsesWhenItsSamplesDoNotCome) {
  bench.hub().set_real_time_floor(100ms);
  EXPECT_EQ(fault_report(), "sent");
  // The other collection's own wait must not end at that floor.
  bench.hub().set_real_time_floor(testing::kHangLimit);
  auto other = std::async(std::launch::async, [&] { return collect(*bench.client, 20); });
  ASSERT_TRUE(eventually([&] { return bench.sample_requests_seen() == 2; })) << "the other collection's request";
  bench.send_samples(2, 20);
  EXPECT_EQ(request_numbers(finished(other, "the other collection")), std::vector<int>(20, 2));
}

INSTANTIATE_TEST_SUITE_P(Links, ReaderCollection, ::testing::Values(Link::lone, Link::gateway), testing::link_name);

}  // namespace
}  // namespace vela
