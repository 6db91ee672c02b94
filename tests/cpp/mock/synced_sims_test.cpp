// Coupled simulations: coupling moves the lagging clock, a coupled simulation waits for its
// lagging partner and is woken when the partner goes, gives up on a paused partner once rather
// than at every step, pacing replaces the coupling, and
// coupling from several threads at once is free of races. The real time that bounds a wait for
// a partner moves only by hand, so no wait gives up because a thread got no core.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "manual_real_time.h"
#include "test_simulations.h"
#include "test_support/eventually.h"
#include "test_support/finished.h"
#include "test_support/thrown_message.h"

namespace mock_test {
namespace {

using vela::testing::eventually;
using vela::testing::finished;
using vela::testing::manual_real_time;
using vela_test::thrown_message;

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Counts the steps that began while its partner's clock was still behind this one's: with the
// coupling working, only a wait that gave up after the real-time bound could cause one.
class CheckingSimulation : public TickingSimulation {
 public:
  CheckingSimulation(microseconds period, std::string_view name, const manual_real_time& real_time)
      : TickingSimulation(period, name, vela::sim_clock::kRealTimeBound, real_time) {}
  ~CheckingSimulation() override { stop_quietly(); }

  void take_sample(microseconds now) override {
    if (partner != nullptr && partner->simulated_time() < now) ++steps_ahead;
    if (second_partner != nullptr && second_partner->simulated_time() < now) ++steps_ahead;
  }

  const vela::SimulationController* partner = nullptr;
  const vela::SimulationController* second_partner = nullptr;
  std::atomic<int> steps_ahead{0};
};

// Runs each simulation for d on a thread of its own; false when they have not all returned
// within the hang limit (they are stopped then, so that the test ends with its failure).
bool runTogether(const std::vector<TickingSimulation*>& sims, microseconds d) {
  std::atomic<std::size_t> returned{0};
  std::vector<std::future<void>> runs;
  for (TickingSimulation* sim : sims) {
    runs.push_back(std::async(std::launch::async, [sim, d, &returned] {
      sim->run(d);
      ++returned;
    }));
  }
  const bool all = eventually([&] { return returned.load() == sims.size(); });
  if (!all) {
    for (TickingSimulation* sim : sims) sim->stop_quietly();
  }
  for (std::future<void>& run : runs) finished(run, "a coupled run to end");
  return all;
}

TEST(SyncedSims, CouplingMovesTheLaggingClockForward) {
  TickingSimulation ahead(100us, "ahead");
  TickingSimulation behind(100us, "behind");
  ahead.run(5000us);
  behind.run(2000us);
  behind.sync_with_sim(ahead);
  EXPECT_EQ(behind.simulated_time(), 5000us);
  EXPECT_EQ(ahead.simulated_time(), 5000us);
  EXPECT_TRUE(ahead.is_synced_with(&behind));
  EXPECT_TRUE(behind.is_synced_with(&ahead));
}

TEST(SyncedSims, CoupledSimulationsNeverStepAheadOfEachOther) {
  const manual_real_time real_time;
  CheckingSimulation a(70us, "a", real_time);
  CheckingSimulation b(100us, "b", real_time);
  a.partner = &b;
  b.partner = &a;
  a.sync_with_sim(b);
  ASSERT_TRUE(runTogether({&a, &b}, 20ms)) << "waited in vain for the coupled runs to return";
  EXPECT_EQ(a.simulated_time(), 20ms);
  EXPECT_EQ(b.simulated_time(), 20ms);
  EXPECT_EQ(a.steps_ahead.load(), 0);
  EXPECT_EQ(b.steps_ahead.load(), 0);
  a.unsync_sims();
}

// A simulation coupled with two (a gateway with its controllers) waits for both, not only for
// the one that lags last.
TEST(SyncedSims, ASimulationCoupledWithTwoNeverStepsAheadOfEither) {
  const manual_real_time real_time;
  CheckingSimulation hub(100us, "hub", real_time);
  CheckingSimulation first(70us, "first", real_time);
  CheckingSimulation second(130us, "second", real_time);
  hub.partner = &first;
  hub.second_partner = &second;
  first.partner = &hub;
  second.partner = &hub;
  hub.sync_with_sim(first);
  hub.sync_with_sim(second);
  ASSERT_TRUE(runTogether({&first, &second, &hub}, 20ms)) << "waited in vain for the coupled runs to return";
  EXPECT_EQ(hub.steps_ahead.load(), 0);
  EXPECT_EQ(first.steps_ahead.load(), 0);
  EXPECT_EQ(second.steps_ahead.load(), 0);
  hub.unsync_sims();
}

TEST(SyncedSims, StoppingThePartnerReleasesTheWaiter) {
  const manual_real_time real_time;
  TickingSimulation waiter(100us, "waiter");
  TickingSimulation partner(100us, "partner", vela::sim_clock::kRealTimeBound, real_time);
  waiter.sync_with_sim(partner);
  partner.start();  // paused at zero: it never catches up
  waiter.set_verbose(2);
  testing::internal::CaptureStdout();
  auto run = std::async(std::launch::async, [&waiter] { waiter.run(1000us); });
  const bool waiting = eventually([&] { return partner.get_clock().waiting_threads() != 0; });
  partner.stop();
  finished(run, "the partner's stop to release the waiter's run");
  waiter.set_verbose(0);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(waiting) << "waited in vain for the waiter to wait for its partner";
  EXPECT_EQ(occurrences(out, "[waiter] waiting for sync'ed sym partner @ 100us vs 0ns\n"), 1u);
  EXPECT_EQ(waiter.simulated_time(), 1000us);
  EXPECT_FALSE(waiter.is_synced_with(&partner));
  EXPECT_FALSE(partner.is_synced_with(&waiter));
}

// A partner held paused (as a user pauses a gateway and runs one of its controllers) never
// catches up: the waiter gives up on it once, after the real-time bound, instead of at every
// step, and waits for it again step by step once it has moved.
TEST(SyncedSims, APausedPartnerCostsOneBoundedWaitNotOnePerStep) {
  manual_real_time real_time;
  CheckingSimulation waiter(100us, "waiter", real_time);
  CheckingSimulation partner(100us, "partner", real_time);
  waiter.sync_with_sim(partner);
  partner.start();  // held paused at zero
  waiter.set_verbose(2);
  testing::internal::CaptureStdout();
  std::promise<void> ran;
  auto run = std::async(std::launch::async, [&waiter, &ran] {
    waiter.run(100ms);
    ran.set_value();
  });
  // Counted as a sleeper before it reads the real time its bound starts at: moving the time in
  // between would start the bound late, and the wait would never end. A wait begun at the
  // present real time has read it.
  const bool waiting = eventually([&] { return real_time.waiting_since(real_time.now()) != 0; });
  real_time.pass(vela::sim_clock::kRealTimeBound, partner.get_clock());
  const bool returned = waiting &&
      ran.get_future().wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  if (!returned) waiter.stop();  // releases the waits, so the test ends with its failure
  finished(run, "the waiter's run to end");
  waiter.set_verbose(0);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(waiting) << "waited in vain for the waiter to wait for its partner";
  ASSERT_TRUE(returned) << "a run of 1000 steps next to a paused partner did not return";
  EXPECT_EQ(occurrences(out, "waiting for sync'ed sym"), 1u);
  EXPECT_EQ(occurrences(out, "[waiter] waiting for sync'ed sym partner @ 100us vs 0ns\n"), 1u);
  EXPECT_EQ(waiter.simulated_time(), 100ms);
  EXPECT_EQ(partner.simulated_time(), 0us);

  partner.run(100ms);  // catches up without waiting: nobody lags behind it
  EXPECT_EQ(partner.simulated_time(), 100ms);
  waiter.partner = &partner;
  partner.partner = &waiter;
  ASSERT_TRUE(runTogether({&waiter, &partner}, 20ms)) << "waited in vain for the coupled runs to return";
  EXPECT_EQ(waiter.simulated_time(), 120ms);
  EXPECT_EQ(partner.simulated_time(), 120ms);
  EXPECT_EQ(waiter.steps_ahead.load(), 0);
  EXPECT_EQ(partner.steps_ahead.load(), 0);
}

// A simulation running free for nobody beside a held partner: one that only its partners reach
// waits for the partner past the real-time bound (a controller behind a gateway that a script
// held between its calls, whose thread lacked a core for the bound, ran ahead and took every
// request through the gateway late by its lead, past the request's time-out), and follows once
// the partner moves; one that a host reaches (a gateway beside a controller its user paused)
// goes on after one bound, to answer its host.
struct HeldPartnerCase {
  std::string name;
  bool reached_only_through_partners;
};

class ASimulationRunningFreeBesideAHeldPartner : public ::testing::TestWithParam<HeldPartnerCase> {};

TEST_P(ASimulationRunningFreeBesideAHeldPartner, WaitsPastTheBoundOnlyWhenOnlyItsPartnersReachIt) {
  const bool waits_on = GetParam().reached_only_through_partners;
  manual_real_time real_time;
  CheckingSimulation waiter(100us, "waiter", real_time);
  CheckingSimulation partner(100us, "partner", real_time);
  waiter.set_reached_only_through_partners(waits_on);
  waiter.sync_with_sim(partner);
  partner.start();  // held paused at zero
  waiter.start();
  waiter.resume(false);
  // A wait begun at the present real time has read it: the bound passes after its start.
  const auto waits = [&] { return eventually([&] { return real_time.waiting_since(real_time.now()) != 0; }); };
  for (int bound = 0; bound < (waits_on ? 3 : 1); ++bound) {
    ASSERT_TRUE(waits()) << "the waiter no longer waits for its held partner after " << bound << " bounds, at "
                         << waiter.simulated_time().count() << "us";
    real_time.pass(vela::sim_clock::kRealTimeBound, partner.get_clock());
  }
  if (waits_on) {
    EXPECT_TRUE(waits()) << "the waiter ran on at " << waiter.simulated_time().count() << "us";
    EXPECT_EQ(waiter.simulated_time(), 100us);
    partner.run(10ms);
    EXPECT_TRUE(eventually([&] { return waiter.simulated_time() >= 10ms; }))
        << "the waiter stayed at " << waiter.simulated_time().count() << "us";
  } else {
    EXPECT_TRUE(eventually([&] { return waiter.simulated_time() >= 10ms; }))
        << "the waiter stayed at " << waiter.simulated_time().count() << "us beside its held partner";
  }
  waiter.stop();
}

INSTANTIATE_TEST_SUITE_P(SyncedSims, ASimulationRunningFreeBesideAHeldPartner,
                         ::testing::Values(HeldPartnerCase{"ReachedOnlyThroughItsPartners", true},
                                           HeldPartnerCase{"ReachedByAHost", false}),
                         [](const ::testing::TestParamInfo<HeldPartnerCase>& info) { return info.param.name; });

TEST(SyncedSims, StoppingTheWaiterItselfReleasesIt) {
  const manual_real_time real_time;
  TickingSimulation waiter(100us, "waiter");
  TickingSimulation partner(100us, "partner", vela::sim_clock::kRealTimeBound, real_time);
  waiter.sync_with_sim(partner);
  partner.start();
  waiter.start();
  waiter.resume(false);
  const bool waiting = eventually([&] { return partner.get_clock().waiting_threads() != 0; });
  waiter.stop();
  ASSERT_TRUE(waiting) << "waited in vain for the waiter to wait for its partner";
  EXPECT_FALSE(waiter.is_running());
  EXPECT_EQ(partner.get_clock().waiting_threads(), 0);
}

TEST(SyncedSims, APacedSimulationDoesNotWaitForItsPartners) {
  TickingSimulation paced(100us, "paced");
  TickingSimulation partner(100us, "partner");
  paced.sync_with_sim(partner);
  partner.start();
  paced.set_track_real_time(true);
  paced.set_verbose(2);
  testing::internal::CaptureStdout();
  paced.run(500us);
  paced.set_verbose(0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(occurrences(out, "waiting for sync'ed sym"), 0u);
  EXPECT_EQ(paced.simulated_time(), 500us);
  EXPECT_EQ(partner.simulated_time(), 0us);
}

TEST(SyncedSims, CouplingTwiceRecordsTwoEntriesThatOneUncouplingRemoves) {
  TickingSimulation a(100us, "a");
  TickingSimulation b(100us, "b");
  a.set_verbose(1);
  testing::internal::CaptureStdout();
  a.sync_with_sim(b);
  a.sync_with_sim(b);
  a.unsync_sims();
  a.unsync_sims();  // nothing left: does nothing
  a.set_verbose(0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[a]    sync'ing with sim b\n"
            "[a]    sync'ing with sim b\n"
            "[a]    stop sync'ing with sim b\n"
            "[a]    stop sync'ing with sim b\n");
  EXPECT_FALSE(a.is_synced_with(&b));
  EXPECT_FALSE(b.is_synced_with(&a));
}

TEST(SyncedSims, MisuseOfTheCouplingIsRefused) {
  TickingSimulation a(100us, "a");
  TickingSimulation b(100us, "b");
  EXPECT_EQ(thrown_message([&] { a.unregister_synced_sim(&b); }), "sims are not synced");
  EXPECT_EQ(thrown_message([&] { a.sync_with_sim(a); }), "a cannot be synced with itself");
}

TEST(SyncedSims, ASimulationDestroyedWithoutRunningUncouplesItself) {
  TickingSimulation survivor(100us, "survivor");
  const vela::SimulationController* gone_address = nullptr;
  {
    TickingSimulation gone(100us, "gone");
    gone_address = &gone;
    survivor.sync_with_sim(gone);
  }
  EXPECT_FALSE(survivor.is_synced_with(gone_address));
  survivor.run(500us);  // would read the destroyed partner's clock
  EXPECT_EQ(survivor.simulated_time(), 500us);
}

// Coupling and uncoupling from two threads at once change one shared partner's list.
TEST(SyncedSims, CouplingFromTwoThreadsAtOnceIsFreeOfRaces) {
  TickingSimulation left(100us, "left");
  TickingSimulation hub(100us, "hub");
  TickingSimulation right(100us, "right");
  vela::testing::step_count couplings;
  const auto churn = [&hub, &couplings](TickingSimulation& sim) {
    for (int i = 0; i < 500; ++i, couplings.step()) {
      sim.sync_with_sim(hub);
      EXPECT_TRUE(hub.is_synced_with(&sim));
      sim.unsync_sims();
    }
  };
  auto a = std::async(std::launch::async, [&] { churn(left); });
  auto b = std::async(std::launch::async, [&] { churn(right); });
  const auto progress = [&] { return couplings.taken(); };
  finished(a, progress, "the couplings of the left simulation");
  finished(b, progress, "the couplings of the right simulation");
  EXPECT_FALSE(hub.is_synced_with(&left));
  EXPECT_FALSE(hub.is_synced_with(&right));
}

}  // namespace
}  // namespace mock_test
