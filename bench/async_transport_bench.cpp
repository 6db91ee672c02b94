// Latency and throughput of the asynchronous packet transport on the wall clock: request/reply
// round trips (p50 and p99 in microseconds) over the in-memory loopback link of its tests,
// interleaved with a bare blocking hand-off between two threads through a locked buffer, and
// over a pseudo-terminal, interleaved with a bare blocking write and read through the same kind
// of terminal (and with a bare hand-off of the echo from a reader thread to the caller); then
// packets read and routed by the background reader, and packets sent.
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
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../tests/cpp/vela_comm/loopback_transport.h"
#include "vela/serial_packet_handler.h"
#include "vela_comm/detail/spin_wait.h"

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

// A way of timing one round trip, named by the prefix of its counters ("" for the project's).
struct RoundTripKind {
  std::string prefix;
  std::function<void()> round_trip;
};

// Runs blocks of one kind of round trip on a calling thread of its own, so that what one
// kind's waiting does to its caller (the scheduler places a woken thread by its waker's recent
// use of its core: a caller that spins draws the threads it wakes elsewhere) does not carry
// over to another kind's.
class BlockRunner {
 public:
  explicit BlockRunner(std::function<void()> round_trip)
      : round_trip_(std::move(round_trip)), thread_([this] { serve(); }) {}
  ~BlockRunner() {
    {
      const std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  BlockRunner(const BlockRunner&) = delete;
  BlockRunner& operator=(const BlockRunner&) = delete;

  // Times `count` round trips on the runner's thread and returns when they are done.
  void run_block(int count) {
    std::unique_lock lock(mutex_);
    pending_ = count;
    changed_.notify_all();
    changed_.wait(lock, [&] { return pending_ == 0; });
  }

  // The latencies of every round trip so far, in microseconds; read between blocks.
  std::vector<double>& latencies_us() { return latencies_us_; }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return stop_ || pending_ > 0; });
      if (stop_) {
        return;
      }
      const int count = pending_;
      lock.unlock();
      for (int i = 0; i < count; ++i) {
        const auto start = std::chrono::steady_clock::now();
        round_trip_();
        const auto elapsed = std::chrono::steady_clock::now() - start;
        latencies_us_.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
      }
      lock.lock();
      pending_ = 0;
      changed_.notify_all();
    }
  }

  const std::function<void()> round_trip_;
  std::vector<double> latencies_us_;  // the runner's thread's while a block runs
  std::mutex mutex_;
  std::condition_variable changed_;
  int pending_ = 0;  // mutex_
  bool stop_ = false;  // mutex_
  std::thread thread_;  // last: starts once the rest is built
};

// Times the project's round trips and its bare references' in blocks taking turns in the same
// run, so that all meet the same load of a shared machine: on a virtual machine a wake-up that
// crosses to an idle core costs tens of microseconds, and whether one does depends on what
// else runs. Each kind calls from a thread of its own (see BlockRunner). Reports p50 and p99
// in microseconds of each, and the ratios of the project's p50 to each reference's. A block
// is long enough for each to settle into its back-to-back rhythm; an iteration is a block.
void time_round_trips(benchmark::State& state, const std::vector<RoundTripKind>& kinds) {
  constexpr int kBlock = 200;
  std::vector<std::unique_ptr<BlockRunner>> runners;
  for (const RoundTripKind& kind : kinds) {
    runners.push_back(std::make_unique<BlockRunner>(kind.round_trip));
  }
  std::size_t turn = 0;
  for (auto _ : state) {
    runners[turn]->run_block(kBlock);
    turn = (turn + 1) % runners.size();
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
  if (runners.back()->latencies_us().empty()) {
    return;  // one of the short runs by which the library sizes the measured one
  }
  std::vector<double> p50_us;
  for (std::size_t kind = 0; kind < kinds.size(); ++kind) {
    std::vector<double>& samples = runners[kind]->latencies_us();
    std::sort(samples.begin(), samples.end());
    p50_us.push_back(percentile(samples, 0.50));
    state.counters[kinds[kind].prefix + "p50_us"] = p50_us.back();
    state.counters[kinds[kind].prefix + "p99_us"] = percentile(samples, 0.99);
    if (kind > 0) {
      state.counters["p50_vs_" + kinds[kind].prefix.substr(0, kinds[kind].prefix.size() - 1)] = p50_us[0] / p50_us.back();
    }
  }
}

// ---- Loopback ---------------------------------------------------------------------------

// The bare reference of the loopback round trip: the same two hand-offs between two threads
// through a locked byte buffer and a condition variable (caller to reader with the request's
// bytes, reader to caller with a copy), without framing, routing or queues. Each side either
// blocks on the condition at once, or first spins for the other side's answer as the
// transport's waits do (the same spin, for as long), so that the transport is compared with
// a bare hand-off of either discipline.
class BareHandOff {
 public:
  enum class Wait { Block, SpinFirst };
  static constexpr std::chrono::microseconds kSpin{50};

  BareHandOff(Bytes request, Wait wait) : request_(std::move(request)), wait_(wait), reader_([this] { serve(); }) {}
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
    const std::uint64_t posted = ++posted_;
    changed_.notify_all();
    spin_first(lock, [&] { return answered_.load() == posted; });
    changed_.wait(lock, [&] { return !to_caller_.empty(); });
    benchmark::DoNotOptimize(to_caller_.data());
    to_caller_.clear();
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return stop_.load() || !to_reader_.empty(); });
      if (stop_.load()) {
        return;
      }
      to_caller_.assign(to_reader_.begin(), to_reader_.end());
      to_reader_.clear();
      const std::uint64_t answered = ++answered_;
      changed_.notify_all();
      spin_first(lock, [&] { return posted_.load() != answered || stop_.load(); });
    }
  }

  // With Wait::SpinFirst: releases the lock, spins until done() or the spin's end, and takes
  // the lock again; the caller's wait tests its predicate under the lock afterwards.
  template <class Done>
  void spin_first(std::unique_lock<std::mutex>& lock, Done done) {
    if (wait_ == Wait::Block) {
      return;
    }
    lock.unlock();
    vela::detail::spin_until(done, std::chrono::steady_clock::now() + kSpin);
    lock.lock();
  }

  const Bytes request_;
  const Wait wait_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Bytes to_reader_;                       // mutex_
  Bytes to_caller_;                       // mutex_
  std::atomic<std::uint64_t> posted_{0};  // changed under mutex_
  std::atomic<std::uint64_t> answered_{0};
  std::atomic<bool> stop_{false};         // changed under mutex_
  std::thread reader_;                    // last: starts once the rest is built
};

// The far end answers each request at once, on the sending thread, as a device on a fast
// link would; the background reader takes the reply from the link and hands it to the caller.
void BM_RoundTrip(benchmark::State& state) {
  LoopbackTransport link;
  link.keep_written(false);
  link.set_responder([](const Bytes& request, LoopbackTransport& far_end) { far_end.push_packet(request); });
  link.connect();
  const Bytes request = payload_of(static_cast<std::size_t>(state.range(0)), 40);
  BareHandOff bare(vela::testing::frame(request), BareHandOff::Wait::Block);
  BareHandOff bare_spin(vela::testing::frame(request), BareHandOff::Wait::SpinFirst);
  time_round_trips(state, {{"",
                            [&] {
                              const Bytes reply = link.send_bytes_wait_reply(request, milliseconds(500));
                              benchmark::DoNotOptimize(reply.data());
                            }},
                           {"bare_", [&] { bare.round_trip(); }},
                           {"bare_spin_", [&] { bare_spin.round_trip(); }}});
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

// The bare reference of the transport's own shape on a terminal: a reader thread blocks in
// poll() on the terminal and reads the echo, while the caller, having written the request,
// spins for the reader's word as long as the transport's reply wait does and then blocks on a
// condition. Beside BarePty it shows what the hop through a second thread costs by itself: a
// single thread that writes and then blocks in poll() is woken by the terminal's echo on its
// own core when the machine is busy, which no wake-up of another thread matches.
class BareReaderPty {
 public:
  static constexpr std::chrono::microseconds kSpin{150};

  explicit BareReaderPty(Bytes request)
      : request_(std::move(request)), fd_(::open(terminal_.slave_name().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    termios raw{};
    if (fd_ < 0 || ::tcgetattr(fd_, &raw) != 0) {
      throw std::runtime_error("the terminal did not open");
    }
    ::cfmakeraw(&raw);
    ::tcsetattr(fd_, TCSANOW, &raw);
    reader_ = std::thread([this] { read_echoes(); });
  }
  ~BareReaderPty() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }
  BareReaderPty(const BareReaderPty&) = delete;
  BareReaderPty& operator=(const BareReaderPty&) = delete;

  // False when the write failed or the echo did not come within half a second.
  bool round_trip() {
    const std::uint64_t posted = ++posted_;
    if (::write(fd_, request_.data(), request_.size()) != static_cast<ssize_t>(request_.size())) {
      return false;
    }
    const auto answered = [&] { return answered_.load() == posted; };
    if (vela::detail::spin_until(answered, std::chrono::steady_clock::now() + kSpin)) {
      return true;
    }
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(500), answered);
  }

 private:
  void read_echoes() {
    std::vector<std::byte> buffer(4096);
    std::size_t got = 0;
    while (!stop_) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 20) <= 0) {
        continue;
      }
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n <= 0) {
        continue;
      }
      got += static_cast<std::size_t>(n);
      for (; got >= request_.size(); got -= request_.size()) {
        {
          const std::lock_guard lock(mutex_);
          ++answered_;
        }
        changed_.notify_all();
      }
    }
  }

  EchoTerminal terminal_;
  const Bytes request_;
  const int fd_;
  std::uint64_t posted_ = 0;  // the caller's
  std::atomic<std::uint64_t> answered_{0};  // changed under mutex_
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> stop_{false};
  std::thread reader_;  // last: starts once the rest is built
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
  BareReaderPty bare_reader(vela::testing::frame(request));
  std::atomic<bool> bare_failed{false};
  time_round_trips(state, {{"",
                            [&] {
                              const Bytes reply = link.send_bytes_wait_reply(request, milliseconds(500));
                              benchmark::DoNotOptimize(reply.data());
                            }},
                           {"bare_", [&] {
                              if (!bare.round_trip()) {
                                bare_failed = true;
                              }
                            }},
                           {"bare_reader_", [&] {
                              if (!bare_reader.round_trip()) {
                                bare_failed = true;
                              }
                            }}});
  if (bare_failed) {
    state.SkipWithError("the bare terminal round trip failed");
  }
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
