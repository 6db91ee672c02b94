// Connecting, disconnecting, auto-connect, polling, heartbeat, failing writes and reads,
// traffic and destruction, in random order from several threads at once: the transport must
// neither hang nor crash nor race. Meant to run under ThreadSanitizer and AddressSanitizer;
// the operations' own errors are expected and ignored.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "transport_test_support.h"
#include "vela_comm/async_packet_handler.h"

namespace vela::testing {
namespace {

using milliseconds = AsyncPacketHandler::milliseconds;

constexpr int kRounds = 25;
constexpr int kWorkers = 3;  // besides the constructing thread, which works too
constexpr int kOperationsPerWorker = 80;
// A round that makes no progress for this long has hung.
constexpr auto kStallLimit = std::chrono::seconds(120);

// Random choices on the threads of the transport (polling function, heartbeat).
bool one_in(int n) {
  // One generator per thread, because the functions that call this run on the transport's own
  // threads; they cannot share a worker's generator without a data race.
  thread_local std::minstd_rand rng(std::random_device{}());
  // True about once in n calls, so one_in(25) holds for roughly 4 percent of them; n must be at
  // least 1.
  return std::uniform_int_distribution<int>(1, n)(rng) == 1;
}

// Swallows only what derives from std::exception; anything else leaves the calling thread's
// function and ends the process.
void ignore_errors(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const std::exception&) {
  }
}

// The link is shared by all workers, while rng belongs to the calling thread. Functions handed to
// the link outlive this call, so they capture the link alone and draw from one_in instead of pick.
void random_operation(LoopbackTransport& link, std::minstd_rand& rng) {
  const auto pick = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  // Yields -3 to 3 ms, so negative, zero and positive time-outs all occur.
  const auto small_timeout = [&] { return milliseconds(pick(7) - 3); };
  // Draws 0 to 19. Repeated labels are weights: connecting gets 2 chances in 20, a request with a
  // reply 3, and default only the value 19.
  switch (pick(20)) {
    case 0:
    case 1:
      ignore_errors([&] { link.connect(); });
      break;
    case 2:
      ignore_errors([&] { link.disconnect(pick(2) == 0); });
      break;
    case 3:
      ignore_errors([&] { link.set_auto_connect(pick(3) != 0, milliseconds(1 + pick(4))); });
      break;
    case 4:
      link.set_polling([&link] {
        // Id 30 is used by no other operation here, so these replies do not mix with those the
        // workers wait for.
        ignore_errors([&] { link.send_bytes_wait_reply(bytes({30, 1}), milliseconds(one_in(2) ? 2 : -2)); });
        // Now and then the polling function disconnects the very link that is running it.
        if (one_in(25)) {
          ignore_errors([&] { link.disconnect(false); });
        }
      });
      break;
    case 5:
      link.reset_polling();
      break;
    case 6:
      ignore_errors([&] { pick(2) == 0 ? link.stop_polling_thread() : link.start_polling_thread(); });
      break;
    case 7:
      ignore_errors([&] {
        link.setRunInLoop(
            [&link] {
              // The responder does not echo 238, so this frequent traffic brings no replies back.
              ignore_errors([&] { link.send_bytes(bytes({238})); });
              if (one_in(200)) {
                ignore_errors([&] { link.disconnect(false); });
              }
            },
            milliseconds(pick(3)));
      });
      break;
    case 8:
      ignore_errors([&] { link.setRunInLoop({}, milliseconds(0)); });
      break;
    case 9:
      link.set_write_error(pick(3) == 0 ? "write failed" : "");
      break;
    case 10:
      link.set_accept_connections(pick(4) != 0);
      break;
    case 11:
      link.fail_next_read("read failed", pick(2) == 0);
      break;
    case 12:
      link.close_link();
      break;
    case 13:
    case 14:
    case 15: {
      // Only four ids, 20 to 23, for all threads, so several waits for the same id can overlap.
      const int id = 20 + pick(4);
      ignore_errors([&] { link.send_bytes_wait_reply(bytes({id, pick(200)}), small_timeout()); });
      break;
    }
    case 16:
      // The size_t argument selects the overload that takes a number of replies, here 0 to 2. The
      // responder echoes a request once, so a count of 2 needs another packet with id 21 or runs
      // out of time.
      ignore_errors([&] { link.send_bytes_wait_reply(bytes({21}), std::size_t(pick(3)), small_timeout()); });
      break;
    case 17:
      // Ids 20 to 25: the first four may match a waiting request, while 24 and 25 are never
      // requested.
      link.push_packet({20 + pick(6), pick(256)});
      break;
    case 18: {
      const milliseconds timeout(1);
      ignore_errors([&] { link.wait_until_connected(milliseconds(1), &timeout); });
      break;
    }
    default:
      static_cast<void>(link.sent_stats());
      static_cast<void>(link.received_stats());
      static_cast<void>(link.receive_rate_read_reset(20));
      static_cast<void>(link.get_polling_acquisition_time());
      // Id 21 is also one that other threads request, so the queue can be emptied under a running
      // wait.
      link.clear_received_queue(21);
      break;
  }
}

TEST(TransportStress, RandomOperationsFromSeveralThreadsThenDestruction) {
  std::atomic<int> progress{0};
  std::atomic<bool> finished{false};
  // Polls the progress count every 50 ms and measures the time since it last changed. Starting
  // from -1 makes the first look count as a change.
  std::thread watchdog([&] {
    int seen = -1;
    auto last_change = std::chrono::steady_clock::now();
    while (!finished.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (const int now = progress.load(); now != seen) {
        seen = now;
        last_change = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last_change > kStallLimit) {
        std::fprintf(stderr, "transport stress test hung after %d operations\n", seen);
        // A hung thread could never be joined, so a failed expectation would not end the test;
        // aborting does.
        std::abort();
      }
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto link = std::make_unique<LoopbackTransport>();
    // Bounds the real time of a wait that its clock does not end, far below the stall limit.
    link->set_real_time_floor(milliseconds(200));
    link->set_responder([](const Bytes& request, LoopbackTransport& far_end) {
      // Reads the first byte unchecked: every request sent in this test holds at least one.
      if (request[0] != std::byte{238}) {
        far_end.push_packet(request);
      }
    });
    // Seeds differ per round and worker, e.g. 302 for worker 2 of round 3, so each worker's
    // choices repeat between runs; the interleaving and one_in do not.
    const auto work = [&](unsigned seed) {
      std::minstd_rand rng(seed);
      for (int i = 0; i < kOperationsPerWorker; ++i) {
        random_operation(*link, rng);
        ++progress;
      }
    };
    std::vector<std::thread> workers;
    for (int w = 1; w <= kWorkers; ++w) {
      workers.emplace_back(work, static_cast<unsigned>(round * 100 + w));
    }
    work(static_cast<unsigned>(round * 100));  // the constructing thread: failed writes disconnect
    // All workers use the link through the unique_ptr, so they must have ended before it is reset.
    for (auto& worker : workers) {
      worker.join();
    }
    // Destroyed with whatever threads the operations left running.
    link.reset();
    // Counts the destruction as a step too: a round adds 4 * 80 + 1 = 321.
    ++progress;
  }
  finished = true;
  watchdog.join();
}

// The link counters are read and reset by callers while the reader and the senders count.
TEST_F(TransportTest, LinkCountersAreReadAndResetWhileTrafficFlows) {
  connect();
  std::atomic<bool> traffic_done{false};
  step_count pushed;
  auto far_end = std::async(std::launch::async, [&] {
    for (int i = 0; i < 300; ++i, pushed.step()) {
      link.push_bytes(bytes({0x55}));  // one stray byte: invalid_count
      link.push_packet({9, i % 256});
    }
    // Ends the loop of the counter reader, which would otherwise run on.
    traffic_done = true;
  });
  auto reader_of_counters = std::async(std::launch::async, [&] {
    while (!traffic_done.load()) {
      const auto stats = link.get_rx_tx_stats();
      EXPECT_LE(stats.rx_max_write_pos, 518u);
      // Resets fall at arbitrary points of the traffic, so no exact totals can be expected in this
      // phase.
      link.reset_rx_tx_stats();
    }
  });
  for (int i = 0; i < 300; ++i) {
    link.send_bytes(bytes({1, i % 256}));
  }
  finished(far_end, [&] { return pushed.taken(); }, "the far end's traffic");
  finished(reader_of_counters, "the reader of the counters to see the traffic end");
  ASSERT_TRUE(eventually([&] { return link.all_read(); }));
  // Lets the reader get past the last bytes it took, so that none of them is counted after the
  // reset below.
  link.wait_background_thread(2);

  // Once the traffic is over, a reset and new traffic count exactly.
  link.reset_rx_tx_stats();
  for (int i = 0; i < 3; ++i) {
    link.push_packet({9, i});
    link.send_bytes(bytes({1}));
  }
  ASSERT_TRUE(eventually([&] { return link.all_read(); }));
  link.wait_background_thread(2);
  const auto stats = link.get_rx_tx_stats();
  EXPECT_EQ(stats.num_rx_packets, 3u);
  EXPECT_EQ(stats.num_tx_packets, 3u);
  // No stray bytes were pushed after the reset, unlike in the first phase, so any count here would
  // be left over from it.
  EXPECT_EQ(stats.invalid_count, 0u);
}

}  // namespace
}  // namespace vela::testing
