// The length limit of the receive queues: packets that nobody takes keep only the newest ones
// of each reply id, the dropped ones are counted per id, and an awaited reply still reaches
// its waiter through a full queue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support/thrown_message.h"
#include "transport_test_support.h"
#include "vela_comm/async_packet_handler.h"

namespace vela::testing {
namespace {

using milliseconds = AsyncPacketHandler::milliseconds;
using Counts = std::unordered_map<int, unsigned long>;
using vela_test::thrown_message;

class TransportQueueLimit : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    connect();
  }

  // Pushes [id, 0] … [id, count - 1] and returns once the reader counted them all.
  void deliver(int id, int count) {
    const unsigned long before = link.received_stats()[id];
    for (int n = 0; n < count; ++n) {
      link.push_packet({id, n});
    }
    ASSERT_TRUE(eventually([&] { return link.received_stats()[id] == before + static_cast<unsigned long>(count); }));
    link.wait_background_thread(1);  // counted packets are queued within the same pass
  }

  std::vector<Bytes> take_all(int id) {
    std::vector<Bytes> packets;
    Bytes packet;
    while (link.pop_received_queue(id, packet)) {
      packets.push_back(packet);
    }
    return packets;
  }
};

TEST_F(TransportQueueLimit, ByDefaultAQueueHoldsAThousandAndTwentyFourPackets) {
  EXPECT_EQ(link.get_max_queued_packets(), 1024u);
  deliver(7, 1030);
  EXPECT_EQ(link.received_queue_size(7), 1024u);
  EXPECT_EQ(link.dropped_stats(), (Counts{{7, 6}}));
  Bytes oldest;
  ASSERT_TRUE(link.pop_received_queue(7, oldest));
  EXPECT_EQ(oldest, bytes({7, 6}));
}

TEST_F(TransportQueueLimit, AFullQueueKeepsTheNewestPacketsAndCountsTheDroppedOnesPerId) {
  link.set_max_queued_packets(3);
  deliver(7, 5);
  deliver(8, 2);
  EXPECT_EQ(link.dropped_stats(), (Counts{{7, 2}}));
  EXPECT_EQ(take_all(7), (std::vector<Bytes>{bytes({7, 2}), bytes({7, 3}), bytes({7, 4})}));
  EXPECT_EQ(take_all(8), (std::vector<Bytes>{bytes({8, 0}), bytes({8, 1})}));
  link.clear_dropped_stats();
  EXPECT_TRUE(link.dropped_stats().empty());
}

TEST_F(TransportQueueLimit, LoweringTheLimitTrimsTheQueuesAtOnce) {
  deliver(7, 4);
  deliver(8, 1);
  link.set_max_queued_packets(2);
  EXPECT_EQ(link.dropped_stats(), (Counts{{7, 2}}));
  EXPECT_EQ(take_all(7), (std::vector<Bytes>{bytes({7, 2}), bytes({7, 3})}));
  EXPECT_EQ(link.received_queue_size(8), 1u);
}

TEST_F(TransportQueueLimit, AnAwaitedReplyStillReachesItsWaiterThroughAFullQueue) {
  link.set_max_queued_packets(2);
  deliver(9, 2);
  link.set_responder([](const Bytes& request, LoopbackTransport& far_end) {
    far_end.push_packet({std::to_integer<int>(request[0]), 42});
  });
  const int reply_id = 9;
  link.send_bytes(bytes({9}), &reply_id);
  ASSERT_TRUE(eventually([&] { return link.received_stats()[9] == 3; }));
  link.wait_background_thread(1);
  // The reply pushed the oldest stale packet out; a waiter takes the other one first.
  EXPECT_EQ(link.dropped_stats(), (Counts{{9, 1}}));
  EXPECT_EQ(link.wait_for_reply(9, milliseconds(500)), bytes({9, 1}));
  EXPECT_EQ(link.wait_for_reply(9, milliseconds(500)), bytes({9, 42}));
}

TEST_F(TransportQueueLimit, AQueueOfNoPacketsIsRefused) {
  EXPECT_EQ(thrown_message([&] { link.set_max_queued_packets(0); }), "a receive queue must hold at least one packet");
  EXPECT_EQ(link.get_max_queued_packets(), 1024u);
}

}  // namespace
}  // namespace vela::testing
