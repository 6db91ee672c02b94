// A request that gives up quietly (a negative time-out) of an id that owes an earlier answer asks
// the device past it first; the link's errors met on the way are raised as the request's own
// would be, not given up quietly, also when the link is up again by the time the request
// decides (a disconnect callback, or auto-connect, brought it back).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <string>

#include "test_support/thrown_message.h"
#include "transport_test_support.h"
#include "vela_comm/async_packet_handler.h"

namespace vela::testing {
namespace {

using ::testing::HasSubstr;
using milliseconds = AsyncPacketHandler::milliseconds;
using vela_test::thrown_message;

// Id 6 is settled by the probe [9], answered by one byte.
class ProbingLink : public LoopbackTransport {
 public:
  ~ProbingLink() override { disconnect(true); }  // the reader calls this class's override

 protected:
  owed_answers_probe_t owed_answers_probe(int reply_id) const override {
    owed_answers_probe_t probe;
    if (reply_id == 6) {
      probe.request = bytes({9});
      probe.answer_size = 1;
    }
    return probe;
  }
};

enum class LinkFault { closed_port, failed_write };

struct quiet_case_t {
  const char* name;
  LinkFault fault;
  bool owed;
  const char* error;
  // The disconnect that the failed write makes connects the link again at once.
  bool relinked = false;
};

void PrintTo(const quiet_case_t& row, std::ostream* out) { *out << row.name; }

class QuietRequestOnABrokenLink : public ::testing::TestWithParam<quiet_case_t> {
 protected:
  void SetUp() override { link.set_time_source(clock); }

  // Id 6 owes an answer: a request of it timed out.
  void owe_on_6() {
    auto timed_out = std::async(std::launch::async, [&] {
      return thrown_message([&] { link.send_bytes_wait_reply(bytes({6, 1}), milliseconds(100)); });
    });
    const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
    while (timed_out.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
      link.wait_background_thread(2);
      clock->advance(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(timed_out.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the request hangs";
    ASSERT_THAT(timed_out.get(), HasSubstr("timed out"));
    ASSERT_EQ(link.owed_answers(6), 1U);
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ProbingLink link;
};

TEST_P(QuietRequestOnABrokenLink, RaisesTheLinksErrorAsWithoutADebt) {
  const quiet_case_t& row = GetParam();
  ASSERT_TRUE(link.connect());
  if (row.owed) {
    owe_on_6();
  }
  if (row.fault == LinkFault::closed_port) {
    link.disconnect(false);
  } else {
    link.set_write_error("write failed");
  }
  if (row.relinked) {
    link.setOnDisconnect([this] { EXPECT_TRUE(link.connect()); });
  }
  EXPECT_THAT(thrown_message([&] { link.send_bytes_wait_reply(bytes({6, 2}), milliseconds(-100)); }),
              HasSubstr(row.error));
  EXPECT_EQ(link.is_connected(), row.relinked);
  link.setOnDisconnect({});
}

INSTANTIATE_TEST_SUITE_P(
    Links, QuietRequestOnABrokenLink,
    ::testing::Values(quiet_case_t{"ClosedPortOwed", LinkFault::closed_port, true, "not connected"},
                      quiet_case_t{"FailedWriteOwed", LinkFault::failed_write, true, "write failed"},
                      quiet_case_t{"ClosedPortControl", LinkFault::closed_port, false, "not connected"},
                      quiet_case_t{"FailedWriteControl", LinkFault::failed_write, false, "write failed"},
                      quiet_case_t{"FailedWriteOwedLinkedAgain", LinkFault::failed_write, true, "write failed", true},
                      quiet_case_t{"FailedWriteControlLinkedAgain", LinkFault::failed_write, false, "write failed",
                                   true}),
    [](const ::testing::TestParamInfo<quiet_case_t>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vela::testing
