// A packet of the form of an id's probe answers (the probe's answer size) reaches only a probe of
// the id: no other request of the id takes it, whether or not a debt is held for it, and it pays no
// other request's debt. So the answer of a probe whose debt has ended can neither pass for a
// request's value nor let a late answer pass for one. Id 6 is settled by its own probe [6, 129],
// answered by [6] alone, as a lone controller's pulls are by a pull of no member.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "probing_link.h"
#include "test_support/thrown_message.h"
#include "transport_test_support.h"
#include "vela_comm/async_packet_handler.h"

namespace vela::testing {
namespace {

using milliseconds = AsyncPacketHandler::milliseconds;

constexpr int kId = 6;
constexpr auto kTimeout = milliseconds(100);

using ProbedLink = ProbingLink<kId, kId>;

class ProbeForm : public TransportTestOn<ProbedLink> {
 protected:
  // The far end answers [6, v] with [6, v] and the probe with [6]. While it keeps its answers it
  // sends none; what it kept, and the stray packets the test lays out, go before its next answer,
  // all pushed before the request's write returns.
  void SetUp() override {
    TransportTestOn::SetUp();
    link.set_real_time_floor(std::chrono::hours(24));  // the clock ends every wait
    link.set_responder([this](const Bytes& request, LoopbackTransport& far_end) {
      const Bytes own = request[1] == std::byte{kNoValue} ? bytes({kId}) : bytes({kId, std::to_integer<int>(request[1])});
      std::vector<Bytes> sent;
      {
        const std::lock_guard lock(mutex);
        if (keeping) {
          kept.push_back(own);
          return;
        }
        sent.swap(before_next);
        sent.insert(sent.end(), kept.begin(), kept.end());
        kept.clear();
        sent.push_back(own);
      }
      for (const Bytes& packet : sent) {
        far_end.push_packet(packet);
      }
    });
    connect();
  }

  void keep_answers(bool on) {
    const std::lock_guard lock(mutex);
    keeping = on;
  }
  void lose_kept_answers() {
    const std::lock_guard lock(mutex);
    kept.clear();
  }
  void send_before_next_answer(Bytes packet) {
    const std::lock_guard lock(mutex);
    before_next.push_back(std::move(packet));
  }

  // A reply as its byte values, "[6 3]".
  static std::string shown(const Bytes& reply) {
    std::string text = "[";
    for (const std::byte b : reply) {
      text += (text.size() > 1 ? " " : "") + std::to_string(std::to_integer<int>(b));
    }
    return text + "]";
  }

  // The reply of [6, value] as shown, or the error's text.
  std::string request(int value) {
    auto reply = on_other_thread([this, value] {
      try {
        return shown(link.send_bytes_wait_reply(bytes({kId, value}), kTimeout));
      } catch (const app_utils::Exception& error) {
        return vela_test::message_of(error);
      }
    });
    return run_clock_until_returned(reply);
  }

  // A request of 6 timed out and its answer was lost; the next one asked the probe, whose answer
  // ended that debt, and got its own answer: the id owes nothing, and its probe has been asked.
  void probe_asked_once() {
    keep_answers(true);
    ASSERT_NE(request(1).find("timed out"), std::string::npos);
    ASSERT_EQ(link.owed_answers(kId), 1U);
    keep_answers(false);
    lose_kept_answers();
    ASSERT_EQ(request(2), "[6 2]");
    ASSERT_EQ(link.owed_answers(kId), 0U);
  }

  std::mutex mutex;
  bool keeping = false;             // mutex
  std::vector<Bytes> kept;          // mutex
  std::vector<Bytes> before_next;   // mutex
};

TEST_F(ProbeForm, AProbesAnswerWithNoDebtHeldIsTakenByNoOtherRequest) {
  probe_asked_once();
  send_before_next_answer(bytes({kId}));
  EXPECT_EQ(request(3), "[6 3]");
}

TEST_F(ProbeForm, AProbesAnswerPaysNoOtherRequestsDebt) {
  probe_asked_once();
  keep_answers(true);
  EXPECT_NE(request(4).find("timed out"), std::string::npos);
  ASSERT_EQ(link.owed_answers(kId), 1U);

  // A probe's answer with no probe's debt held comes while [6, 4] owes its answer.
  const auto received = [this] {
    const auto counts = link.received_stats();
    return counts.contains(kId) ? counts.at(kId) : 0UL;
  };
  const unsigned long before = received();
  link.push_packet({kId});
  ASSERT_TRUE(eventually([&] { return received() == before + 1; }));
  EXPECT_EQ(link.owed_answers(kId), 1U) << "the debt of [6, 4] is not paid by a probe's answer";

  keep_answers(false);
  EXPECT_EQ(request(5), "[6 5]") << "the late [6, 4] comes first, and is no value of [6, 5]";
}

}  // namespace
}  // namespace vela::testing
