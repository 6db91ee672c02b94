// A transport's thread ended from inside a function it runs, by pthread_exit (as the Python
// interpreter ends a thread that wants its lock while it finalises): the forced unwind passes
// every handler on the thread's way, the process goes on, and the transport is stopped and
// used again.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "transport_test_support.h"

namespace vela::testing {
namespace {

using milliseconds = AsyncPacketHandler::milliseconds;

// Where a transport's thread runs a function of its owner, and how a test gets it called.
struct ThreadEnd {
  std::string name;
  // Installs `run` where the thread calls it and makes the thread call it.
  std::function<void(LoopbackTransport&, ManualClock&, std::function<void()> run)> install;
  // Takes it out again.
  std::function<void(LoopbackTransport&)> remove;
};

void PrintTo(const ThreadEnd& end, std::ostream* out) { *out << end.name; }

class TransportThreadEnd : public TransportTest, public ::testing::WithParamInterface<ThreadEnd> {};

TEST_P(TransportThreadEnd, ThreadEndedInsideAFunctionLeavesTheProcessAndTheTransportWhole) {
  std::atomic<bool> unwound{false};
  GetParam().install(link, *clock, [&unwound] {
    // Set by a cleanup of the ending thread's frame, once the unwind has passed it.
    struct Witness {
      std::atomic<bool>& passed;
      ~Witness() { passed = true; }
    } witness{unwound};
    pthread_exit(nullptr);
  });
  ASSERT_TRUE(eventually([&] { return unwound.load(); }));
  GetParam().remove(link);
  auto stopped = on_other_thread([this] { link.disconnect(true); });
  finished(stopped, "the disconnection");
  connect();
  const OfferedCount routed(link);
  link.push_packet({9});
  EXPECT_TRUE(eventually([&] { return routed.load() == 1; })) << "a new reader routes packets";
}

INSTANTIATE_TEST_SUITE_P(
    EachThread, TransportThreadEnd,
    ::testing::Values(
        ThreadEnd{"RoutingOnTheReader",
                  [](LoopbackTransport& link, ManualClock&, std::function<void()> run) {
                    link.setOnReceive([run](std::span<const std::byte>) {
                      run();
                      return true;
                    });
                    ASSERT_TRUE(link.connect());
                    link.push_packet({7});
                  },
                  [](LoopbackTransport& link) { link.setOnReceive({}); }},
        ThreadEnd{"RunInLoopOnTheReader",
                  [](LoopbackTransport& link, ManualClock& clock, std::function<void()> run) {
                    ASSERT_TRUE(link.connect());
                    link.setRunInLoop(run, milliseconds(10));
                    clock.advance(std::chrono::milliseconds(20));
                  },
                  [](LoopbackTransport& link) { link.setRunInLoop({}, milliseconds(10)); }},
        ThreadEnd{"PollingFunction",
                  [](LoopbackTransport& link, ManualClock&, std::function<void()> run) {
                    ASSERT_TRUE(link.connect());
                    link.set_polling(run);
                  },
                  [](LoopbackTransport& link) { link.reset_polling(); }},
        ThreadEnd{"OnConnectOfAutoConnect",
                  [](LoopbackTransport& link, ManualClock&, std::function<void()> run) {
                    link.setOnConnect(run);
                    link.set_auto_connect(true, milliseconds(200));
                  },
                  [](LoopbackTransport& link) { link.setOnConnect({}); }}),
    [](const ::testing::TestParamInfo<ThreadEnd>& info) { return info.param.name; });

}  // namespace
}  // namespace vela::testing
