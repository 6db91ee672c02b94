// Debts of requests whose waits ended without their answers, against a device that answers in
// turn. A caller's own pattern, send_bytes then wait_for_reply, whose wait times out after the
// device was asked other questions: the debt it leaves is its own request's, not the last
// request's; its late answer tells that the device answered what it was asked before that request,
// not what it was asked after, whose late answers are still owed and must not pass for a later
// request's. A request that does not wait (a time-out of zero) of an id that owes takes no late
// answer either.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>

#include "test_support/thrown_message.h"
#include "probing_link.h"
#include "transport_test_support.h"
#include "vela_comm/async_packet_handler.h"

namespace vela::testing {
namespace {

using milliseconds = AsyncPacketHandler::milliseconds;
using vela_test::thrown_message;

constexpr int kProbeId = 6;

// Every id is settled by the probe [6, 129], answered by [6] alone; [i, v] is answered by [i, v, v].
using ProbedLink = ProbingLink<kProbeId>;

// The far end answers in turn. Held, it keeps every answer, which the test releases one by one;
// free, each request makes it send what it kept and then its own answer.
class InTurn {
 public:
  explicit InTurn(LoopbackTransport& link) : link(link) {
    link.set_responder([this](const Bytes& request, LoopbackTransport&) { answer(request); });
  }
  void release_oldest() {
    Bytes oldest;
    {
      const std::lock_guard lock(mutex);
      oldest = kept.front();
      kept.pop_front();
    }
    link.push_packet(oldest);
  }
  void set_free() {
    const std::lock_guard lock(mutex);
    free = true;
  }

 private:
  void answer(const Bytes& request) {
    const Bytes own = request.size() == 2 && request[1] == std::byte{kNoValue}
                          ? Bytes{request[0]}
                          : Bytes{request[0], request[1], request[1]};
    std::deque<Bytes> sent;
    {
      const std::lock_guard lock(mutex);
      kept.push_back(own);
      if (free) {
        sent.swap(kept);
      }
    }
    Bytes burst;
    for (const Bytes& packet : sent) {
      const Bytes framed = frame(packet);
      burst.insert(burst.end(), framed.begin(), framed.end());
    }
    if (!burst.empty()) {
      link.push_bytes(burst);
    }
  }

  LoopbackTransport& link;
  std::mutex mutex;
  bool free = false;       // mutex
  std::deque<Bytes> kept;  // mutex
};

class DebtsInTurn : public TransportTestOn<ProbedLink> {
 protected:
  void SetUp() override {
    TransportTestOn::SetUp();
    connect();
  }

  std::string times_out(const Bytes& request) {
    auto outcome = on_other_thread([this, request] {
      return thrown_message([this, request] { link.send_bytes_wait_reply(request, milliseconds(100)); });
    });
    return run_clock_until_returned(outcome);
  }

  InTurn far_end{link};
};

TEST_F(DebtsInTurn, AnOwnPatternOwesItsOwnRequestsAnswer) {
  const int pattern_id = 7;
  {
    const AsyncPacketHandler::ExchangeScope pattern(link, pattern_id);
    link.send_bytes(bytes({7, 1}), &pattern_id);
    // Asked after the pattern's request, and left unanswered.
    ASSERT_NE(times_out(bytes({8, 1})).find("timed out"), std::string::npos);
    ASSERT_NE(times_out(bytes({9, 1})).find("timed out"), std::string::npos);
    auto waited = on_other_thread([this, pattern_id] {
      return thrown_message([&] { static_cast<void>(link.wait_for_reply(pattern_id, milliseconds(100))); });
    });
    ASSERT_NE(run_clock_until_returned(waited).find("timed out"), std::string::npos);
  }
  ASSERT_EQ(link.owed_answers(8), 1U);

  far_end.release_oldest();  // [7, 1, 1]: the device answered what it was asked before [7, 1]
  ASSERT_TRUE(eventually([&] { return link.owed_answers(pattern_id) == 0U; })) << "the late answer pays its debt";
  EXPECT_EQ(link.owed_answers(8), 1U) << "[8, 1] was asked after [7, 1]: its answer may still come";

  far_end.set_free();
  auto next = on_other_thread([this] { return link.send_bytes_wait_reply(bytes({8, 2}), milliseconds(100)); });
  EXPECT_EQ(run_clock_until_returned(next), bytes({8, 2, 2})) << "not the late answer [8, 1, 1]";
}

TEST_F(DebtsInTurn, ARequestThatDoesNotWaitTakesNoLateAnswer) {
  ASSERT_NE(times_out(bytes({8, 1})).find("timed out"), std::string::npos);
  ASSERT_EQ(link.owed_answers(8), 1U);

  far_end.set_free();  // [8, 1, 1], then the next request's own answer
  auto next = on_other_thread([this] { return link.send_bytes_wait_reply(bytes({8, 2}), milliseconds(0)); });
  EXPECT_NE(run_clock_until_returned(next), bytes({8, 1, 1})) << "the late answer of [8, 1] taken for [8, 2]'s";
}

}  // namespace
}  // namespace vela::testing
