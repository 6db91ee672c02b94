// The reader's wake-up event: what ends a wait, and that signals are neither lost nor counted
// twice. Waits that must end by a signal or a descriptor are given deadlines far beyond any
// machine's slowness, so that only a fault keeps them from returning in time.
#include "vela_comm/reader_wakeup.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "transport_test_support.h"

namespace vela {
namespace {

using Woken = ReaderWakeup::Woken;
using namespace std::chrono_literals;

std::chrono::steady_clock::time_point far_future() { return std::chrono::steady_clock::now() + 1h; }
std::chrono::steady_clock::time_point past() { return std::chrono::steady_clock::now() - 1s; }

// A pipe whose ends close with the fixture.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0); }
  ~Pipe() {
    close_write_end();
    ::close(fds_[0]);
  }
  int read_end() const { return fds_[0]; }
  void write_byte() { ASSERT_EQ(::write(fds_[1], "x", 1), 1); }
  void close_write_end() {
    if (fds_[1] >= 0) {
      ::close(fds_[1]);
      fds_[1] = -1;
    }
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(ReaderWakeup, ASignalGivenBeforeTheWaitEndsItAtOnceAndOnlyOnce) {
  ReaderWakeup wakeup;
  wakeup.signal();
  wakeup.signal();
  wakeup.signal();
  EXPECT_EQ(wakeup.wait(-1, far_future()), Woken::Signalled);
  // The three signals were one: the next wait runs to its deadline.
  EXPECT_EQ(wakeup.wait(-1, past()), Woken::Deadline);
  EXPECT_EQ(wakeup.wait(-1, std::chrono::steady_clock::now() + 1ms), Woken::Deadline);
}

TEST(ReaderWakeup, ASignalFromAnotherThreadEndsAWaitInProgress) {
  ReaderWakeup wakeup;
  for (int round = 0; round < 20; ++round) {
    std::thread signaller([&wakeup] { wakeup.signal(); });
    EXPECT_EQ(wakeup.wait(-1, far_future()), Woken::Signalled);
    signaller.join();
  }
}

TEST(ReaderWakeup, TellsAReadableDescriptorFromAHungUpOne) {
  ReaderWakeup wakeup;
  Pipe pipe;
  EXPECT_EQ(wakeup.wait(pipe.read_end(), std::chrono::steady_clock::now() + 1ms), Woken::Deadline);
  pipe.write_byte();
  EXPECT_EQ(wakeup.wait(pipe.read_end(), far_future()), Woken::Readable);
  char byte = 0;
  ASSERT_EQ(::read(pipe.read_end(), &byte, 1), 1);
  pipe.close_write_end();
  EXPECT_EQ(wakeup.wait(pipe.read_end(), far_future()), Woken::HungUp);
}

TEST(ReaderWakeup, ASignalWinsOverAReadyDescriptor) {
  ReaderWakeup wakeup;
  Pipe pipe;
  pipe.write_byte();
  wakeup.signal();
  EXPECT_EQ(wakeup.wait(pipe.read_end(), far_future()), Woken::Signalled);
  EXPECT_EQ(wakeup.wait(pipe.read_end(), far_future()), Woken::Readable);
}

// A spin that outlasts the hang limit: a wait that ends in time was ended by what it waits for.
std::chrono::steady_clock::time_point long_spin() { return std::chrono::steady_clock::now() + 2 * testing::kHangLimit; }

TEST(ReaderWakeup, ASignalEndsASpinningWait) {
  ReaderWakeup wakeup;
  for (int round = 0; round < 20; ++round) {
    auto waited = std::async(std::launch::async, [&wakeup] { return wakeup.wait(-1, far_future(), long_spin()); });
    wakeup.signal();
    EXPECT_EQ(testing::finished(waited, "the signal to end the spinning wait"), Woken::Signalled);
  }
  // The signal was taken by the spin: the next wait runs to its deadline.
  EXPECT_EQ(wakeup.wait(-1, past(), long_spin()), Woken::Deadline);
}

TEST(ReaderWakeup, AWaitOnADescriptorDoesNotSpin) {
  ReaderWakeup wakeup;
  Pipe pipe;
  pipe.write_byte();
  auto waited = std::async(std::launch::async, [&] { return wakeup.wait(pipe.read_end(), far_future(), long_spin()); });
  EXPECT_EQ(testing::finished(waited, "the wait on the readable descriptor"), Woken::Readable);
}

}  // namespace
}  // namespace vela
