// The transport on the wall clock, where its reader blocks between reads: replies, time-outs,
// the run-in-loop function, counted passes and stops all happen while nothing else arrives,
// whether the link tells the reader of its bytes or is looked at every idle step. The waits
// allow far more real time than any machine needs: only a reader that never passes fails.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "loopback_transport.h"
#include "transport_test_support.h"
#include "vela_comm/timeout_exception.h"

namespace vela {
namespace {

using testing::bytes;
using testing::Bytes;
using testing::eventually;
using testing::finished;
using testing::LoopbackTransport;
using milliseconds = AsyncPacketHandler::milliseconds;

// A loopback link that makes the reader look again every idle step.
class SilentLoopback : public LoopbackTransport {
 protected:
  bool notifies_input() const override { return false; }
};

class WallClockReader : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    link = GetParam() ? std::make_unique<LoopbackTransport>() : std::make_unique<SilentLoopback>();
    // Far above every time-out below: ending at it would mean that the reader never passed.
    link->set_real_time_floor(milliseconds(20000));
    ASSERT_TRUE(link->connect());
  }
  void TearDown() override { link->disconnect(true); }

  std::unique_ptr<LoopbackTransport> link;
};

TEST_P(WallClockReader, ReplyPushedWhileTheCallerWaitsIsReturned) {
  // Answered from another thread, as a device does; the responder runs on this thread.
  std::vector<std::thread> far_end_threads;
  link->set_responder([&far_end_threads](const Bytes& request, LoopbackTransport& far_end) {
    far_end_threads.emplace_back([&far_end, request] { far_end.push_packet(request); });
  });
  for (int round = 0; round < 20; ++round) {
    EXPECT_EQ(link->send_bytes_wait_reply(bytes({40, round}), milliseconds(20000)), bytes({40, round}));
  }
  for (auto& thread : far_end_threads) {
    thread.join();
  }
}

TEST_P(WallClockReader, TimeOutIsRaisedThoughNothingArrives) {
  const std::vector<std::byte> request = bytes({41});
  EXPECT_THROW(link->send_bytes_wait_reply(request, milliseconds(30)), TimeoutException);
  EXPECT_TRUE(link->send_bytes_wait_reply(request, milliseconds(-30)).empty());
  EXPECT_TRUE(link->send_bytes_wait_reply(request, milliseconds(0)).empty());
}

TEST_P(WallClockReader, RunInLoopFunctionRunsWhileNothingArrives) {
  std::atomic<int> runs{0};
  link->setRunInLoop([&runs] { ++runs; }, milliseconds(5));
  EXPECT_TRUE(eventually([&runs] { return runs.load() >= 5; }));
}

TEST_P(WallClockReader, CountedPassesAndStopEndWhileNothingArrives) {
  link->wait_background_thread(5);
  auto stopped = std::async(std::launch::async, [this] { link->disconnect(true); });
  finished(stopped, "the disconnection");
  EXPECT_FALSE(link->has_background_thread());
}

INSTANTIATE_TEST_SUITE_P(LinkTellsOrNot, WallClockReader, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "LinkTells" : "LinkTellsNothing"; });

}  // namespace
}  // namespace vela
