// Latency and throughput of the asynchronous packet transport on the wall clock: request/reply
// round trips (p50 and p99 in microseconds) over the in-memory loopback link of its tests,
// interleaved with a bare blocking hand-off between two threads through a locked buffer, and
// over a pseudo-terminal, interleaved with a bare blocking write and read through the same kind
// of terminal; then packets read and routed by the background reader, and packets sent.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../tests/cpp/vela_comm/loopback_transport.h"
#include "vela/serial_packet_handler.h"

namespace {

using vela::testing::Bytes;
using vela::testing::LoopbackTransport;
using milliseconds = vela::AsyncPacketHandler::milliseconds;

Bytes payload_of(std::size_t size, int id) {
  Bytes payload(size, std::byte{0x5A});
  payload[0] = static_cast<std::byte>(id);
  return payload;
}

// The value below which the given fraction of the sorted samples lie.
double percentile(const std::vector<double>& sorted, double fraction) {
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1));
  return sorted[index];
}

// Times the project's round trips and its bare reference's in alternating blocks of the same
// run, so that both meet the same load of a shared machine: on a virtual machine a wake-up
// that crosses to an idle core costs tens of microseconds, and whether one does depends on
// what else runs. Reports p50 and p99 in microseconds of each, and the ratio of the p50s.
// A block is long enough for each side to settle into its back-to-back rhythm.
template <class RoundTrip, class BareRoundTrip>
void time_round_trips(benchmark::State& state, RoundTrip round_trip, BareRoundTrip bare_round_trip) {
  constexpr std::int64_t kBlock = 200;
  std::vector<double> latencies_us;
  std::vector<double> bare_latencies_us;
  std::int64_t iteration = 0;
  for (auto _ : state) {
    const bool bare_turn = (iteration++ / kBlock) % 2 == 1;
    const auto start = std::chrono::steady_clock::now();
    if (bare_turn) {
      bare_round_trip();
    } else {
      round_trip();
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    (bare_turn ? bare_latencies_us : latencies_us).push_back(std::chrono::duration<double, std::micro>(elapsed).count());
  }
  state.SetItemsProcessed(state.iterations());
  if (bare_latencies_us.empty()) {
    return;  // one of the short runs by which the library sizes the measured one
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  std::sort(bare_latencies_us.begin(), bare_latencies_us.end());
  state.counters["p50_us"] = percentile(latencies_us, 0.50);
  state.counters["p99_us"] = percentile(latencies_us, 0.99);
  state.counters["bare_p50_us"] = percentile(bare_latencies_us, 0.50);
  state.counters["bare_p99_us"] = percentile(bare_latencies_us, 0.99);
  state.counters["p50_vs_bare"] = percentile(latencies_us, 0.50) / percentile(bare_latencies_us, 0.50);
}

// ---- Loopback ---------------------------------------------------------------------------

// The bare reference of the loopback round trip: the same two hand-offs between two threads
// through a locked byte buffer and a condition variable (caller to reader with the request's
// bytes, reader to caller with a copy), without framing, routing or queues, each side
// blocking on the condition at once.
class BareHandOff {
 public:
  explicit BareHandOff(Bytes request) : request_(std::move(request)), reader_([this] { serve(); }) {}
  ~BareHandOff() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    reader_.join();
  }
  BareHandOff(const BareHandOff&) = delete;
  BareHandOff& operator=(const BareHandOff&) = delete;

  void round_trip() {
    std::unique_lock lock(mutex_);
    to_reader_.assign(request_.begin(), request_.end());
    changed_.notify_all();
    changed_.wait(lock, [&] { return !to_caller_.empty(); });
    benchmark::DoNotOptimize(to_caller_.data());
    to_caller_.clear();
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return stop_ || !to_reader_.empty(); });
      if (stop_) {
        return;
      }
      to_caller_.assign(to_reader_.begin(), to_reader_.end());
      to_reader_.clear();
      changed_.notify_all();
    }
  }

  const Bytes request_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Bytes to_reader_;
  Bytes to_caller_;
  bool stop_ = false;
  std::thread reader_;  // last: starts once the rest is built
};

// The far end answers each request at once, on the sending thread, as a device on a fast
// link would; the background reader takes the reply from the link and hands it to the caller.
void BM_RoundTrip(benchmark::State& state) {
  LoopbackTransport link;
  link.keep_written(false);
  link.set_responder([](const Bytes& request, LoopbackTransport& far_end) { far_end.push_packet(request); });
  link.connect();
  const Bytes request = payload_of(static_cast<std::size_t>(state.range(0)), 40);
  BareHandOff bare(vela::testing::frame(request));
  time_round_trips(
      state,
      [&] {
        const Bytes reply = link.send_bytes_wait_reply(request, milliseconds(500));
        benchmark::DoNotOptimize(reply.data());
      },
      [&] { bare.round_trip(); });
}
BENCHMARK(BM_RoundTrip)->Arg(2)->Arg(64)->Arg(250)->UseRealTime()->MinTime(4.0);

// ---- Pseudo-terminal --------------------------------------------------------------------

// A pseudo-terminal whose far end echoes every byte back on its own thread.
class EchoTerminal {
 public:
  EchoTerminal() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    slave_name_ = ::ptsname(master_);
    echo_ = std::thread([this] { echo(); });
  }
  ~EchoTerminal() {
    stop_ = true;
    echo_.join();
    ::close(master_);
  }
  EchoTerminal(const EchoTerminal&) = delete;
  EchoTerminal& operator=(const EchoTerminal&) = delete;

  const std::string& slave_name() const { return slave_name_; }

 private:
  void echo() {
    std::byte buffer[4096];
    pollfd fd{master_, POLLIN, 0};
    while (!stop_) {
      if (::poll(&fd, 1, 20) <= 0 || (fd.revents & POLLIN) == 0) {
        continue;
      }
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      for (ssize_t done = 0; n > 0 && done < n;) {
        const ssize_t written = ::write(master_, buffer + done, static_cast<std::size_t>(n - done));
        if (written <= 0) {
          break;
        }
        done += written;
      }
    }
  }

  int master_;
  std::string slave_name_;
  std::atomic<bool> stop_{false};
  std::thread echo_;
};

// The bare reference of the terminal round trip: the framed request written to a terminal in
// raw mode and its whole echo read back with blocking polls, on one thread.
class BarePty {
 public:
  explicit BarePty(Bytes request)
      : request_(std::move(request)), echo_(request_.size()), fd_(::open(terminal_.slave_name().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    termios raw{};
    if (fd_ < 0 || ::tcgetattr(fd_, &raw) != 0) {
      throw std::runtime_error("the terminal did not open");
    }
    ::cfmakeraw(&raw);
    ::tcsetattr(fd_, TCSANOW, &raw);
  }
  ~BarePty() { ::close(fd_); }
  BarePty(const BarePty&) = delete;
  BarePty& operator=(const BarePty&) = delete;

  // False when the write or the echo failed.
  bool round_trip() {
    if (::write(fd_, request_.data(), request_.size()) != static_cast<ssize_t>(request_.size())) {
      return false;
    }
    for (std::size_t got = 0; got < echo_.size();) {
      pollfd ready{fd_, POLLIN, 0};
      ::poll(&ready, 1, 500);
      const ssize_t n = ::read(fd_, echo_.data() + got, echo_.size() - got);
      if (n <= 0) {
        return false;
      }
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  EchoTerminal terminal_;
  const Bytes request_;
  Bytes echo_;
  const int fd_;
};

// The transport on a terminal whose far end echoes: the echoed request is its own reply.
void BM_PtyRoundTrip(benchmark::State& state) {
  EchoTerminal terminal;
  vela::SerialPacketHandler link(0, {});
  if (!link.connect(terminal.slave_name())) {
    state.SkipWithError("the transport did not open the terminal");
    return;
  }
  const Bytes request = payload_of(static_cast<std::size_t>(state.range(0)), 40);
  BarePty bare(vela::testing::frame(request));
  time_round_trips(
      state,
      [&] {
        const Bytes reply = link.send_bytes_wait_reply(request, milliseconds(500));
        benchmark::DoNotOptimize(reply.data());
      },
      [&] {
        if (!bare.round_trip()) {
          state.SkipWithError("the bare terminal round trip failed");
        }
      });
  link.disconnect(true);
}
BENCHMARK(BM_PtyRoundTrip)->Arg(2)->Arg(64)->Arg(250)->UseRealTime()->MinTime(4.0);

// ---- Throughput --------------------------------------------------------------------------

// Packets that arrive in bursts of 1000 are read, decoded and handed to the receive
// callback on the background thread.
void BM_ReceiveThroughput(benchmark::State& state) {
  constexpr int kBurst = 1000;
  std::atomic<int> received{0};
  LoopbackTransport link([&received](std::span<const std::byte>) {
    received.fetch_add(1, std::memory_order_relaxed);
    return true;
  });
  link.connect();
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  Bytes burst;
  for (int i = 0; i < kBurst; ++i) {
    const Bytes frame = vela::testing::frame(payload_of(size, 41));
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  for (auto _ : state) {
    received = 0;
    link.push_bytes(burst);
    while (received.load(std::memory_order_relaxed) < kBurst) {
      std::this_thread::yield();
    }
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  state.SetBytesProcessed(state.iterations() * kBurst * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_ReceiveThroughput)->Arg(2)->Arg(64)->Arg(250)->UseRealTime();

// Messages sent without a reply: registration, counting, framing and the write (the
// loopback's far end decodes each frame again).
void BM_SendThroughput(benchmark::State& state) {
  LoopbackTransport link;
  link.keep_written(false);
  link.connect();
  const Bytes message = payload_of(static_cast<std::size_t>(state.range(0)), 42);
  for (auto _ : state) {
    benchmark::DoNotOptimize(link.send_bytes(message));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SendThroughput)->Arg(2)->Arg(64)->Arg(250);

}  // namespace

BENCHMARK_MAIN();
