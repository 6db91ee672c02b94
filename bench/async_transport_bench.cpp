// Latency and throughput of the asynchronous packet transport on the wall clock, each next to
// a bare reference measured in the same run: request/reply round trips (p50 and p99 in
// microseconds) over the in-memory loopback link of its tests, beside a bare blocking hand-off
// between two threads through a locked buffer, and over a pseudo-terminal, beside a bare
// blocking write and read through the same kind of terminal; then packets read and routed by
// the background reader, and packets sent.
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
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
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

// Times each call of round_trip and reports p50 and p99 in microseconds.
template <class RoundTrip>
void time_round_trips(benchmark::State& state, RoundTrip round_trip) {
  std::vector<double> latencies_us;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    round_trip();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    latencies_us.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  state.counters["p50_us"] = percentile(latencies_us, 0.50);
  state.counters["p99_us"] = percentile(latencies_us, 0.99);
  state.SetItemsProcessed(state.iterations());
}

// ---- Loopback ---------------------------------------------------------------------------

// The far end answers each request at once, on the sending thread, as a device on a fast
// link would; the background reader takes the reply from the link and hands it to the caller.
void BM_RoundTrip(benchmark::State& state) {
  LoopbackTransport link;
  link.keep_written(false);
  link.set_responder([](const Bytes& request, LoopbackTransport& far_end) { far_end.push_packet(request); });
  link.connect();
  const Bytes request = payload_of(static_cast<std::size_t>(state.range(0)), 40);
  time_round_trips(state, [&] {
    const Bytes reply = link.send_bytes_wait_reply(request, milliseconds(500));
    benchmark::DoNotOptimize(reply.data());
  });
}
BENCHMARK(BM_RoundTrip)->Arg(2)->Arg(64)->Arg(250)->UseRealTime()->MinTime(2.0);

// The bare reference of BM_RoundTrip: the same two hand-offs between two threads through a
// locked byte buffer and a condition variable (caller to reader with the request's bytes,
// reader to caller with a copy), without framing, routing or queues.
void BM_BareHandOffRoundTrip(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable changed;
  Bytes to_reader;
  Bytes to_caller;
  bool stop = false;
  std::thread reader([&] {
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait(lock, [&] { return stop || !to_reader.empty(); });
      if (stop) {
        return;
      }
      to_caller.assign(to_reader.begin(), to_reader.end());
      to_reader.clear();
      changed.notify_all();
    }
  });
  const Bytes request = vela::testing::frame(payload_of(static_cast<std::size_t>(state.range(0)), 40));
  time_round_trips(state, [&] {
    std::unique_lock lock(mutex);
    to_reader.assign(request.begin(), request.end());
    changed.notify_all();
    changed.wait(lock, [&] { return !to_caller.empty(); });
    benchmark::DoNotOptimize(to_caller.data());
    to_caller.clear();
  });
  {
    const std::lock_guard lock(mutex);
    stop = true;
  }
  changed.notify_all();
  reader.join();
}
BENCHMARK(BM_BareHandOffRoundTrip)->Arg(2)->Arg(64)->Arg(250)->UseRealTime()->MinTime(2.0);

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

// The transport on the terminal: the echoed request is its own reply.
void BM_PtyRoundTrip(benchmark::State& state) {
  EchoTerminal terminal;
  vela::SerialPacketHandler link(0, {});
  if (!link.connect(terminal.slave_name())) {
    state.SkipWithError("the transport did not open the terminal");
    return;
  }
  const Bytes request = payload_of(static_cast<std::size_t>(state.range(0)), 40);
  time_round_trips(state, [&] {
    const Bytes reply = link.send_bytes_wait_reply(request, milliseconds(500));
    benchmark::DoNotOptimize(reply.data());
  });
  link.disconnect(true);
}
BENCHMARK(BM_PtyRoundTrip)->Arg(2)->Arg(64)->Arg(250)->UseRealTime()->MinTime(2.0);

// The bare reference of BM_PtyRoundTrip: the framed request written to the terminal and its
// echo read back with blocking polls, on one thread.
void BM_BarePtyRoundTrip(benchmark::State& state) {
  EchoTerminal terminal;
  const int fd = ::open(terminal.slave_name().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios raw{};
  if (fd < 0 || ::tcgetattr(fd, &raw) != 0) {
    state.SkipWithError("the terminal did not open");
    return;
  }
  ::cfmakeraw(&raw);
  ::tcsetattr(fd, TCSANOW, &raw);
  const Bytes request = vela::testing::frame(payload_of(static_cast<std::size_t>(state.range(0)), 40));
  Bytes echo(request.size());
  time_round_trips(state, [&] {
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      state.SkipWithError("short write");
    }
    for (std::size_t got = 0; got < echo.size();) {
      pollfd ready{fd, POLLIN, 0};
      ::poll(&ready, 1, 500);
      const ssize_t n = ::read(fd, echo.data() + got, echo.size() - got);
      if (n <= 0) {
        state.SkipWithError("no echo");
        break;
      }
      got += static_cast<std::size_t>(n);
    }
  });
  ::close(fd);
}
BENCHMARK(BM_BarePtyRoundTrip)->Arg(2)->Arg(64)->Arg(250)->UseRealTime()->MinTime(2.0);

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
