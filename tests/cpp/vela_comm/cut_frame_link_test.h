// A link whose device answers every request of one id promptly with a count of its answers (a
// probe with its bare id), unless told to keep silent; and the long frame, cut after its head,
// that the decoder then holds.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <span>

#include "probing_link.h"
#include "transport_test_support.h"
#include "vela_comm/async_packet_handler.h"

namespace vela::testing {

class CutFrameLinkTest : public TransportTestOn<ProbingLink<0x42>> {
 protected:
  static constexpr int kRequestId = 0x42;
  static constexpr AsyncPacketHandler::milliseconds kTimeout{100};

  void SetUp() override {
    TransportTestOn::SetUp();
    link.set_responder([this](const Bytes& request, LoopbackTransport& far_end) {
      if (silent) return;
      const int id = std::to_integer<int>(request[0]);
      if (request.size() == 2 && std::to_integer<int>(request[1]) == kNoValue) {
        far_end.push_packet({id});
      } else {
        far_end.push_packet({id, ++answered});
      }
    });
    connect();
  }

  // The reply to one request with a time-out of kTimeout, or empty when it failed.
  Bytes request() {
    auto reply = on_other_thread([this] {
      try {
        return link.send_bytes_wait_reply(bytes({kRequestId}), kTimeout);
      } catch (const app_utils::Exception&) {
        return bytes({});
      }
    });
    return run_clock_until_returned(reply);
  }

  // A long frame's head, whose rest never comes, read by the reader.
  void cut_a_long_frame() {
    const Bytes cut_frame = frame(Bytes(500, std::byte{kRequestId}));
    link.push_bytes(std::span(cut_frame).first(9));
    ASSERT_TRUE(eventually([this] { return link.all_read(); }));
    link.wait_background_thread(2);
  }

  // A request the silent device leaves unanswered: its id then owes one answer.
  void owe_an_answer() {
    silent = true;
    ASSERT_TRUE(request().empty()) << "the device answered a request while silent";
    ASSERT_EQ(link.owed_answers(kRequestId), 1U);
    silent = false;
  }

  int answered = 0;
  std::atomic<bool> silent{false};
};

}  // namespace vela::testing
