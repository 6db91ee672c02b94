// The awaited count of announced replies: a wait that gives up withdraws only the announcement
// made for it, so series of waits after one announcement (bus scans, count and collecting
// forms) leave no negative count behind that would send the next announced reply past its
// waiter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>

#include "test_support/thrown_message.h"
#include "transport_test_support.h"
#include "vela_comm/async_packet_handler.h"

namespace vela::testing {
namespace {

using milliseconds = AsyncPacketHandler::milliseconds;
using vela_test::thrown_message;

constexpr int kId = 6;

// The far end answers [6, 1] with one reply [6, 10] and leaves every other request alone; the
// receive callback takes every packet offered to it, as a hub's clients take their packets.
class TransportAnnouncements : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    link.set_responder([](const Bytes& request, LoopbackTransport& far_end) {
      if (request == bytes({kId, 1})) {
        far_end.push_packet({kId, 10});
      }
    });
    connect();
  }

  // Runs the call on another thread and moves the clock until it returns; the far end's
  // answer is routed before the clock can end the wait that expects it.
  template <class Call>
  auto with_clock_running(Call call) {
    auto result = on_other_thread(std::move(call));
    return run_clock_until_returned(result);
  }

  // Sends [6, 2] (which the far end does not answer) announcing a reply, then delivers that
  // reply: whether it reached the queue (awaited) rather than the callback.
  bool next_announced_reply_is_awaited() {
    const int before = offered_to_callback.load();
    link.send_bytes(bytes({kId, 2}), &kId);
    link.push_packet({kId, 20});
    EXPECT_TRUE(eventually([&] { return link.received_queue_size(kId) == 1 || offered_to_callback.load() > before; }));
    return link.received_queue_size(kId) == 1 && offered_to_callback.load() == before;
  }

  const OfferedCount offered_to_callback{link};
};

TEST_F(TransportAnnouncements, AWaitThatGivesUpWithdrawsItsOwnAnnouncement) {
  const Bytes reply = with_clock_running([this] { return link.send_bytes_wait_reply(bytes({kId, 3}), milliseconds(-100)); });
  EXPECT_TRUE(reply.empty());
  // Nothing is awaited any more: an unasked packet goes to the callback, not to the queue.
  link.push_packet({kId, 30});
  ASSERT_TRUE(eventually([&] { return offered_to_callback.load() == 1; }));
  EXPECT_EQ(link.received_queue_size(kId), 0u);
}

// The clock stands still, so only the real-time floor ends the wait; a reply that comes after it
// (a node that answers late) answers nobody, and the callback takes it.
TEST_F(TransportAnnouncements, AWaitEndedByTheRealTimeFloorWithdrawsItsAnnouncement) {
  link.set_real_time_floor(milliseconds(20));
  EXPECT_EQ(thrown_message([this] { link.send_bytes_wait_reply(bytes({kId, 3}), milliseconds(10)); }),
            "failed real-time timeout waiting for 6 at 0ns");
  link.push_packet({kId, 30});
  ASSERT_TRUE(eventually([&] { return offered_to_callback.load() == 1 || link.received_queue_size(kId) == 1; }));
  EXPECT_EQ(offered_to_callback.load(), 1);
  EXPECT_EQ(link.received_queue_size(kId), 0u);
}

// A request that will get no reply (never written: the link was closed, or the write failed and
// closed it; or the link closed while its wait ran) leaves nothing awaited: once the link is open
// again, an unasked packet of its id goes to the callback, as a late answer to an earlier request
// must, and not to a queue that nobody reads.
struct UnansweredRequest {
  const char* name;
  std::function<std::string(LoopbackTransport&)> request;  // the request's error
  const char* error;
};

class UnansweredRequests : public TransportAnnouncements, public ::testing::WithParamInterface<UnansweredRequest> {};

TEST_P(UnansweredRequests, LeaveNoAnnouncementOnceTheLinkIsOpenAgain) {
  EXPECT_EQ(GetParam().request(link), GetParam().error);
  link.set_write_error("");
  if (!link.is_connected()) {
    connect();
  }
  link.push_packet({kId, 20});
  ASSERT_TRUE(eventually([&] { return offered_to_callback.load() > 0 || link.received_queue_size(kId) > 0; }));
  EXPECT_EQ(offered_to_callback.load(), 1);
  EXPECT_EQ(link.received_queue_size(kId), 0u);
  EXPECT_TRUE(next_announced_reply_is_awaited()) << "an announcement made on the open link counts";
}

INSTANTIATE_TEST_SUITE_P(
    ClosedLinks, UnansweredRequests,
    ::testing::Values(
        UnansweredRequest{"SentOnAClosedLink",
                          [](LoopbackTransport& link) {
                            link.disconnect(true);
                            return thrown_message(
                                [&] { link.send_bytes_wait_reply(bytes({kId, 2}), milliseconds(100)); });
                          },
                          "Client is not connected - please connect first"},
        UnansweredRequest{"WhoseWriteFails",
                          [](LoopbackTransport& link) {
                            link.set_write_error("write failed");
                            return thrown_message([&] { link.send_bytes(bytes({kId, 2}), &kId); });
                          },
                          "write failed"},
        UnansweredRequest{"AwaitedAsTheLinkCloses",
                          [](LoopbackTransport& link) {
                            auto waiting = std::async(std::launch::async, [&link] {
                              return thrown_message(
                                  [&] { link.send_bytes_wait_reply(bytes({kId, 2}), milliseconds(100)); });
                            });
                            EXPECT_TRUE(eventually([&] { return link.written().size() == 1; }));
                            link.disconnect(true);
                            return waiting.get();
                          },
                          "connection was lost while waiting for 6"}),
    [](const ::testing::TestParamInfo<UnansweredRequest>& info) { return std::string(info.param.name); });

TEST_F(TransportAnnouncements, SeriesOfWaitsAfterOneAnnouncementLeaveNoNegativeCount) {
  struct Case {
    const char* name;
    std::function<void(LoopbackTransport&)> exchange;
  };
  const Case cases[] = {
      {"collection that gives up",
       [](LoopbackTransport& link) {
         std::vector<Bytes> collected;
         link.send_bytes_wait_reply(
             bytes({kId, 1}),
             [&](Bytes reply) {
               collected.push_back(std::move(reply));
               return false;
             },
             milliseconds(-100));
         EXPECT_EQ(collected, std::vector<Bytes>{bytes({kId, 10})});
       }},
      {"count form with waits that give up",
       [](LoopbackTransport& link) {
         EXPECT_EQ(link.send_bytes_wait_reply(bytes({kId, 1}), std::size_t{3}, milliseconds(-100)),
                   (std::vector<Bytes>{bytes({kId, 10}), Bytes{}, Bytes{}}));
       }},
      {"collection that times out",
       [](LoopbackTransport& link) {
         EXPECT_THAT(thrown_message([&] {
                       link.send_bytes_wait_reply(bytes({kId, 1}), [](Bytes) { return false; }, milliseconds(100));
                     }),
                     ::testing::HasSubstr("timed out waiting for 6 after 100ms"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    with_clock_running([&] {
      c.exchange(link);
      return true;
    });
    link.clear_received_queue(kId);
    EXPECT_TRUE(next_announced_reply_is_awaited());
    link.clear_received_queue(kId);
  }
}

TEST_F(TransportAnnouncements, AWaitWithNothingOutstandingLeavesAnotherCallersAnnouncement) {
  // A count form takes its one reply, then its second wait runs on...
  auto replies = on_other_thread(
      [this] { return link.send_bytes_wait_reply(bytes({kId, 1}), std::size_t{2}, milliseconds(-100)); });
  ASSERT_TRUE(eventually([&] { return link.received_stats()[kId] == 1 && link.received_queue_size(kId) == 0; }));
  // ...while another caller announces a reply of the same id, and then that wait gives up.
  link.send_bytes(bytes({kId, 2}), &kId);
  EXPECT_EQ(run_clock_until_returned(replies), (std::vector<Bytes>{bytes({kId, 10}), Bytes{}}));
  // The other caller's reply still goes straight to its queue.
  link.push_packet({kId, 20});
  ASSERT_TRUE(eventually([&] { return link.received_queue_size(kId) == 1 || offered_to_callback.load() > 0; }));
  EXPECT_EQ(link.received_queue_size(kId), 1u);
  EXPECT_EQ(offered_to_callback.load(), 0);
}

}  // namespace
}  // namespace vela::testing
