// The messaging half of the transport: reply ids, sending under the send lock, routing of
// received packets, the send-and-wait forms, receive queues, statistics and their reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gateway_link.h"
#include "held_write.h"
#include "test_support/finished.h"
#include "test_support/thrown_message.h"
#include "transport_test_support.h"
#include "vela_comm/async_packet_handler.h"

namespace vela::testing {
namespace {

using ::testing::HasSubstr;
using milliseconds = AsyncPacketHandler::milliseconds;
using vela_test::thrown_message;

// ---- Reply ids ---------------------------------------------------------------------------

TEST(TransportReplyIds, TextsFollowTheBaseRules) {
  const auto owned = std::make_unique<LoopbackTransport>();  // see TransportTest
  const LoopbackTransport& link = *owned;
  const struct {
    int id;
    const char* text;
  } cases[] = {{13, "13"}, {12 * 256 + 13, "13[12]"}, {0, "0"}, {65536 + 13, "113"}, {255 * 256 + 255, "255[255]"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(link.reply_id_to_str(c.id), c.text);
  }
  EXPECT_EQ(AsyncPacketHandler::make_reply_id(12, 13), 12 * 256 + 13);
  EXPECT_EQ(link.extract_packet_id(12 * 256 + 13), 13);
  EXPECT_EQ(link.extract_source_id(12 * 256 + 13), 12);
}

TEST(TransportReplyIds, MessageIdIsItsFirstByteAndAnEmptyMessageHasNone) {
  const auto owned = std::make_unique<LoopbackTransport>();  // see TransportTest
  const LoopbackTransport& link = *owned;
  const Bytes message = bytes({230, 1, 2});
  EXPECT_EQ(link.to_reply_identifier(message), 230);
  EXPECT_EQ(thrown_message([&] { link.to_reply_identifier(Bytes{}); }), "");
}

// ---- Sending -----------------------------------------------------------------------------

class TransportSending : public TransportTest {};

TEST_F(TransportSending, WritesTheMessageAndCountsItUnderItsOwnId) {
  connect();
  EXPECT_EQ(link.send_bytes(bytes({7, 1, 2})), 7);
  const int announced = 300;
  EXPECT_EQ(link.send_bytes(bytes({7}), &announced), 300);
  EXPECT_EQ(link.written(), (std::vector<Bytes>{bytes({7, 1, 2}), bytes({7})}));
  EXPECT_EQ(link.sent_stats(), (std::unordered_map<int, unsigned long>{{7, 2}}));
}

// A write that finds another thread's write under way waits for it to end, and is counted; one
// that finds the link free is not.
TEST_F(TransportSending, CountsTheWritesThatWaitedForAnotherThreadsWrite) {
  connect();
  HeldWrite held(link);
  auto first = held.send(bytes({7, 1}));
  auto second = on_other_thread([this] { link.send_bytes(bytes({8, 1})); });
  EXPECT_TRUE(eventually([&] { return link.send_lock_waits() == 1; })) << "the second write waits for the first";
  held.let_go();
  EXPECT_EQ(finished(first, "the held write"), "");
  finished(second, "the write that waited");
  link.send_bytes(bytes({9, 1}));
  EXPECT_EQ(link.send_lock_waits(), 1U) << "a write on a free link waits for nothing";
  EXPECT_EQ(link.written(), (std::vector<Bytes>{bytes({7, 1}), bytes({8, 1}), bytes({9, 1})}));
}

TEST_F(TransportSending, AnnouncedReplyIsQueuedEvenWhenItComesDuringTheWrite) {
  const OfferedCount offered(link);
  link.set_responder([](const Bytes& request, LoopbackTransport& far_end) { far_end.push_packet({std::to_integer<int>(request[0]), 0}); });
  connect();
  const int id = 9;
  link.send_bytes(bytes({9, 1}), &id);
  ASSERT_TRUE(eventually([&] { return link.received_queue_size(9) == 1; }));
  EXPECT_EQ(offered.load(), 0);

  // The same reply without an announcement belongs to the callback.
  link.send_bytes(bytes({9, 1}));
  ASSERT_TRUE(eventually([&] { return offered.load() == 1; }));
  EXPECT_EQ(link.received_queue_size(9), 1u);
  EXPECT_EQ(link.received_stats().at(9), 2u);
}

// Refuses messages longer than 3 bytes, as the hub refuses oversized ones.
class ValidatingTransport : public LoopbackTransport {
 public:
  // Every level of a transport stops the threads before its own part goes.
  ~ValidatingTransport() override { disconnect(true); }
  void validate_message_pre_send(std::span<const std::byte> message) const override {
    if (message.size() > 3) {
      THROW_APP_EXCEPTION("message too long");
    }
  }
};

TEST(TransportSendingRefused, RefusedMessageLeavesNothingBehind) {
  const auto owned = std::make_unique<ValidatingTransport>();  // see TransportTest
  ValidatingTransport& link = *owned;
  link.set_time_source(std::make_shared<ManualClock>());
  const OfferedCount offered(link);
  ASSERT_TRUE(link.connect());
  const int id = 4;
  EXPECT_EQ(thrown_message([&] { link.send_bytes(bytes({4, 1, 2, 3}), &id); }), "message too long");
  EXPECT_TRUE(link.written().empty());
  EXPECT_TRUE(link.sent_stats().empty());
  // Nothing was announced: the reply goes to the callback.
  link.push_packet({4, 0});
  EXPECT_TRUE(eventually([&] { return offered.load() == 1; }));
  EXPECT_EQ(link.received_queue_size(4), 0u);
}

TEST_F(TransportSending, EmptyMessageFailsAfterItsReplyWasAnnounced) {
  const OfferedCount offered(link);
  connect();
  const int id = 4;
  EXPECT_EQ(thrown_message([&] { link.send_bytes(Bytes{}, &id); }), "");
  link.push_packet({4, 0});
  ASSERT_TRUE(eventually([&] { return link.received_queue_size(4) == 1; }));
  EXPECT_EQ(offered.load(), 0);
}

TEST_F(TransportSending, MessageBeyondThePacketLimitIsRefused) {
  connect();
  const int id = 1;
  EXPECT_EQ(thrown_message([&] { link.send_bytes(Bytes(70000, std::byte{1}), &id); }),
            "message of 70000 bytes exceeds the packet limit of 65535 bytes");
  EXPECT_TRUE(link.sent_stats().empty());
}

TEST_F(TransportSending, StoredReaderErrorReachesTheNextSenderOnce) {
  connect();
  link.fail_next_read("read failed");
  // The reader's error path closes the link.
  ASSERT_TRUE(eventually([&] { return link.disconnect_calls() == 1; }));
  link.wait_background_thread(2);  // the error is stored once its iteration ends
  const Bytes message = bytes({7});
  EXPECT_EQ(thrown_message([&] { link.send_bytes(message); }), "read failed");
  EXPECT_EQ(thrown_message([&] { link.send_bytes(message); }), "Client is not connected - please connect first");
}

TEST_F(TransportSending, FailedWriteOnTheConstructingThreadDisconnectsAndRethrows) {
  int disconnects = 0;
  link.setOnDisconnect([&] { ++disconnects; });
  connect();
  link.set_write_error("not all bytes written: 0 vs 3");
  EXPECT_EQ(thrown_message([&] { link.send_bytes(bytes({7, 1, 2})); }), "not all bytes written: 0 vs 3");
  EXPECT_FALSE(link.is_connected());
  EXPECT_FALSE(link.has_background_thread());
  EXPECT_EQ(disconnects, 1);
  // The error was raised once; the next send meets the closed link.
  link.set_write_error("");
  EXPECT_EQ(thrown_message([&] { link.send_bytes(bytes({7})); }), "Client is not connected - please connect first");
  EXPECT_EQ(link.sent_stats().at(7), 2u);
}

// A request that never left (its write failed, or the port was closed) awaits no reply: a packet
// of its reply id that comes once the link is up again goes to the callback (a node's late answer
// to an earlier request, say), as it would had the request never been asked.
TEST_F(TransportSending, AReplyAnnouncedByAFailedWriteIsAwaitedNoMore) {
  const OfferedCount offered(link);
  connect();
  const int id = 4;
  link.set_write_error("write failed");
  EXPECT_EQ(thrown_message([&] { link.send_bytes(bytes({4, 1}), &id); }), "write failed");
  link.set_write_error("");
  EXPECT_EQ(thrown_message([&] { link.send_bytes(bytes({4, 1}), &id); }),
            "Client is not connected - please connect first");
  connect();
  for (int arrived = 1; arrived <= 2; ++arrived) {
    SCOPED_TRACE(arrived);
    link.push_packet({4, 0});
    EXPECT_TRUE(eventually([&] { return offered.load() == arrived; })) << offered.load();
  }
  EXPECT_EQ(link.received_queue_size(4), 0u);
}

// A caller's thread other than the constructing one: an asynchronous call's task, say.
TEST_F(TransportSending, FailedWriteOnAnotherCallersThreadDisconnectsAndRethrows) {
  connect();
  link.set_write_error("write failed");
  auto sent = on_other_thread([&] { return thrown_message([&] { link.send_bytes(bytes({7, 1})); }); });
  EXPECT_EQ(finished(sent, "the send with the failing write"), "write failed");
  EXPECT_FALSE(link.is_connected());
}

TEST_F(TransportSending, FailedWriteOnThePollingThreadIsDropped) {
  connect();
  link.set_write_error("write failed");
  std::atomic<int> sends{0};
  link.set_polling([&] {
    link.send_bytes(bytes({7, 1}));
    ++sends;
  });
  ASSERT_TRUE(eventually([&] { return sends.load() > 0; })) << "the polling thread's send raised";
  EXPECT_TRUE(link.is_connected());
}

// A request of the polling thread whose write failed was never asked: it waits for no answer, and
// owes none that a later request would have to ask the device past.
TEST_F(TransportSending, APollingRequestWhoseWriteFailedOwesNoAnswer) {
  connect();
  link.set_write_error("write failed");
  struct Request {
    std::atomic<bool> asked{false};
    std::promise<std::string> outcome;
  };
  const auto request = std::make_shared<Request>();
  auto outcome = request->outcome.get_future();
  link.set_polling([this, request] {
    if (!request->asked.exchange(true)) {
      request->outcome.set_value(
          thrown_message([this] { link.send_bytes_wait_reply(bytes({7, 1}), milliseconds(100)); }));
    }
  });
  const std::string error = run_clock_until_returned(outcome);
  link.reset_polling();
  EXPECT_EQ(error, "write failed");
  EXPECT_EQ(link.owed_answers(7), 0U);
}

// The thread that waits for the send lock while the constructing thread's write fails.
enum class BlockedSender { Polling, RunInLoop };

class TransportFailedWrite : public TransportTest, public ::testing::WithParamInterface<BlockedSender> {};

TEST_P(TransportFailedWrite, DisconnectsAfterReleasingTheSendLock) {
  std::atomic<bool> main_in_write{false};
  std::atomic<bool> other_sending{false};
  std::atomic<int> other_sends{0};
  // Sends once, while the constructing thread holds the send lock in its failing write. Once
  // other_sending is set this thread goes on to take the send lock, so a failing write that
  // disconnected before releasing the lock would deadlock whenever the thread got there.
  const auto send_from_other_thread = [&] {
    if (other_sends.load() == 0 && eventually([&] { return main_in_write.load(); })) {
      other_sending = true;
      link.send_bytes(bytes({238}));
      ++other_sends;
    }
  };
  connect();
  link.set_write_hook([&] {
    if (link.is_on_main_thread()) {
      main_in_write = true;
      EXPECT_TRUE(eventually([&] { return other_sending.load(); }));
      THROW_APP_EXCEPTION("write failed");
    }
  });
  if (GetParam() == BlockedSender::Polling) {
    link.set_polling(send_from_other_thread);
  } else {
    link.setRunInLoop(send_from_other_thread, milliseconds(0));
    clock->advance(1ms);
  }
  // Fails; disconnecting joins the other thread, which needs the send lock to finish.
  EXPECT_EQ(thrown_message([&] { link.send_bytes(bytes({7})); }), "write failed");
  EXPECT_FALSE(link.is_connected());
  EXPECT_EQ(other_sends.load(), 1);
  EXPECT_FALSE(link.is_polling());
  EXPECT_FALSE(link.has_background_thread());
}

INSTANTIATE_TEST_SUITE_P(BlockedSenders, TransportFailedWrite,
                         ::testing::Values(BlockedSender::Polling, BlockedSender::RunInLoop));

// A caller's write that fails after another thread connected the link anew: the connection it
// was written on is gone (or there was none, and the write was refused), and the one that thread
// made is not the write's to close.
struct WriteBesideAConnection {
  const char* name;
  bool up_while_written;  // else the link is down when the write is made, as it refuses
  const char* error;
};

class TransportWriteBesideAConnection : public TransportTest,
                                        public ::testing::WithParamInterface<WriteBesideAConnection> {};

TEST_P(TransportWriteBesideAConnection, ClosesNotTheConnectionMadeMeanwhile) {
  HeldWrite write(link);
  if (GetParam().up_while_written) {
    connect();
  }
  auto sent = write.send(bytes({7, 1}));
  if (GetParam().up_while_written) {
    link.disconnect(false);
  }
  connect();
  write.fail_with(GetParam().error);
  EXPECT_EQ(finished(sent, "the held send"), GetParam().error);
  EXPECT_TRUE(link.is_connected());
  EXPECT_TRUE(link.has_background_thread());
  EXPECT_EQ(link.disconnect_calls(), GetParam().up_while_written ? 1 : 0);
  EXPECT_NO_THROW(link.send_bytes(bytes({7, 2})));
}

INSTANTIATE_TEST_SUITE_P(
    Writes, TransportWriteBesideAConnection,
    ::testing::Values(WriteBesideAConnection{"FailedOnAClosedConnection", true, "write failed"},
                      WriteBesideAConnection{"RefusedWhileDown", false, "Client is not connected - please connect first"}),
    [](const auto& info) { return std::string(info.param.name); });

// A write that fails while another thread connects cannot tell which connection it failed on:
// it closes none, and the connection goes on.
TEST_F(TransportSending, AWriteThatFailsWhileAnotherThreadConnectsClosesNothing) {
  HeldWrite write(link);
  auto sent = write.send(bytes({7, 1}));
  std::string error;
  link.set_opened_hook([&] {
    write.fail_with("Client is not connected - please connect first");
    error = finished(sent, "the held send");
  });
  EXPECT_TRUE(link.connect());
  EXPECT_EQ(error, "Client is not connected - please connect first");
  EXPECT_TRUE(link.is_connected());
  EXPECT_TRUE(link.has_background_thread());
  EXPECT_EQ(link.disconnect_calls(), 0);
}

// A write that failed on the link's connection finds it still there, and another thread then
// disconnects and connects again before the write closes anything: the new connection is not the
// write's to close. The other thread goes at the write's look at whether the link is read, which
// follows its look at the connection.
TEST_F(TransportSending, AFailedWriteClosesNotAConnectionMadeAfterItFoundItsOwn) {
  connect();
  std::atomic<bool> write_failed{false};
  link.set_write_hook([&] {
    if (link.is_on_main_thread()) {
      write_failed = true;
      THROW_APP_EXCEPTION("write failed");
    }
  });
  bool reconnected = false;
  link.set_read_check_hook([&] {
    if (link.is_on_main_thread() && write_failed.exchange(false)) {
      reconnected = finished(on_other_thread([&] {
                               link.disconnect(false);
                               return link.connect();
                             }),
                             "the other thread's new connection");
    }
  });
  EXPECT_EQ(thrown_message([&] { link.send_bytes(bytes({7, 1})); }), "write failed");
  link.set_read_check_hook({});
  link.set_write_hook({});
  EXPECT_TRUE(reconnected);
  EXPECT_TRUE(link.is_connected());
  EXPECT_TRUE(link.has_background_thread());
  EXPECT_EQ(link.disconnect_calls(), 1) << "only the other thread's disconnect closes the link";
  EXPECT_NO_THROW(link.send_bytes(bytes({7, 2})));
}

// Holds a caller's look at the transport's stored error, once its own write failed, until the
// test lets it go: the moment another caller's send may look first.
class HeldErrorLookTransport : public LoopbackTransport {
 public:
  ~HeldErrorLookTransport() override { disconnect(true); }

  void process_background_thread_exception() override {
    if (std::exchange(held_here, false)) {
      entered.set_value();
      require_ended(released.wait_for(kHangLimit) == std::future_status::ready, "the held look's release");
    }
    LoopbackTransport::process_background_thread_exception();
  }

  static thread_local bool held_here;  // set by the failing write on its own thread
  std::promise<void> entered;
  std::promise<void> release;

 private:
  std::shared_future<void> released = release.get_future().share();
};
thread_local bool HeldErrorLookTransport::held_here = false;

// A caller's failed write raises its own error to that caller, whatever another caller sends
// meanwhile; the other caller meets the link that the failed write closed.
TEST(TransportFailedWriteBesideASend, EachCallerMeetsItsOwnError) {
  const auto owned = std::make_unique<HeldErrorLookTransport>();  // see TransportTest
  HeldErrorLookTransport& link = *owned;
  link.set_time_source(std::make_shared<ManualClock>());
  ASSERT_TRUE(link.connect());
  std::atomic<bool> fail{true};
  link.set_write_hook([&] {
    if (fail.exchange(false)) {
      HeldErrorLookTransport::held_here = true;
      THROW_APP_EXCEPTION("write failed");
    }
  });
  auto failing = std::async(std::launch::async, [&] { return thrown_message([&] { link.send_bytes(bytes({7, 1})); }); });
  std::future<void> entered = link.entered.get_future();
  ASSERT_TRUE(eventually([&] { return has_returned(failing) || has_returned(entered); }))
      << "the failing send neither returned nor looked at the stored error";
  const std::string other = thrown_message([&] { link.send_bytes(bytes({7, 2})); });
  link.release.set_value();
  EXPECT_EQ(finished(failing, "the failing send"), "write failed");
  EXPECT_EQ(other, "Client is not connected - please connect first");
  link.set_write_hook({});
}

// ---- Routing -----------------------------------------------------------------------------

TEST(TransportRouting, CallbackSeesWholePacketsAndTheQueueTheNarrowedOnes) {
  const auto clock = std::make_shared<ManualClock>();
  const auto owned = std::make_unique<WrappingLink>();  // see TransportTest
  WrappingLink& link = *owned;
  link.set_time_source(clock);
  std::vector<Bytes> offered;
  std::mutex offered_mutex;
  link.setOnReceive([&](std::span<const std::byte> packet) {
    const std::lock_guard lock(offered_mutex);
    offered.emplace_back(packet.begin(), packet.end());
    return packet.size() == 5;  // consumes only the first packet below
  });
  ASSERT_TRUE(link.connect());
  link.receive_rate_read_reset(5 * 256 + 235);
  link.push_packet({34, 5, 235, 1, 2});
  link.push_packet({34, 5, 235, 3});
  ASSERT_TRUE(eventually([&] { return link.received_queue_size(5 * 256 + 235) == 1; }));
  {
    const std::lock_guard lock(offered_mutex);
    EXPECT_EQ(offered, (std::vector<Bytes>{bytes({34, 5, 235, 1, 2}), bytes({34, 5, 235, 3})}));
  }
  Bytes queued;
  ASSERT_TRUE(link.pop_received_queue(5 * 256 + 235, queued));
  EXPECT_EQ(queued, bytes({235, 3}));
  // Counts and byte rates include the consumed packet and the wrap bytes.
  EXPECT_EQ(link.received_stats(), (std::unordered_map<int, unsigned long>{{5 * 256 + 235, 2}}));
  clock->advance(2000ms);
  EXPECT_FLOAT_EQ(link.receive_rate_read_reset(5 * 256 + 235), 9 * 1000.0f / 2000.0f);
  EXPECT_EQ(link.reply_id_to_str(5 * 256 + 235), "235[5]");
}

TEST(TransportQueues, QueriesOfUnknownIdsCreateNothing) {
  const auto owned = std::make_unique<LoopbackTransport>();  // see TransportTest
  LoopbackTransport& link = *owned;
  Bytes out = bytes({1});
  EXPECT_FALSE(link.pop_received_queue(3, out));
  EXPECT_EQ(out, bytes({1}));
  link.clear_received_queue(3);
  EXPECT_EQ(link.received_queue_size(3), 0u);
  EXPECT_EQ(link.received_queues_size(), 0u);
}

TEST_F(TransportTest, QueuesKeepArrivalOrderUntilCleared) {
  connect();
  link.push_packet({3, 1});
  link.push_packet({3, 2});
  link.push_packet({4, 1});
  ASSERT_TRUE(eventually([&] { return link.received_queues_size() == 3; }));
  Bytes out;
  ASSERT_TRUE(link.pop_received_queue(3, out));
  EXPECT_EQ(out, bytes({3, 1}));
  link.clear_received_queue(3);
  EXPECT_EQ(link.received_queue_size(3), 0u);
  EXPECT_EQ(link.received_queue_size(4), 1u);
  link.clear_received_queues();
  EXPECT_EQ(link.received_queues_size(), 0u);
}

// ---- Send and wait -----------------------------------------------------------------------

class TransportSendAndWait : public TransportTest {
 protected:
  // The far end answers each request with `replies` packets [id, n].
  void answer_with(int replies) {
    link.set_responder([replies](const Bytes& request, LoopbackTransport& far_end) {
      for (int n = 0; n < replies; ++n) {
        far_end.push_packet({std::to_integer<int>(request[0]), n});
      }
    });
  }
};

TEST_F(TransportSendAndWait, SingleReplyFormReturnsTheReply) {
  answer_with(1);
  connect();
  EXPECT_EQ(link.send_bytes_wait_reply(bytes({6, 9}), milliseconds(500)), bytes({6, 0}));
  const int other_id = 6;
  EXPECT_EQ(link.send_bytes_wait_reply(bytes({6, 9}), &other_id, milliseconds(500)), bytes({6, 0}));
}

TEST_F(TransportSendAndWait, EveryFormDropsAndCountsWhatWasQueuedBeforeItsRequest) {
  answer_with(2);
  connect();
  const struct {
    const char* form;
    std::function<std::vector<Bytes>()> call;
    std::size_t replies_left;  // in the queue, once both replies have arrived
  } forms[] = {
      {"single reply", [&] { return std::vector<Bytes>{link.send_bytes_wait_reply(bytes({6}), milliseconds(500))}; },
       1},
      // The second reply is not announced, but no callback takes it.
      {"count", [&] { return link.send_bytes_wait_reply(bytes({6}), std::size_t{2}, milliseconds(500)); }, 0},
      {"collector",
       [&] {
         std::vector<Bytes> collected;
         link.send_bytes_wait_reply(
             bytes({6}),
             [&](Bytes reply) {
               collected.push_back(std::move(reply));
               return collected.size() == 2;
             },
             milliseconds(500));
         return collected;
       },
       0},
  };
  unsigned long stale = 0;
  for (const auto& form : forms) {
    SCOPED_TRACE(form.form);
    link.clear_received_queues();
    link.push_packet({6, 42});  // the late answer of an earlier exchange
    ASSERT_TRUE(eventually([&] { return link.received_queue_size(6) == 1; }));
    const std::vector<Bytes> replies = form.call();
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.front(), bytes({6, 0}));
    EXPECT_EQ(link.stale_stats(), (std::unordered_map<int, unsigned long>{{6, ++stale}}));
    // The single reply's call returns on the first reply: the second may still be on its way,
    // and must not land after the next form's queues were cleared.
    ASSERT_TRUE(eventually([&] { return link.received_queue_size(6) == form.replies_left; }));
  }
}

TEST_F(TransportSendAndWait, TheLateReplyOfARequestThatTimedOutIsNotTheNextOnesReply) {
  connect();
  auto timed_out = on_other_thread([&] {
    return thrown_message([&] { link.send_bytes_wait_reply(bytes({6, 1}), milliseconds(100)); });
  });
  EXPECT_THAT(run_clock_until_returned(timed_out), HasSubstr("timed out waiting for 6 after 100ms"));
  link.push_packet({6, 42});  // the far end answers after all
  ASSERT_TRUE(eventually([&] { return link.received_queue_size(6) == 1; }));
  answer_with(1);
  EXPECT_EQ(link.send_bytes_wait_reply(bytes({6, 2}), milliseconds(100)), bytes({6, 0}));
  EXPECT_EQ(link.stale_stats(), (std::unordered_map<int, unsigned long>{{6, 1}}));
  EXPECT_EQ(link.received_queue_size(6), 0u);
}

TEST_F(TransportSendAndWait, APacketArrivedBeforeTheRequestButQueuedAfterItIsNotItsReply) {
  answer_with(1);
  std::promise<void> entered;
  std::promise<void> leave;
  const std::shared_future<void> left = leave.get_future().share();
  std::atomic<bool> first{true};
  link.setOnReceive([&](std::span<const std::byte>) {
    if (first.exchange(false)) {
      entered.set_value();
      left.wait_for(kHangLimit);
    }
    return false;  // queued once the callback returns
  });
  connect();
  link.push_packet({6, 42});
  finished(entered.get_future(), "the reader to enter the receive callback");
  auto reply = on_other_thread([&] { return link.send_bytes_wait_reply(bytes({6}), milliseconds(500)); });
  ASSERT_TRUE(eventually([&] { return link.written().size() == 1; }));
  leave.set_value();
  EXPECT_EQ(finished(reply, "the request's reply"), bytes({6, 0}));
  EXPECT_EQ(link.stale_stats(), (std::unordered_map<int, unsigned long>{{6, 1}}));
}

TEST_F(TransportSendAndWait, CountOfZeroSendsAndReturnsAtOnce) {
  connect();
  EXPECT_TRUE(link.send_bytes_wait_reply(bytes({6}), std::size_t{0}, milliseconds(500)).empty());
  EXPECT_EQ(link.written(), std::vector<Bytes>{bytes({6})});
}

TEST_F(TransportSendAndWait, UnannouncedRepliesOfACountFormCanBeConsumedByTheCallback) {
  answer_with(2);
  std::mutex offered_mutex;
  std::vector<Bytes> offered;
  link.setOnReceive([&](std::span<const std::byte> packet) {
    const std::lock_guard lock(offered_mutex);
    offered.emplace_back(packet.begin(), packet.end());
    return true;
  });
  connect();
  auto replies = on_other_thread([&] { return link.send_bytes_wait_reply(bytes({6}), std::size_t{2}, milliseconds(-100)); });
  // Both replies are routed before the clock moves: the first to the announced wait, the
  // second to the callback, so the second wait gives up once the clock passes its 100 ms.
  EXPECT_EQ(run_clock_until_returned(replies), (std::vector<Bytes>{bytes({6, 0}), Bytes{}}));
  const std::lock_guard lock(offered_mutex);
  EXPECT_EQ(offered, std::vector<Bytes>{bytes({6, 1})});
}

TEST_F(TransportSendAndWait, CollectorTakesRepliesUntilItIsSatisfied) {
  answer_with(3);
  connect();
  std::vector<Bytes> collected;
  link.send_bytes_wait_reply(
      bytes({6}),
      [&](Bytes reply) {
        collected.push_back(std::move(reply));
        return collected.size() == 3;
      },
      milliseconds(500));
  EXPECT_EQ(collected, (std::vector<Bytes>{bytes({6, 0}), bytes({6, 1}), bytes({6, 2})}));
}

TEST_F(TransportSendAndWait, CollectionWithAPositiveTimeOutEndsWithTheTimeOut) {
  answer_with(2);
  connect();
  std::vector<Bytes> collected;
  auto done = on_other_thread([&] {
    return thrown_message([&] {
      link.send_bytes_wait_reply(
          bytes({6}),
          [&](Bytes reply) {
            collected.push_back(std::move(reply));
            return false;
          },
          milliseconds(100));
    });
  });
  // Both replies are collected before the clock moves; then the third wait times out.
  EXPECT_THAT(run_clock_until_returned(done), HasSubstr("timed out waiting for 6 after 100ms at"));
  EXPECT_EQ(collected, (std::vector<Bytes>{bytes({6, 0}), bytes({6, 1})}));
}

// ---- Statistics and reports --------------------------------------------------------------

TEST_F(TransportTest, ReportsListEveryIdInOrder) {
  connect();
  link.send_bytes(bytes({9}));
  link.send_bytes(bytes({7}));
  link.send_bytes(bytes({7}));
  link.push_packet({7, 0});
  link.push_packet({12, 0});
  ASSERT_TRUE(eventually([&] { return link.received_queues_size() == 2; }));
  ::testing::internal::CaptureStdout();
  link.print_comm_stats();
  link.print_sent_stats();
  link.print_received_stats();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "tx/rx stats @ 0ns\n7 2 / 1\n9 1 / 0\n12 0 / 1\n"
            "Sent stats @ 0ns\n7 2\n9 1\n"
            "Received stats @ 0ns\n7 1\n12 1\n");
  link.clear_sent_stats();
  link.clear_received_stats();
  EXPECT_TRUE(link.sent_stats().empty());
  EXPECT_TRUE(link.received_stats().empty());
}

TEST_F(TransportTest, ReceiveRateWithinOneMillisecondIsNotFinite) {
  link.receive_rate_read_reset(3);
  EXPECT_FALSE(std::isfinite(link.receive_rate_read_reset(3)));
}

// A reading on a new clock measures the time since the reading before on both clocks, each while
// it was installed, whether the new one stands behind the old one or ahead of it.
TEST_F(TransportTest, ReceiveRateAcrossANewClockCountsTheTimeOnBoth) {
  connect();
  link.receive_rate_read_reset(3);
  std::shared_ptr<ManualClock> current = clock;
  for (const auto new_start : {ManualClock::time_point{}, clock->current() + 24h}) {
    SCOPED_TRACE(new_start < clock->current() ? "behind" : "ahead");
    current->advance(500ms);
    const auto other = std::make_shared<ManualClock>(new_start);
    link.set_time_source(other);
    link.push_packet({3, 1, 2, 3});
    ASSERT_TRUE(eventually([&] { return link.received_queue_size(3) == 1; }));
    other->advance(1500ms);
    EXPECT_FLOAT_EQ(link.receive_rate_read_reset(3), 4 * 1000.0f / 2000.0f);
    link.clear_received_queue(3);
    current = other;
  }
}

// ---- Log lines ---------------------------------------------------------------------------

TEST_F(TransportTest, SendAndReceiveLogLines) {
  link.set_verbose(true);
  ::testing::internal::CaptureStdout();
  connect();
  link.send_bytes(bytes({7, 1, 2}));
  link.send_bytes(bytes({7, 1}));
  link.push_packet({5, 1, 2});
  ASSERT_TRUE(eventually([&] { return link.received_queue_size(5) == 1; }));
  link.disconnect(true);
  const std::string log = ::testing::internal::GetCapturedStdout();
  link.set_verbose(false);
  EXPECT_THAT(log, HasSubstr("vela::AsyncPacketHandler::connect\n"));
  EXPECT_THAT(log, HasSubstr("vela::AsyncPacketHandler::start_background_thread\n"));
  EXPECT_THAT(log, HasSubstr("vela::AsyncPacketHandler::background_loop start\n"));
  EXPECT_THAT(log, HasSubstr(" sending message with id 7 (3 B)\n"));
  EXPECT_THAT(log, HasSubstr(" sending message with id 7 7 1\n"));
  EXPECT_THAT(log, HasSubstr("vela::AsyncPacketHandler::process_impl receiving 5 @ 0ns\n"));
  EXPECT_THAT(log, HasSubstr("vela::AsyncPacketHandler::process_impl ---------- orphaned packet: 5 512\n"));
  EXPECT_THAT(log, HasSubstr("vela::AsyncPacketHandler::disconnect true\n"));
  EXPECT_THAT(log, HasSubstr("vela::AsyncPacketHandler::set_auto_connect false 1s500ms\n"));
  EXPECT_THAT(log, HasSubstr("vela::AsyncPacketHandler::background_loop exit\n"));
}

}  // namespace
}  // namespace vela::testing
