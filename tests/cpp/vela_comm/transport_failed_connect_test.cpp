// A connect whose own wait (its version check) lost the link: what it tells, how long it waits
// for the reader to tell why, and the state in which it leaves the link.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "app_utils/exception.h"
#include "test_support/thrown_message.h"
#include "transport_test_support.h"
#include "vela_comm/async_packet_handler.h"

namespace vela::testing {
namespace {

using milliseconds = AsyncPacketHandler::milliseconds;
using vela_test::thrown_message;

class FailedConnect : public TransportTest {
 protected:
  void SetUp() override {
    TransportTest::SetUp();
    link.setOnConnect([this] { ++connects; });
  }

  // The device goes away as the connection asks its version (9), as `go_away` makes it.
  void go_away_when_asked(std::function<void(LoopbackTransport&)> go_away) {
    link.set_responder([go_away = std::move(go_away)](const Bytes& request, LoopbackTransport& far) {
      if (request == bytes({9})) {
        go_away(far);
      }
    });
    link.set_opened_hook([this] {
      link.start_background_thread_if_needed(true);
      try {
        link.send_bytes_wait_reply(bytes({9}), milliseconds(200));
      } catch (...) {
        version_check_ended = true;
        throw;
      }
    });
  }

  // The step the connect's errors name: the next connect, to a device that answers, connects.
  void connect_again() {
    link.set_opened_hook({});
    link.set_responder({});
    link.set_read_check_hook({});
    connect();
    EXPECT_EQ(connects.load(), 1);
  }

  std::atomic<int> connects{0};
  // The connection's version check raised: the connect's own steps follow.
  std::atomic<bool> version_check_ended{false};
};

// How the device goes away as the connection asks its version, and what the connect tells.
struct DeviceGone {
  const char* name;
  std::function<void(LoopbackTransport&)> go_away;
  bool reader_fails;  // the reader meets an error of its own
  std::string told;
};

const DeviceGone kDevicesGone[] = {
    {"ReadFailsAndClosesThePort", [](LoopbackTransport& far) { far.fail_next_read("device unplugged", true); }, true,
     "the link's reader stopped on its error while connecting: device unplugged - connect again"},
    {"PortClosesUnderTheReader", [](LoopbackTransport& far) { far.close_link(); }, false,
     "the link was lost while connecting (connection was lost while waiting for 9) and its reader told no cause "
     "within 55ms of real time - connect again"},
};

class FailedConnectOnAStandingClock : public FailedConnect, public ::testing::WithParamInterface<DeviceGone> {};

// The reader, kept by its run-in-loop function through the loss of the link, has gone on to its
// next pass, its error told if it met one, when the clock stops (a simulation paused) just as the
// connect, its version check ended by the lost link, looks at the link: a pass on that clock ends
// only once the clock moves. The connect, under the connect lock that every other thread's connect
// waits for, waits for the reader no longer than a reply wait's real-time floor, and tells the
// reader's error, or else what its wait met, with its step.
TEST_P(FailedConnectOnAStandingClock, WaitsForTheReaderNoLongerThanTheRealTimeFloor) {
  link.set_real_time_floor(milliseconds(50));
  link.setRunInLoop([] {}, milliseconds(100000));
  const auto standing = standing_clock();
  const std::thread::id test_thread = std::this_thread::get_id();
  std::atomic<std::thread::id> connecting{};
  // The reader looks at the link at every pass; it may have read nothing before the link was lost.
  std::atomic<std::thread::id> reader{};
  std::atomic<bool> error_handled{false};
  std::atomic<bool> stopped{false};
  link.set_error_handled_hook([&] { error_handled = true; });
  link.set_read_check_hook([&] {
    const std::thread::id looking = std::this_thread::get_id();
    if (looking != connecting.load()) {
      if (looking != test_thread) {
        reader = looking;
      }
      return;
    }
    if (!version_check_ended.load() || stopped.exchange(true)) {
      return;
    }
    if (GetParam().reader_fails) {
      require_ended(eventually([&] { return error_handled.load(); }), "the reader's error path");
    }
    link.set_time_source(standing);
    require_ended(eventually([&] { return standing->sleeps_by(reader.load()) > 0; }),
                  "the reader's idle step on the clock that stands still");
  });
  go_away_when_asked(GetParam().go_away);
  auto connected = std::async(std::launch::async, [&] {
    connecting = std::this_thread::get_id();
    return thrown_message([&] { link.connect(); });
  });
  EXPECT_EQ(finished(connected, "the connect to give up waiting for the reader"), GetParam().told);
  EXPECT_FALSE(link.is_connected());
  EXPECT_TRUE(stopped.load()) << "the clock never stopped under the connect";
  EXPECT_EQ(connects.load(), 0);
  link.set_time_source(clock);  // the simulation runs again
  connect_again();
}

INSTANTIATE_TEST_SUITE_P(FailedConnect, FailedConnectOnAStandingClock, ::testing::ValuesIn(kDevicesGone),
                         [](const auto& info) { return std::string(info.param.name); });

// The reader of the last connection stopped on an error of its own (its receive callback's) and
// gave the link up. That error belongs to the connection that ended: the next connection's first
// request (its version check) is not failed by it, nor is any later request.
TEST_F(FailedConnect, AnErrorOfTheLastConnectionsReaderFailsNothingOfTheNext) {
  link.setOnReceive([](std::span<const std::byte> packet) {
    if (packet[0] == std::byte{1}) {
      throw std::runtime_error("callback failed");
    }
    return false;
  });
  connect();
  link.push_packet({1});
  ASSERT_TRUE(eventually([&] { return link.disconnect_calls() == 1; })) << "the reader never gave the link up";
  link.wait_background_thread(2);  // the error is stored once its pass ends
  link.set_responder([](const Bytes& request, LoopbackTransport& far) {
    if (request == bytes({9})) {
      far.push_packet({9, 1});
    }
  });
  Bytes version;
  link.set_opened_hook([&] {
    link.start_background_thread_if_needed(true);
    version = link.send_bytes_wait_reply(bytes({9}), milliseconds(200));
  });
  EXPECT_NO_THROW(EXPECT_TRUE(link.connect()));
  EXPECT_EQ(version, bytes({9, 1}));
  EXPECT_TRUE(link.is_connected());
  EXPECT_EQ(connects.load(), 2);
  EXPECT_NO_THROW(link.send_bytes(bytes({2})));
}

// The reader fails a read without the port going with it, as the connection waits for the device's
// version: the connect tells that error, and leaves neither the link open nor its reader running.
TEST_F(FailedConnect, AReadFailingWithThePortOpenLeavesNothingOpen) {
  std::atomic<std::thread::id> reader{};
  std::atomic<bool> fail_read{false};
  std::atomic<bool> read_failed{false};
  link.set_read_hook([&] {
    reader = std::this_thread::get_id();
    if (fail_read.exchange(false)) {
      read_failed = true;
      throw std::runtime_error("device unplugged");
    }
  });
  // The reader's error path looks at the link (whether it still needs a reader) while it fails:
  // held there until the version check met the failure, which it then cannot miss.
  link.set_read_check_hook([&] {
    if (std::this_thread::get_id() == reader.load() && read_failed.exchange(false)) {
      require_ended(eventually([&] { return version_check_ended.load(); }), "the version check to meet the failure");
    }
  });
  go_away_when_asked([&](LoopbackTransport& far) {
    fail_read = true;
    far.push_bytes({});
  });
  EXPECT_EQ(thrown_message([&] { link.connect(); }),
            "the link's reader stopped on its error while connecting: device unplugged - connect again");
  EXPECT_FALSE(link.is_connected());
  EXPECT_FALSE(link.has_background_thread()) << "the failed connection's reader runs on";
  EXPECT_EQ(connects.load(), 0);
  link.set_read_hook({});
  connect_again();
}

// The connection fails for a reason of its own (the device's answer, say) while its reader stopped
// on an error that ended no wait of the connection (a receive callback's): the connect tells its own
// failure, not the reader's error.
TEST_F(FailedConnect, TellsItsOwnFailureRatherThanAnUnrelatedReaderError) {
  link.setOnReceive([](std::span<const std::byte> packet) {
    if (packet[0] == std::byte{1}) {
      throw std::runtime_error("callback failed");
    }
    return false;
  });
  std::atomic<bool> error_handled{false};
  link.set_error_handled_hook([&] { error_handled = true; });
  link.set_opened_hook([&] {
    link.start_background_thread_if_needed(true);
    link.push_packet({1});
    require_ended(eventually([&] { return error_handled.load(); }), "the reader's error path");
    THROW_APP_EXCEPTION("not the device asked for");
  });
  EXPECT_EQ(thrown_message([&] { link.connect(); }), "not the device asked for");
  EXPECT_FALSE(link.is_connected());
  EXPECT_FALSE(link.has_background_thread()) << "the failed connection's reader runs on";
  EXPECT_EQ(connects.load(), 0);
  link.setOnReceive({});
  link.set_error_handled_hook({});
  connect_again();
}

// The last connection's reader fails a read just as a connect begins, and stores its error only
// once the connect has set earlier errors aside: that error is the last connection's all the same.
// The connection, made, is not failed by it, nor is any later request.
TEST_F(FailedConnect, AnErrorOfTheLastConnectionStoredAsAConnectBeginsFailsNothingOfTheNext) {
  connect();
  std::atomic<bool> fail_read{false};
  std::atomic<bool> in_connect{false};
  std::atomic<bool> error_handled{false};
  std::future<bool> connected;
  std::atomic<bool> connect_started{false};
  link.set_error_handled_hook([&] { error_handled = true; });
  link.set_read_hook([&] {
    if (!fail_read.exchange(false)) {
      return;
    }
    connected = std::async(std::launch::async, [&] { return link.connect(); });
    connect_started = true;
    require_ended(eventually([&] { return in_connect.load(); }), "the connect to begin");
    throw std::runtime_error("old link failed");
  });
  link.set_connect_hook([&] {
    in_connect = true;
    require_ended(eventually([&] { return error_handled.load(); }), "the last connection's reader to store its error");
  });
  link.set_responder([](const Bytes& request, LoopbackTransport& far) {
    if (request == bytes({9})) {
      far.push_packet({9, 1});
    }
  });
  Bytes version;
  link.set_opened_hook([&] { version = link.send_bytes_wait_reply(bytes({9}), milliseconds(200)); });
  fail_read = true;
  link.push_bytes({});
  require_ended(eventually([&] { return connect_started.load(); }), "the reader's failing read");
  EXPECT_TRUE(finished(connected, "the connect"));
  EXPECT_EQ(version, bytes({9, 1}));
  EXPECT_TRUE(link.is_connected());
  EXPECT_EQ(connects.load(), 2);
  EXPECT_NO_THROW(link.send_bytes(bytes({2})));
}

}  // namespace
}  // namespace vela::testing
