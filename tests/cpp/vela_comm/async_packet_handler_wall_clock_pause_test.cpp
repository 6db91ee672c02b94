// The pauses of the polling and auto-connect threads, and the wait for a connection, on the
// wall clock: a pause of an hour ends on the event that ends it (a stop, a new clock,
// auto-connect switched off, a connection), so reaching the hang limit means it was missed.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "loopback_transport.h"
#include "transport_test_support.h"
#include "vela_comm/time_source.h"

namespace vela {
namespace {

using testing::eventually;
using testing::finished;
using testing::LoopbackTransport;
using milliseconds = AsyncPacketHandler::milliseconds;

constexpr milliseconds kHour = std::chrono::hours(1);

class WallClockPause : public ::testing::Test {
 protected:
  void TearDown() override { link->disconnect(true); }

  // Connects with an hour between polling calls, and returns once the first call was made.
  void poll_hourly() {
    link->set_polling_period(kHour);
    link->set_polling([this] { ++polling_calls; });
    ASSERT_TRUE(link->connect());
    ASSERT_TRUE(eventually([this] { return polling_calls.load() == 1; }));
  }

  const std::unique_ptr<LoopbackTransport> link = std::make_unique<LoopbackTransport>();  // see TransportTest
  std::atomic<int> polling_calls{0};
};

TEST_F(WallClockPause, StopEndsAPollingPause) {
  poll_hourly();
  auto stopped = std::async(std::launch::async, [this] { link->stop_polling_thread(); });
  finished(stopped, "the stop of the polling thread");
  EXPECT_FALSE(link->is_polling());
  EXPECT_EQ(polling_calls.load(), 1);
}

TEST_F(WallClockPause, NewClockEndsAPollingPause) {
  poll_hourly();
  link->set_time_source(std::make_shared<TimeSource>());
  EXPECT_TRUE(eventually([this] { return polling_calls.load() == 2; }));
}

TEST_F(WallClockPause, SwitchingAutoConnectOffEndsItsPause) {
  link->set_accept_connections(false);
  link->set_auto_connect(true, kHour);
  ASSERT_TRUE(eventually([this] { return link->connect_calls() == 1; }));
  auto switched_off = std::async(std::launch::async, [this] { link->set_auto_connect(false); });
  finished(switched_off, "auto-connect to be switched off");
  EXPECT_FALSE(link->has_auto_connect_thread());
  EXPECT_EQ(link->connect_calls(), 1);
}

TEST_F(WallClockPause, ConnectionEndsAWaitUntilConnected) {
  auto waited = std::async(std::launch::async, [this] { return link->wait_until_connected(kHour); });
  ASSERT_TRUE(link->connect());
  EXPECT_TRUE(finished(waited, "the connection to end the wait"));
}

}  // namespace
}  // namespace vela
