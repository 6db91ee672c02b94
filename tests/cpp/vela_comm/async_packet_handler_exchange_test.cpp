// The exchanges of the transport: a request of a reply id is sent only once the one before it
// got its reply, waiting requests take their turns in order of arrival, other ids pass, and a
// request that would wait for itself or on the reader for another thread is refused; a hold that
// nothing ends lapses when it is given a time-out, and a kept one ends at a take that ends kept holds;
// a take that does not wait gets only a free exchange.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "test_support/thrown_message.h"
#include "transport_test_support.h"
#include "vela_comm/async_packet_handler.h"

namespace vela::testing {
namespace {

using milliseconds = AsyncPacketHandler::milliseconds;
using vela_test::message_of;
using vela_test::thrown_message;

class TransportExchanges : public TransportTest {
 protected:
  // The far end answers a request [id, n] with [id, n + 100], except the requests whose n the
  // test holds back: the test answers those itself (answer).
  void SetUp() override {
    TransportTest::SetUp();
    link.set_responder([this](const Bytes& request, LoopbackTransport& far_end) {
      const int n = std::to_integer<int>(request.at(1));
      if (!held(n)) {
        far_end.push_packet({std::to_integer<int>(request[0]), n + 100});
      }
    });
    connect();
  }

  void hold(int n) {
    const std::lock_guard lock(mutex);
    held_back.insert(n);
  }
  bool held(int n) {
    const std::lock_guard lock(mutex);
    return held_back.contains(n);
  }
  void answer(int id, int n) { link.push_packet({id, n + 100}); }

  // Sends [id, n] on another thread and waits for its reply (500 ms on a clock that stands
  // still: only a reply ends the wait).
  std::future<Bytes> request(int id, int n) {
    return on_other_thread([this, id, n] { return link.send_bytes_wait_reply(bytes({id, n}), milliseconds(500)); });
  }

  unsigned long waited(int id) const {
    const auto counts = link.waited_stats();
    const auto entry = counts.find(id);
    return entry == counts.end() ? 0 : entry->second;
  }

  // Waits until the link has carried `count` requests.
  void written(std::size_t count) {
    ASSERT_TRUE(eventually([&] { return link.written().size() >= count; }));
  }

 private:
  std::mutex mutex;
  std::set<int> held_back;  // mutex
};

TEST_F(TransportExchanges, ASecondRequestOfAnIdIsSentOnlyOnceTheFirstGotItsReply) {
  hold(1);
  auto first = request(6, 1);
  written(1);
  auto second = request(6, 2);
  // Sent at once (the fault), or waiting for its turn.
  ASSERT_TRUE(eventually([&] { return link.written().size() == 2 || waited(6) == 1; }));
  EXPECT_EQ(link.written(), std::vector<Bytes>{bytes({6, 1})}) << "the second request went out before the first's reply";
  answer(6, 1);
  EXPECT_EQ(finished(first, "the first request's reply"), bytes({6, 101}));
  EXPECT_EQ(finished(second, "the second request's reply"), bytes({6, 102}));
  EXPECT_EQ(link.written(), (std::vector<Bytes>{bytes({6, 1}), bytes({6, 2})}));
  EXPECT_EQ(link.waited_stats(), (std::unordered_map<int, unsigned long>{{6, 1}}));
}

TEST_F(TransportExchanges, RequestsOfOtherIdsDoNotWait) {
  hold(1);
  auto first = request(6, 1);
  written(1);
  EXPECT_EQ(link.send_bytes_wait_reply(bytes({7, 2}), milliseconds(500)), bytes({7, 102}));
  answer(6, 1);
  EXPECT_EQ(finished(first, "the first request's reply"), bytes({6, 101}));
  EXPECT_TRUE(link.waited_stats().empty());
}

TEST_F(TransportExchanges, WaitingRequestsTakeTheirTurnsInOrderOfArrival) {
  for (const int n : {1, 2, 3}) {
    hold(n);
  }
  auto first = request(6, 1);
  written(1);
  auto second = request(6, 2);
  ASSERT_TRUE(eventually([&] { return waited(6) == 1; }));
  auto third = request(6, 3);
  ASSERT_TRUE(eventually([&] { return waited(6) == 2; }));
  for (const int n : {1, 2, 3}) {
    SCOPED_TRACE(n);
    written(static_cast<std::size_t>(n));
    EXPECT_EQ(link.written().back(), bytes({6, n}));
    answer(6, n);
  }
  EXPECT_EQ(finished(first, "the first request's reply"), bytes({6, 101}));
  EXPECT_EQ(finished(second, "the second request's reply"), bytes({6, 102}));
  EXPECT_EQ(finished(third, "the third request's reply"), bytes({6, 103}));
}

TEST_F(TransportExchanges, ARequestOfItsOwnIdFromACollectorIsRefused) {
  std::string refusal;
  link.send_bytes_wait_reply(
      bytes({6, 1}),
      [&](Bytes) {
        refusal = thrown_message([&] { link.send_bytes_wait_reply(bytes({6, 2}), milliseconds(500)); });
        return true;
      },
      milliseconds(500));
  EXPECT_EQ(refusal, "a request of 6 cannot be sent while this thread awaits a reply of that id - send it once "
                     "that wait has ended");
  EXPECT_EQ(link.written(), std::vector<Bytes>{bytes({6, 1})});
  // The step it names: the exchange was handed on when the collection ended.
  EXPECT_EQ(link.send_bytes_wait_reply(bytes({6, 3}), milliseconds(500)), bytes({6, 103}));
}

// On the reader a request that awaits its reply (packet 9), or one sent in a lapsing hold, as
// one answered by a stream of unawaited packets is (packet 10), is refused while another thread
// holds the exchange; the latter goes once that thread's request has its reply, as the refusal says.
TEST_F(TransportExchanges, TheReaderDoesNotWaitForAnotherThreadsExchange) {
  std::mutex outcomes_mutex;
  std::vector<std::string> outcomes;  // outcomes_mutex; "sent" or the refusal, one per packet 9 or 10
  link.setOnReceive([&](std::span<const std::byte> packet) {
    std::string outcome = "sent";
    try {
      if (packet[0] == std::byte{9}) {
        link.send_bytes_wait_reply(bytes({6, 2}), milliseconds(0));
      } else if (packet[0] == std::byte{10}) {
        const AsyncPacketHandler::ExchangeScope turn(link, 6, milliseconds(500));
        link.send_bytes(bytes({6, 3}));
      } else {
        return true;
      }
    } catch (const app_utils::Exception& error) {
      outcome = message_of(error);
    }
    const std::lock_guard lock(outcomes_mutex);
    outcomes.push_back(outcome);
    return true;
  });
  const auto reader_asks = [&](int form) {
    std::size_t before = 0;
    {
      const std::lock_guard lock(outcomes_mutex);
      before = outcomes.size();
    }
    link.push_packet({form});
    EXPECT_TRUE(eventually([&] {
      const std::lock_guard lock(outcomes_mutex);
      return outcomes.size() > before;
    })) << "the reader's request";
    const std::lock_guard lock(outcomes_mutex);
    return outcomes.back();
  };
  const std::string refusal =
      "a request of 6 cannot wait on the reader for the one of another thread to get its reply - send it again "
      "once that request has its reply or gave up, or from another thread";
  hold(1);
  auto first = request(6, 1);
  written(1);
  for (const int form : {9, 10}) {
    SCOPED_TRACE(form);
    EXPECT_EQ(reader_asks(form), refusal);
  }
  answer(6, 1);
  EXPECT_EQ(finished(first, "the first request's reply"), bytes({6, 101}));
  EXPECT_EQ(reader_asks(10), "sent");
  EXPECT_EQ(link.written(), (std::vector<Bytes>{bytes({6, 1}), bytes({6, 3})}));
}

TEST_F(TransportExchanges, AnAbandonedPollingCallGivesUpItsTurn) {
  hold(1);
  auto first = request(6, 1);
  written(1);
  std::promise<std::string> polled;
  std::atomic<bool> once{false};
  link.set_polling([&] {
    if (!once.exchange(true)) {
      polled.set_value(thrown_message([&] { link.send_bytes_wait_reply(bytes({6, 2}), milliseconds(500)); }));
    }
  });
  ASSERT_TRUE(eventually([&] { return waited(6) == 1; }));
  // What a client dropped in its own fault callback does on the reader.
  link.setOnReceive([&](std::span<const std::byte>) {
    link.abandon_polling_call();
    return true;
  });
  link.push_packet({9});
  auto given_up = polled.get_future();
  EXPECT_EQ(finished(given_up, "the abandoned polling call to give up"), "polling call abandoned while waiting for 6");
  link.reset_polling();
  answer(6, 1);
  EXPECT_EQ(finished(first, "the first request's reply"), bytes({6, 101}));
  EXPECT_EQ(link.send_bytes_wait_reply(bytes({6, 3}), milliseconds(500)), bytes({6, 103}));
  EXPECT_EQ(link.written(), (std::vector<Bytes>{bytes({6, 1}), bytes({6, 3})}));
}

// A hold that no thread ends (the reader's request answered by a stream) lapses as a reply wait
// with its time-out would give up: the next request of the id goes then, and the lapsed hold's
// end hands on nothing of that request's turn.
TEST_F(TransportExchanges, ALapsingHoldEndsAsAWaitWouldGiveUpAndItsEndThenHandsNothingOn) {
  link.set_real_time_floor(milliseconds(100));
  std::optional<AsyncPacketHandler::ExchangeScope> lapsing;
  lapsing.emplace(link, 6, milliseconds(500));
  // The requests' own waits must not end at that floor.
  link.set_real_time_floor(kHangLimit);
  hold(2);
  auto second = request(6, 2);
  written(1);
  EXPECT_EQ(link.written(), std::vector<Bytes>{bytes({6, 2})});
  lapsing.reset();
  const unsigned long waited_before = waited(6);
  auto third = request(6, 3);
  ASSERT_TRUE(eventually([&] { return link.written().size() == 2 || waited(6) == waited_before + 1; }));
  EXPECT_EQ(link.written().size(), 1U) << "the lapsed hold's end handed the second request's turn on";
  answer(6, 2);
  EXPECT_EQ(finished(second, "the second request's reply"), bytes({6, 102}));
  EXPECT_EQ(finished(third, "the third request's reply"), bytes({6, 103}));
}

// A kept hold (a collection whose end nothing waits for) and a take that ends kept holds (a
// move of the node): the take ends it at once, on the keeping thread too, and waits for any
// other hold; other takes still wait for a kept hold.
TEST_F(TransportExchanges, ATakeEndingKeptHoldsWaitsForAHoldUntilItIsKeptAndThenEndsIt) {
  link.set_real_time_floor(kHangLimit * 10);  // no hold lapses while the test looks
  std::optional<AsyncPacketHandler::ExchangeScope> collection;
  collection.emplace(link, 6, milliseconds(500));
  auto move = on_other_thread([this] {
    const AsyncPacketHandler::ExchangeScope move_turn(link, 6, AsyncPacketHandler::ExchangeScope::ending_kept);
    return true;
  });
  ASSERT_TRUE(eventually([&] { return waited(6) == 1 || has_returned(move); }));
  EXPECT_FALSE(has_returned(move)) << "the take ended a hold not kept";
  collection->keep();
  EXPECT_TRUE(finished(move, "the take"));
  collection.reset();  // hands nothing on: the next request goes at once
  EXPECT_EQ(link.send_bytes_wait_reply(bytes({6, 3}), milliseconds(500)), bytes({6, 103}));
  EXPECT_EQ(waited(6), 1U);
}

TEST_F(TransportExchanges, OnTheKeepingThreadATakeEndingKeptHoldsEndsItsOwnKeptHold) {
  link.set_real_time_floor(kHangLimit * 10);
  AsyncPacketHandler::ExchangeScope collection(link, 6, milliseconds(500));
  collection.keep();
  {
    const AsyncPacketHandler::ExchangeScope move_turn(link, 6, AsyncPacketHandler::ExchangeScope::ending_kept);
  }
  EXPECT_EQ(link.send_bytes_wait_reply(bytes({6, 3}), milliseconds(500)), bytes({6, 103}));
  EXPECT_EQ(waited(6), 0U);
}

TEST_F(TransportExchanges, OtherTakesWaitForAKeptHold) {
  link.set_real_time_floor(kHangLimit * 10);
  std::optional<AsyncPacketHandler::ExchangeScope> collection;
  collection.emplace(link, 6, milliseconds(500));
  collection->keep();
  auto second = request(6, 2);
  ASSERT_TRUE(eventually([&] { return waited(6) == 1 || !link.written().empty(); }));
  EXPECT_TRUE(link.written().empty()) << "the request went beside the kept hold";
  collection.reset();
  EXPECT_EQ(finished(second, "the second request's reply"), bytes({6, 102}));
}

// A take that does not wait, for a thread that holds what the holder may wait for: it gets a free
// exchange and not a held one, whose request goes on as it was; what it got, others wait for.
TEST_F(TransportExchanges, ATryTakeGetsOnlyAFreeExchange) {
  hold(1);
  auto first = request(6, 1);
  written(1);
  EXPECT_FALSE(AsyncPacketHandler::ExchangeScope::try_take(link, 6).has_value());
  answer(6, 1);
  EXPECT_EQ(finished(first, "the first request's reply"), bytes({6, 101}));
  std::optional<AsyncPacketHandler::ExchangeScope> taken = AsyncPacketHandler::ExchangeScope::try_take(link, 6);
  ASSERT_TRUE(taken.has_value());
  auto second = request(6, 2);
  ASSERT_TRUE(eventually([&] { return waited(6) == 1 || link.written().size() == 2; }));
  EXPECT_EQ(link.written(), std::vector<Bytes>{bytes({6, 1})}) << "a request went beside the taken exchange";
  taken.reset();
  EXPECT_EQ(finished(second, "the second request's reply"), bytes({6, 102}));
  EXPECT_EQ(waited(6), 1U);
}

}  // namespace
}  // namespace vela::testing
