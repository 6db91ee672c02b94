// Cost of a fiber switch on one bound thread: two fibers ping-ponging through events (the
// way simulated threads wake each other) and through bare fiber notify/wait.
#include <benchmark/benchmark.h>

#include <functional>
#include <initializer_list>

#include "fiber/event.h"
#include "fiber/scheduler.h"

namespace {

// The clock never moves: these benchmarks never wait with a time-out.
class StillClock : public marl::ReplayController {
 public:
  marl::TimePoint time_now() const override { return {}; }
  bool replay_step(marl::TimePoint) override { return false; }
};

// Runs the tasks on fibers of a scheduler bound to this thread until all of them block or end.
void runOnBoundScheduler(std::initializer_list<std::function<void()>> tasks) {
  StillClock clock;
  marl::Scheduler::Config config;
  config.replayController = &clock;
  marl::Scheduler scheduler(config);
  scheduler.bind();
  for (const auto& task : tasks) scheduler.enqueue(marl::Task(task));
  marl::Scheduler::Fiber::current()->worker->wait(nullptr);
  scheduler.clear_tasks();
  scheduler.unbind();
}

// One iteration is one round trip: two switches.
void reportSwitches(benchmark::State& state) {
  state.counters["ns_per_switch"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 2,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_EventPingPong(benchmark::State& state) {
  marl::Event ping;
  marl::Event pong;
  bool done = false;
  runOnBoundScheduler({
      [&] {
        for (auto _ : state) {
          ping.signal();
          pong.wait();
        }
        done = true;
        ping.signal();
      },
      [&] {
        for (;;) {
          ping.wait();
          if (done) return;
          pong.signal();
        }
      },
  });
  reportSwitches(state);
}
BENCHMARK(BM_EventPingPong);

void BM_FiberNotifyPingPong(benchmark::State& state) {
  marl::Scheduler::Fiber* first = nullptr;
  marl::Scheduler::Fiber* second = nullptr;
  bool done = false;
  runOnBoundScheduler({
      [&] {
        first = marl::Scheduler::Fiber::current();
        first->worker->wait(nullptr);  // until the second fiber is there
        for (auto _ : state) {
          second->notify();
          first->worker->wait(nullptr);
        }
        done = true;
        second->notify();
      },
      [&] {
        second = marl::Scheduler::Fiber::current();
        for (;;) {
          first->notify();
          second->worker->wait(nullptr);
          if (done) return;
        }
      },
  });
  reportSwitches(state);
}
BENCHMARK(BM_FiberNotifyPingPong);

}  // namespace

BENCHMARK_MAIN();
