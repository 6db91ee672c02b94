// The byte pipe of a simulated serial link: ordered bytes, which writes wake the reader, a
// reader fiber that suspends only itself, a plain thread that blocks, plugging and unplugging
// the firmware's reader thread, and the reset for a restarted firmware.
#include "mock/vela/mock_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <vector>

#include "mock/ChibiOS/ch.h"
#include "mock/thread_sim.h"
#include "simulated_thread_runner.h"
#include "test_support/bytes.h"
#include "vela_mc/sys_lock_scope.h"
#include "vela_mc/thread_bases.h"

namespace {

using namespace std::chrono_literals;
using mock_test::simNow;
using std::chrono::microseconds;
using vela::mock::MockConnection;
using vela_test::bytes;

struct NoHost : vela::DataHandler {
  void process_byte(std::byte) override {}
  void send_impl(const std::byte*, std::size_t) override {}
};

std::vector<std::byte> drain(MockConnection& pipe) {
  std::vector<std::byte> out;
  while (!pipe.is_all_data_processed()) out.push_back(pipe.pop_data());
  return out;
}

class MockConnectionTest : public testing::Test {
 protected:
  // Runs `reader` as the firmware and `host` as a second fiber standing for the host side.
  void run(const std::function<void()>& reader, const std::function<void()>& host) {
    runner.run([&] {
      utils::sys_lock_scope_t::init();
      mock::threads::ThreadSimulationContext::instance().schedule_task(host);
      reader();
    });
    ASSERT_FALSE(runner.error);
  }

  NoHost handler;
  MockConnection pipe{handler};
  mock_test::SimulatedThreadRunner runner;
};

TEST_F(MockConnectionTest, BytesComeOutOldestFirstAndAreCounted) {
  EXPECT_TRUE(pipe.is_all_data_processed());
  pipe.add_data(bytes({1, 2}));
  pipe.add_data(bytes({3}));  // two bulk writes before any read make one stream
  pipe.add_data(std::byte{4});
  EXPECT_EQ(pipe.available_data(), 4u);
  EXPECT_FALSE(pipe.is_all_data_processed());
  EXPECT_EQ(drain(pipe), bytes({1, 2, 3, 4}));
  EXPECT_EQ(pipe.available_data(), 0u);
}

TEST_F(MockConnectionTest, TheListenerHearsOfEveryWriteUntilItIsReplaced) {
  std::vector<std::size_t> seen;  // bytes queued each time the listener ran
  pipe.add_data(std::byte{0});    // nobody listens yet
  pipe.set_listener([&] { seen.push_back(pipe.available_data()); });
  pipe.add_data(std::byte{1});
  pipe.add_data(bytes({2, 3}));
  pipe.add_data(std::span<const std::byte>{});
  pipe.notify_listener();
  EXPECT_EQ(seen, (std::vector<std::size_t>{2, 4, 4, 4})) << "called after the bytes are in";
  pipe.set_listener({});
  pipe.add_data(std::byte{4});
  pipe.notify_listener();
  EXPECT_EQ(seen.size(), 4u);
}

TEST_F(MockConnectionTest, AWaitingReaderSuspendsOnlyItsFiberUntilABulkWrite) {
  microseconds woke_at{-1};
  std::vector<std::byte> read;
  run(
      [&] {
        pipe.wait_data_thread_local();
        woke_at = simNow();
        read = drain(pipe);
      },
      [&] {
        chThdSleepMicroseconds(10);
        pipe.add_data(std::byte{1});  // single bytes do not wake the reader
        pipe.add_data(std::byte{2});
        chThdSleepMicroseconds(10);
        pipe.add_data(std::span<const std::byte>{});  // an empty write wakes it: it finds bytes
      });
  EXPECT_EQ(woke_at, 20us);
  EXPECT_EQ(read, bytes({1, 2}));
}

TEST_F(MockConnectionTest, AnEmptyWriteWakesTheReaderWhichWaitsAgainOnAnEmptyPipe) {
  microseconds woke_at{-1};
  run(
      [&] {
        pipe.wait_data_thread_local();
        woke_at = simNow();
      },
      [&] {
        chThdSleepMicroseconds(10);
        pipe.add_data(std::span<const std::byte>{});
        chThdSleepMicroseconds(10);
        pipe.add_data(bytes({7}));
      });
  EXPECT_EQ(woke_at, 20us);
  EXPECT_EQ(drain(pipe), bytes({7}));
}

TEST_F(MockConnectionTest, ASignalGivenBeforeTheWaitIsRememberedButAnEmptyPipeStillWaits) {
  microseconds woke_at{-1};
  pipe.add_data(std::span<const std::byte>{});  // signalled while nobody waits
  run(
      [&] {
        pipe.wait_data_thread_local();  // consumes the signal, finds nothing, waits again
        woke_at = simNow();
      },
      [&] {
        chThdSleepMicroseconds(5);
        pipe.add_data(bytes({9}));
      });
  EXPECT_EQ(woke_at, 5us);
}

TEST_F(MockConnectionTest, APlainThreadBlocksUntilAnotherThreadWrites) {
  auto host = std::async(std::launch::async, [&] { pipe.add_data(bytes({5, 6})); });
  pipe.wait_data_thread_local();
  vela::testing::finished(host, "the host's write");
  EXPECT_EQ(drain(pipe), bytes({5, 6}));
}

TEST_F(MockConnectionTest, ResetKeepsTheQueuedBytesInOrder) {
  pipe.add_data(bytes({1, 2, 3}));
  pipe.reset();
  pipe.wait_data_thread_local();  // bytes are there: no signal needed
  EXPECT_EQ(drain(pipe), bytes({1, 2, 3}));
}

// A firmware reader thread that sleeps on its event between passes until plugged.
struct Reader : HybridThread {
  Reader() : HybridThread("comm::usb", TIME_INFINITE) {}
  void run_inside_loop() override {
    passes.push_back(simNow());
    chThdSleepMicroseconds(10);
  }
  std::vector<microseconds> passes;
};

TEST_F(MockConnectionTest, ResetForgetsTheReaderOfThePreviousFirmware) {
  Reader reader;
  pipe.set_reader_thread(&reader);
  pipe.reset();
  run([&] { pipe.on_plug(); }, [] {});
  EXPECT_EQ(reader.period_ticks, TIME_INFINITE) << "not touched";
}

TEST_F(MockConnectionTest, PlugAndUnplugWithoutAReaderChangeNothing) {
  run([&] {
        pipe.on_plug();
        pipe.on_unplug();
      },
      [] {});
}

TEST_F(MockConnectionTest, PluggingWakesTheReaderForContinuousReadingAndUnpluggingLetsItSleep) {
  Reader reader;
  run(
      [&] {
        reader.start(NORMALPRIO);
        pipe.set_reader_thread(&reader);
        chThdSleepMicroseconds(100);
        pipe.on_plug();
        chThdSleepMicroseconds(35);
        pipe.on_unplug();
        chThdSleepMicroseconds(100);
        reader.stop(false);
      },
      [] {});
  EXPECT_EQ(reader.period_ticks, TIME_INFINITE);
  // Asleep until plugged at 100 us, then one pass every 10 us; after the unplug at 135 us the
  // pass under way ends and the reader sleeps on its event until it is stopped.
  EXPECT_EQ(reader.passes, (std::vector<microseconds>{100us, 110us, 120us, 130us}));
}

}  // namespace
