// A packet is taken once. A device that answers in turn sends, late and back to back, the answer
// of a request that timed out and the answer of a probe that timed out, while the next probe of
// the id waits: the first pays its debt, the second is the probe's in turn (the earlier probe's),
// and neither is taken again, as the waiting probe's own or as a later request's answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "test_support/thrown_message.h"
#include "probing_link.h"
#include "transport_test_support.h"
#include "vela_comm/async_packet_handler.h"
#include "vela_comm/timeout_exception.h"

namespace vela::testing {
namespace {

using ::testing::HasSubstr;
using milliseconds = AsyncPacketHandler::milliseconds;

constexpr int kId = 6;

// Id 6 is settled by the probe [6, 129], answered by [6] alone; [6, v] is answered by [6, v, v].
using ProbedLink = ProbingLink<kId, kId>;

// The far end answers in turn. Held, it keeps every answer; lagging, each request makes it send
// what it kept before, at once, and keep the request's own answer; free, it sends what it kept
// and answers at once. Whatever it sends for a request is routed before the request's write
// returns, so that the packets meet the request's wait however the threads run.
class InTurn {
 public:
  enum class Mode { held, lagging, free };

  explicit InTurn(ProbedLink& link) : link(link) {
    link.set_responder([this](const Bytes& request, LoopbackTransport& far_end) { answer(request, far_end); });
  }
  void set_mode(Mode now) {
    std::deque<Bytes> sent;
    {
      const std::lock_guard lock(mutex);
      mode = now;
      if (now == Mode::free) {
        sent.swap(kept);
      }
    }
    send(sent);
  }

 private:
  void answer(const Bytes& request, LoopbackTransport&) {
    Bytes own = request.size() == 2 && request[1] == std::byte{kNoValue} ? bytes({kId})
                                                                         : bytes({kId, 0, 0});
    if (own.size() == 3) {
      own[1] = own[2] = request[1];
    }
    std::deque<Bytes> sent;
    {
      const std::lock_guard lock(mutex);
      kept.push_back(own);
      if (mode != Mode::held) {
        sent.swap(kept);
      }
      if (mode == Mode::lagging) {
        kept.push_back(sent.back());
        sent.pop_back();
      }
    }
    send(sent);
  }

  void send(const std::deque<Bytes>& packets) {
    if (packets.empty()) {
      return;
    }
    const auto received = [this] {
      const auto counts = link.received_stats();
      return counts.contains(kId) ? counts.at(kId) : 0UL;
    };
    const unsigned long before = received();
    Bytes burst;
    for (const Bytes& packet : packets) {
      const Bytes framed = frame(packet);
      burst.insert(burst.end(), framed.begin(), framed.end());
    }
    link.push_bytes(burst);
    require_ended(eventually([&] { return received() == before + packets.size(); }), "the far end's packets routed");
  }

  ProbedLink& link;
  std::mutex mutex;
  Mode mode = Mode::held;  // mutex
  std::deque<Bytes> kept;  // mutex
};

class AnswersInTurn : public TransportTestOn<ProbedLink> {
 protected:
  void SetUp() override {
    TransportTestOn::SetUp();
    connect();
  }

  // What the request of [6, value] gives: its reply, or its error.
  std::string ask(int value) {
    auto reply = on_other_thread([this, value]() -> std::string {
      try {
        const Bytes answer = link.send_bytes_wait_reply(bytes({kId, value}), milliseconds(100));
        return "answer " + std::to_string(answer.size() == 3 ? std::to_integer<int>(answer[1]) : -1) + " of " +
               std::to_string(answer.size()) + " bytes";
      } catch (const app_utils::Exception& error) {
        return vela_test::message_of(error);
      }
    });
    return run_clock_until_returned(reply);
  }

  InTurn far_end{link};
};

TEST_F(AnswersInTurn, ALateProbeAnswerIsTakenOnce) {
  EXPECT_THAT(ask(1), HasSubstr("timed out"));
  EXPECT_THAT(ask(2), HasSubstr("- asked because 6 still owes 1 answer"));  // its probe timed out
  ASSERT_EQ(link.owed_answers(kId), 2U) << "the request's answer and its probe's";

  far_end.set_mode(InTurn::Mode::lagging);
  // Its probe gets the late answer of 1 and the earlier probe's; it then asks alone, and its own
  // answer lags behind the probe's, which must not pass for it.
  const std::string third = ask(3);
  EXPECT_TRUE(third == "answer 3 of 3 bytes" || third.starts_with("timed out waiting for 6")) << third;

  far_end.set_mode(InTurn::Mode::free);
  EXPECT_EQ(ask(4), "answer 4 of 3 bytes");
}

}  // namespace
}  // namespace vela::testing
