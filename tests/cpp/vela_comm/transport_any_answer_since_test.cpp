// A request whose caller takes any answer of its id alike from the requests asked after a mark (a
// version check after a device's restart), on an id with no probe but itself: the late answer of
// an earlier request asked after the mark is taken, in turn, and the request's own answer is then
// owed in its place; an answer owed to a request asked before the mark, which may tell what the
// device was before, is never taken: the request is refused as any request of the id is. The
// answer taken is settled as it is routed, before answers routed after it end debts of the device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "test_support/finished.h"
#include "test_support/thrown_message.h"
#include "transport_test_support.h"
#include "vela_comm/async_packet_handler.h"

namespace vela::testing {
namespace {

using milliseconds = AsyncPacketHandler::milliseconds;
using vela_test::thrown_message;

// No probe settles a debt (a request of an owed id is refused) and the mark is the caller's.
class MarkingLink : public LoopbackTransport {
 public:
  ~MarkingLink() override { disconnect(true); }  // the reader calls through this class's table
  using AsyncPacketHandler::announcement_count;
  using AsyncPacketHandler::send_bytes_wait_any_answer;
};

// Held, the far end keeps its answers; free, each request makes it send what it kept, then its
// own answer ([8, v] is answered by [8, v, v]).
class AnyAnswerSinceAMark : public TransportTestOn<MarkingLink> {
 protected:
  void SetUp() override {
    TransportTestOn::SetUp();
    connect();
    link.set_responder([this](const Bytes& request, LoopbackTransport& far) {
      const std::lock_guard lock(mutex);
      if (held) {
        kept.push_back(Bytes{request[0], request[1], request[1]});
        return;
      }
      for (const Bytes& answer : kept) far.push_packet(answer);
      kept.clear();
      far.push_packet(Bytes{request[0], request[1], request[1]});
    });
  }

  // The request asked and given up: its answer is owed.
  void owe(const std::function<void()>& request) {
    auto outcome = on_other_thread([request] { return thrown_message(request); });
    ASSERT_THAT(run_clock_until_returned(outcome), ::testing::HasSubstr("timed out"));
  }
  void owe(int value) {
    owe([this, value] { link.send_bytes_wait_reply(bytes({8, value}), milliseconds(100)); });
  }

  // Once the reader has routed every byte pushed so far.
  void await_routed() {
    ASSERT_TRUE(eventually([this] { return link.all_read(); }));
    link.wait_background_thread(2);
  }

  void answer_from_now_on() {
    const std::lock_guard lock(mutex);
    held = false;
  }

  std::size_t written_of_8() const {
    std::size_t count = 0;
    for (const Bytes& packet : link.written()) count += packet.size() == 2 && packet[0] == std::byte{8} ? 1 : 0;
    return count;
  }

  std::mutex mutex;
  bool held = true;         // mutex
  std::vector<Bytes> kept;  // mutex: the answers the far end still owes, in turn
};

TEST_F(AnyAnswerSinceAMark, AnAnswerOwedToARequestAskedAfterTheMarkIsTakenInTurn) {
  const std::uint64_t mark = link.announcement_count();
  owe(1);
  answer_from_now_on();
  auto checked =
      on_other_thread([&] { return link.send_bytes_wait_any_answer(bytes({8, 2}), milliseconds(-100), mark); });
  EXPECT_EQ(run_clock_until_returned(checked), bytes({8, 1, 1})) << "the late answer of [8, 1], asked after the mark";
  EXPECT_EQ(written_of_8(), 2U);
  EXPECT_TRUE(eventually([&] { return link.owed_answers(8) == 0U; })) << "[8, 2, 2] pays the debt left in its place";
}

TEST_F(AnyAnswerSinceAMark, AnAnswerOwedToARequestAskedBeforeTheMarkIsNeverTaken) {
  owe(1);
  const std::uint64_t mark = link.announcement_count();
  answer_from_now_on();
  auto checked = on_other_thread([&] {
    return thrown_message([&] { link.send_bytes_wait_any_answer(bytes({8, 2}), milliseconds(100), mark); });
  });
  EXPECT_THAT(run_clock_until_returned(checked), ::testing::HasSubstr("still owes 1 answer"));
  EXPECT_EQ(written_of_8(), 1U) << "nothing of [8, 2] sent";
  EXPECT_EQ(link.owed_answers(8), 1U);
}

// [8, 1] and [8, 2] went unanswered, then [9, 1]. The check [8, 3] takes [8, 1]'s late answer, and
// [9, 1]'s late answer, routed before the check's thread runs on, tells that [8, 2]'s never comes:
// [8, 3]'s own answer is still owed, and the next request of 8 is refused until it came. Settled
// on the check's thread, after [9, 1]'s answer had ended every debt of 8, the check's own answer
// was owed to nobody and passed for [8, 4]'s.
TEST_F(AnyAnswerSinceAMark, TheAnswerTakenIsSettledAsItIsRoutedBeforeLaterAnswersEndDebts) {
  owe([this] { link.send_bytes_wait_any_answer(bytes({8, 1}), milliseconds(100)); });
  owe([this] { link.send_bytes_wait_any_answer(bytes({8, 2}), milliseconds(100)); });
  owe([this] { link.send_bytes_wait_reply(bytes({9, 1}), milliseconds(100)); });
  ASSERT_EQ(link.owed_answers(8), 2U);
  link.set_responder([this](const Bytes& request, LoopbackTransport& far) {
    if (request == bytes({8, 3})) {
      far.push_packet({8, 1, 1});
      far.push_packet({9, 1, 1});
      await_routed();  // the check's thread runs on only once both are routed
    } else if (request == bytes({8, 4})) {
      far.push_packet({8, 3, 3});
      far.push_packet({8, 4, 4});
    }
  });

  // Taken as it is routed, with the clock standing: the responder waits for the reader's passes.
  EXPECT_EQ(finished(on_other_thread([&] {
              return link.send_bytes_wait_any_answer(bytes({8, 3}), milliseconds(100));
            }),
                                "the check to take [8, 1]'s late answer"),
            bytes({8, 1, 1}));
  EXPECT_EQ(link.owed_answers(9), 0U);
  EXPECT_EQ(link.owed_answers(8), 1U) << "[8, 3]'s own answer";

  auto next = on_other_thread([&] {
    return thrown_message([&] { link.send_bytes_wait_reply(bytes({8, 4}), milliseconds(100)); });
  });
  EXPECT_THAT(run_clock_until_returned(next), ::testing::HasSubstr("8 still owes 1 answer"));
  EXPECT_EQ(written_of_8(), 3U) << "nothing of [8, 4] sent";
}

}  // namespace
}  // namespace vela::testing
