// The state sampler's trace thread "comm::trace" on simulated time, with a control interrupt
// every 50 us: when samples leave, through which sender, the heartbeat while they do, and
// stopping the thread.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

#include "../mock/simulated_thread_runner.h"
#include "app_utils/make_string.h"
#include "mock/sim_log.h"
#include "mock/thread_sim.h"
#include "state_sampler_fixture.h"
#include "vela_mc/commands_handler.h"
#include "vela_mc/heartbeat.h"
#include "vela_mc/state_sampler.h"
#include "vela_mc/sys_lock_scope.h"

namespace {

using Mode = vela::SamplingMode_wrapper_t;
using Send = vela::SampleSendMode_wrapper_t;
using mock::threads::ThreadSimulationContext;
using mock_test::simNow;
using mock_test::SimulatedThreadRunner;
using std::chrono::microseconds;
using vela_mc_test::interrupt_numbers;
using namespace std::chrono_literals;
using Numbers = std::vector<int>;

constexpr microseconds kInterruptPeriod = 50us;

Numbers range(int first, int n) {
  Numbers numbers;
  for (int i = 0; i < n; ++i) numbers.push_back(first + i);
  return numbers;
}

class TraceHandler : public commands::CommandsHandler {
 public:
  TraceHandler() : CommandsHandler(std::byte{21}) {}
  void process_packet_impl(std::span<const std::byte>, vela::PacketSender*) override {}
};

class SamplerThread : public testing::Test, public vela_mc_test::SampledDevice {
 protected:
  // The link the host's last packet came through: keeps each packet with the simulated time
  // and the heartbeat time-out in force when it left.
  struct HostLink : vela::PacketSender {
    bool send_packet(const std::byte* data, std::size_t size) override {
      packets.emplace_back(data, data + size);
      times.push_back(simNow());
      timeouts.push_back(owner->heartbeat.get_timeout());
      if (on_send) on_send();
      return true;
    }
    SamplerThread* owner = nullptr;
    std::vector<std::vector<std::byte>> packets;
    std::vector<microseconds> times;
    std::vector<std::int64_t> timeouts;
    std::function<void()> on_send;
  };

  SamplerThread() {
    host.owner = this;
    handler.set_sender(&host);
    sampler.set_sender(nullptr);  // the trace thread takes the handler's
    sampler.connect_trace(&handler, &heartbeat);
  }

  // Starts the firmware's critical section and the sampler, runs before(), then the control
  // interrupts (interrupt n at n x 50 us after they start, with a fault change at fault_at),
  // then main.
  void run(const std::function<void()>& before, const std::function<void()>& main,
           microseconds limit) {
    runner.run(
        [&] {
          utils::sys_lock_scope_t::init();
          sampler.init();
          before();
          ThreadSimulationContext::registerInterruptTask([this] {
            for (;;) {
              {
                const mock::InterruptContextSwitch isr;
                interrupt_times.push_back(simNow());
                interrupt(false, number == fault_at);
              }
              ThreadSimulationContext::instance().scheduleNextInterruptIn(kInterruptPeriod);
            }
          });
          main();
        },
        limit);
    ASSERT_FALSE(runner.error);
  }

  static std::vector<std::string_view> thread_names() {
    return ThreadSimulationContext::instance().getThreadNames();
  }
  static bool trace_thread_exists() {
    for (const std::string_view name : thread_names()) {
      if (name == "comm::trace") return true;
    }
    return false;
  }

  TraceHandler handler;
  HostLink host;
  vela::heartbeat_t heartbeat;
  SimulatedThreadRunner runner;
  std::vector<microseconds> interrupt_times;
  int fault_at = -1;
};

TEST_F(SamplerThread, InitStartsCommTraceOneBelowNormalPriorityOnce) {
  int traces = 0;
  int priority = 0;
  run(
      [&] {
        sampler.init();  // a second start-up finds it running
        ThreadSimulationContext& context = ThreadSimulationContext::instance();
        for (thread_t* t = context.firstThread(); t != nullptr; t = context.nextThread()) {
          const auto* thread = static_cast<mock::threads::sim_thread_t*>(t);
          if (std::string_view(thread->name) == "comm::trace") {
            ++traces;
            priority = thread->priority;
          }
        }
      },
      [] {}, 0us);
  EXPECT_EQ(traces, 1);
  EXPECT_EQ(priority, NORMALPRIO - 1);
}

TEST_F(SamplerThread, ImmediateHundredAtEndSendsSlots0To99AfterTheLastThroughTheReplySender) {
  run([&] { sampler.start_sampling(Mode::Immediate, 100, 1, Send::AtEnd, false); }, [] {}, 10ms);
  ASSERT_EQ(interrupt_numbers(host.packets), range(0, 100));
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(sampler.slot(i).control_freq, i);
  // All at the end of the recording, with the heartbeat widened to a minute meanwhile.
  EXPECT_EQ(host.times.front(), interrupt_times[99]);
  EXPECT_EQ(host.times.back(), interrupt_times[99]);
  EXPECT_EQ(host.timeouts, std::vector<std::int64_t>(100, 60000));
  EXPECT_EQ(heartbeat.get_timeout(), 1000);
  EXPECT_EQ(heartbeat.widen_depth(), 0);
  // Pulsed when the sending ended: ticks of 100 us.
  EXPECT_EQ(heartbeat.last_pulse, static_cast<std::uint32_t>(interrupt_times[99].count() / 100));
  EXPECT_EQ(sampler.state().mode, Mode::Off);
}

TEST_F(SamplerThread, AStreamSendsEachSampleAsItIsTakenUntilOff) {
  microseconds off_at{};
  run([&] { sampler.start_sampling(Mode::Immediate, -1, 2, Send::ASAP, false); },
      [&] {
        chThdSleepMicroseconds(1000);
        sampler.start_sampling(Mode::Off, 0, 1, Send::NoSend, false);
        off_at = simNow();
      },
      3ms);
  const Numbers sent = interrupt_numbers(host.packets);
  ASSERT_FALSE(sent.empty());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(sent[i], static_cast<int>(2 * i));  // every second interrupt
    // Within one interrupt period of being taken.
    EXPECT_LE(host.times[i] - interrupt_times[sent[i]], kInterruptPeriod);
  }
  EXPECT_LE(host.times.back(), off_at);
  EXPECT_GE(sent.back(), static_cast<int>((off_at - 2 * kInterruptPeriod) / kInterruptPeriod));
  EXPECT_EQ(heartbeat.widen_depth(), 0);
  EXPECT_EQ(heartbeat.get_timeout(), 1000);
}

TEST_F(SamplerThread, AnOnFaultTriggerSendingAsapStartsWithItsHistory) {
  fault_at = 50;
  run([&] { sampler.start_sampling(Mode::OnFault, -10, 1, Send::ASAP, false); }, [] {}, 150ms);
  // Ten samples of history, then the rest of one ring.
  EXPECT_EQ(interrupt_numbers(host.packets), range(40, 2000));
  EXPECT_EQ(host.times.front(), interrupt_times[50]);
}

TEST_F(SamplerThread, LogsRequestsStoredSamplesAndSendsByVerbosity) {
  std::atomic<std::int32_t> verbosity{2};
  testing::internal::CaptureStdout();
  run(
      [&] {
        mock::log::verbosity_level_ptr = &verbosity;
        mock::log::sim_context_name = "[sim]";
        sampler.start_sampling(Mode::Immediate, 2, 1, Send::AtEnd, false);
      },
      [] {}, 1ms);
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_GE(interrupt_times.size(), 2u);
  EXPECT_EQ(log, "vela::StateSampler::start_sampling [sim] Immediate 2 1 AtEnd @ " +
                     app_utils::make_string(0us) + "\n" +
                     "vela::StateSampler::store_sample @ " +
                     app_utils::make_string(interrupt_times[0]) + "\n" +
                     "vela::StateSampler::store_sample @ " +
                     app_utils::make_string(interrupt_times[1]) + "\n" +
                     "vela::StateSampler::send_samples_loop [sim] done sending 2 samples @ " +
                     app_utils::make_string(interrupt_times[1]) + "\n");
}

TEST_F(SamplerThread, DeinitStopsAStreamingTraceThread) {
  microseconds stopped_at{-1};
  bool exists_after = true;
  run([&] { sampler.start_sampling(Mode::Immediate, -1, 1, Send::ASAP, false); },
      [&] {
        chThdSleepMicroseconds(1000);
        sampler.deinit();
        stopped_at = simNow();
        exists_after = trace_thread_exists();
      },
      5ms);
  EXPECT_GE(stopped_at, 1ms);
  EXPECT_LE(stopped_at, 2ms);
  EXPECT_FALSE(exists_after);
}

TEST_F(SamplerThread, DeinitOnTheTraceThreadReturnsAtOnceAndTheThreadEndsAfterItsLoop) {
  std::vector<microseconds> deinit_calls;
  host.on_send = [&] {
    if (!deinit_calls.empty()) return;
    const microseconds called = simNow();
    sampler.deinit();
    deinit_calls.push_back(simNow() - called);
  };
  bool exists_after = true;
  run([&] { sampler.start_sampling(Mode::Immediate, 10, 1, Send::AtEnd, false); },
      [&] {
        chThdSleepMicroseconds(2000);
        exists_after = trace_thread_exists();
      },
      3ms);
  EXPECT_EQ(deinit_calls, std::vector<microseconds>{0us});
  EXPECT_EQ(interrupt_numbers(host.packets), range(0, 10));  // the loop finished its work
  EXPECT_FALSE(exists_after);
}

TEST_F(SamplerThread, WakeUpsWithoutARunningTraceThreadAreSkipped) {
  run(
      [&] {
        sampler.deinit();
        // Each of these would wake the thread.
        sampler.start_sampling(Mode::Immediate, -1, 1, Send::ASAP, false);
      },
      [&] {
        chThdSleepMicroseconds(500);
        sampler.start_sampling(Mode::Off, 0, 1, Send::ASAP, false);
      },
      1ms);
  EXPECT_TRUE(host.packets.empty());
  EXPECT_GT(sampler.state().write_index, 0u);
}

}  // namespace
