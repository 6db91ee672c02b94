// Coupled simulations: before a step moves its clock, a simulation waits until every coupled
// partner that lags behind has caught up, or its clock stood still for the real-time bound. A
// partner whose clock stood still (paused by its user, or held) is not waited for again until
// its clock moves: waiting the bound at every step would turn a run of many steps into a
// practical hang. A simulation that only its partners reach, running free for nobody, waits
// for them without the bound instead (waits_for_partners_without_bound).
//
// Every partner list is guarded by one process-wide coupling lock, taken after any clock lock,
// so two threads coupling and uncoupling at once never race on a list. A partner is pinned
// while another simulation sleeps on its clock or notifies it, and its destructor waits for
// the pins, so neither touches a destroyed clock.
#include <algorithm>

#include "app_utils/exception.h"
#include "mock/simulation_controller.h"
#include "simulation_log.h"

namespace vela {

using std::chrono::microseconds;

namespace {

std::mutex& couplingMutex() {
  static std::mutex coupling;
  return coupling;
}

}  // namespace

void SimulationController::sync_with_sim(SimulationController& partner) {
  if (&partner == this) THROW_APP_EXCEPTION(name, "cannot be synced with itself");
  if (verbose.load() != 0) log_line("    sync'ing with sim", partner.name);
  const time_point own = clock.time_now();
  const time_point other = partner.clock.time_now();
  {
    std::lock_guard<std::mutex> coupling(couplingMutex());
    synced_sims.push_back({&partner});
    partner.synced_sims.push_back({this});
    synced_count = synced_sims.size();
    partner.synced_count = partner.synced_sims.size();
  }
  if (other < own) {
    partner.clock.set_time(own);
  } else {
    clock.set_time(other);
  }
}

void SimulationController::unsync_sims() {
  std::vector<SimulationController*> partners;
  {
    const auto own_clock = clock.make_lock();
    std::lock_guard<std::mutex> coupling(couplingMutex());
    for (const synced_sim_t& entry : synced_sims) {
      if (verbose.load() != 0) log_line("    stop sync'ing with sim", entry.sim->name);
      entry.sim->unregister_synced_sim_locked(this);
      partners.push_back(entry.sim);
    }
    synced_sims.clear();
    synced_count = 0;
    for (SimulationController* partner : partners) ++partner->sync_pins;
  }
  // Sleepers on this clock, and this simulation's own thread sleeping on a partner's clock,
  // re-test their predicates: the lists they read have changed.
  clock.notify_waiting_threads();
  for (SimulationController* partner : partners) {
    partner->clock.notify_waiting_threads();
    --partner->sync_pins;
  }
}

void SimulationController::unregister_synced_sim(SimulationController* other) {
  std::lock_guard<std::mutex> coupling(couplingMutex());
  unregister_synced_sim_locked(other);
}

namespace {

template <typename List>
auto find_partner(List& list, const SimulationController* other) {
  return std::find_if(list.begin(), list.end(),
                      [other](const auto& entry) { return entry.sim == other; });
}

}  // namespace

void SimulationController::unregister_synced_sim_locked(SimulationController* other) {
  const auto found = find_partner(synced_sims, other);
  if (found == synced_sims.end()) THROW_APP_EXCEPTION("sims are not synced");
  synced_sims.erase(found);
  synced_count = synced_sims.size();
}

bool SimulationController::is_synced_with(const SimulationController* other) const {
  std::lock_guard<std::mutex> coupling(couplingMutex());
  return find_partner(synced_sims, other) != synced_sims.end();
}

bool SimulationController::waits_for_partners_without_bound() const {
  return reached_only_through_partners.load() && !paused.load() && run_steps.load() == kNoCondition &&
         run_time.load() == kNoCondition && !has_run_predicate.load() && !has_pending.load();
}

// Every partner that lags is waited for, the first in the list first: waiting for one only
// would let a simulation coupled with several (a gateway and its controllers) run ahead of the
// others, which then take in a burst what was meant to reach them step by step. Each wait keeps
// its real-time bound for a partner that stands still, so a step waits at most that long per
// stalled partner it had at its start, and that partner is skipped until it moves again, unless
// the simulation waits without bound: then a wait that ran out of its bound begins again, and a
// caller who comes meanwhile (a run, a task, a pause) is served once the bound in progress passed.
void SimulationController::advance_sim_time() {
  const time_point own = clock.time_now();
  const microseconds own_us = clock.time_since_start(own);
  for (std::size_t round = synced_count.load(); round > 0 && !stop_requested.load(); --round) {
    SimulationController* lagging = nullptr;
    const bool without_bound = waits_for_partners_without_bound();
    {
      std::lock_guard<std::mutex> coupling(couplingMutex());
      for (synced_sim_t& entry : synced_sims) {
        const microseconds partner_us = entry.sim->simulated_time();
        if (partner_us >= own_us) {
          entry.stalled_at_us = kNotStalled;
        } else if ((without_bound || partner_us.count() != entry.stalled_at_us) && lagging == nullptr) {
          lagging = entry.sim;
        }
      }
      if (lagging == nullptr) return;
      ++lagging->sync_pins;
    }
    if (verbose.load() > 1) {
      log_line("waiting for sync'ed sym", lagging->name, "@", own_us, "vs",
               lagging->simulated_time());
    }
    const auto partner_went = [this, lagging] {
      if (stop_requested.load()) return true;
      std::lock_guard<std::mutex> coupling(couplingMutex());
      return find_partner(synced_sims, lagging) == synced_sims.end();
    };
    bool released = lagging->clock.sleep_until(own, partner_went);
    while (!released && lagging->simulated_time() < own_us && waits_for_partners_without_bound()) {
      released = lagging->clock.sleep_until(own, partner_went);
    }
    const microseconds reached = lagging->simulated_time();
    if (!released && reached < own_us) {
      std::lock_guard<std::mutex> coupling(couplingMutex());
      for (synced_sim_t& entry : synced_sims) {
        if (entry.sim == lagging) entry.stalled_at_us = reached.count();
      }
    }
    --lagging->sync_pins;
  }
}

}  // namespace vela
