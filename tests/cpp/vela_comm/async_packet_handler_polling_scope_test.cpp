// Polling switched off and on again by the transport's own background reader, as a fault
// callback's polling-off scope does: the reader never waits for a caller that joins a polling
// call, and the scopes keep the one polling thread instead of starting one each.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "transport_test_support.h"
#include "vela_comm/async_packet_handler.h"

namespace vela::testing {
namespace {

using milliseconds = AsyncPacketHandler::milliseconds;

constexpr int kScope = 60;   // the reader switches polling off and on for this packet
constexpr int kPolled = 50;  // what the polling function asks for
constexpr int kOther = 70;   // any other packet: queued

class PollingScopeOnTheReader : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    link.setOnReceive([this](std::span<const std::byte> packet) {
      if (std::to_integer<int>(packet[0]) != kScope) {
        return false;
      }
      link.reset_polling();
      link.set_polling(poll);
      return true;
    });
  }

  std::size_t pollers() {
    const std::lock_guard lock(mutex);
    return polling_threads.size();
  }

  std::atomic<int> calls{0};
  std::mutex mutex;
  std::set<std::thread::id> polling_threads;  // mutex
  std::function<void()> poll = [this] {
    {
      const std::lock_guard lock(mutex);
      polling_threads.insert(std::this_thread::get_id());
    }
    ++calls;
  };
};

// A caller stops polling while the polling call waits for a reply, and the reader meanwhile
// ends a scope that turns polling on again: the reader must go on routing, or the reply, and
// with it the caller, waits for the real-time floor.
TEST_F(PollingScopeOnTheReader, DoesNotWaitForACallerThatJoinsAPollingCall) {
  link.set_real_time_floor(std::chrono::minutes(1));  // a hang stays one
  connect();
  poll = [this] {
    ++calls;
    link.send_bytes_wait_reply(bytes({kPolled}), milliseconds(500));
  };
  link.set_polling(poll);
  ASSERT_TRUE(eventually([&] { return !link.written().empty(); })) << "the polling call waits";
  auto caller = on_other_thread([this] { link.stop_polling_thread(); });
  ASSERT_TRUE(eventually([&] { return !link.is_polling(); })) << "the caller joins the polling call";

  link.push_packet({kScope});
  link.push_packet({kPolled, 1});
  link.push_packet({kOther});
  EXPECT_TRUE(eventually([&] { return link.received_queue_size(kOther) == 1; })) << "the reader routes on";
  finished(caller, "the caller's stop of the polling thread");
  EXPECT_EQ(link.received_queue_size(kPolled), 0U) << "the reply went to the polling call";
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(PollingScopeOnTheReader, KeepsTheOnePollingThread) {
  connect();
  link.set_polling(poll);
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
  for (std::size_t scope = 1; scope <= 20; ++scope) {
    link.push_packet({kScope});
    link.push_packet({kOther});
    ASSERT_TRUE(eventually([&] { return link.received_queue_size(kOther) == scope; })) << "the scope ran";
    EXPECT_TRUE(link.has_polling());
    const int before = calls.load();
    clock->advance(20ms);
    ASSERT_TRUE(eventually([&] { return calls.load() > before; })) << "polling goes on";
  }
  EXPECT_EQ(pollers(), 1U);
  EXPECT_TRUE(link.is_polling());
}

}  // namespace
}  // namespace vela::testing
