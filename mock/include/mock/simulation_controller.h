// The base of every simulation: its own thread running the device's firmware on a fiber
// scheduler in simulated time, run control from other threads (start, run for steps, for a
// time or while a predicate holds, pause, resume, stop, reset), injected tasks, coupling with
// other simulations, real-time pacing, reboot handling, and the hooks a device simulation
// fills in. It is also a time source, so a host transport can wait on simulated time.
//
// Design note: mock/simulation_controller.md.
//
// Lock order: control lock, then a clock lock, then the process-wide coupling lock; the control
// lock, then the task lock; the task lock, then the scheduler's worker lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fiber/replay_controller.h"
#include "mock/sim_clock.h"
#include "mock/thread_sim.h"
#include "vela_comm/time_source_interface.h"

namespace vela {

class SimulationController;

// The hook through which the simulation's fiber scheduler reads the simulated clock and asks
// for each step.
class ReplayController : public marl::ReplayController {
 public:
  explicit ReplayController(SimulationController* controller) : controller(controller) {}
  marl::TimePoint time_now() const override;
  bool replay_step(marl::TimePoint next) override;

 private:
  SimulationController* controller;
};

class SimulationController : public TimeSourceInterface {
 public:
  using microseconds = std::chrono::microseconds;

  // A function injected to run on the simulation thread once simulated time reaches `time`.
  struct scheduled_task_t {
    microseconds time{0};
    std::function<void()> function;
    std::string name;
    // inject_custom_task only: set once the work has returned or thrown; never reset.
    std::atomic<bool> done{false};
    // Held back, with every task due after it, until firmware_ready() on the simulation thread:
    // work for the device's firmware that must not meet a firmware still starting (a reboot).
    bool waits_for_firmware = false;
  };

  // A caller's turn to run the simulation and wait for it. Blocking runs from several threads
  // take turns in this; a thread that holds it may run again (the turn counts its holds), so a
  // caller can keep it across a run and what follows it (a run, then a resume).
  class run_turn_t {
   public:
    // Waits until no other thread holds the turn.
    explicit run_turn_t(SimulationController& simulation);
    ~run_turn_t();
    run_turn_t(const run_turn_t&) = delete;
    run_turn_t& operator=(const run_turn_t&) = delete;

   private:
    SimulationController& simulation;
  };

  // "Now" as an injection time.
  static constexpr microseconds run_now_value{-1};

  // stand_still_bound: how long a sleep on the clock waits while simulated time does not
  // advance, counted on real_time (tests shorten it or move that time by hand).
  SimulationController(std::function<void()> main_function, std::string_view name,
                       std::chrono::nanoseconds stand_still_bound = sim_clock::kRealTimeBound,
                       const real_time_source& real_time = real_time_source::steady());
  // Stops a running simulation (warning on the standard error when it was not paused), always
  // uncouples, and joins whatever thread it still holds. Never throws: a simulation error it
  // would raise is reported on the standard error and dropped. A derived simulation calls
  // stop() in its own destructor, before its members go.
  ~SimulationController() override;
  SimulationController(const SimulationController&) = delete;
  SimulationController& operator=(const SimulationController&) = delete;

  // ---- Time source: the simulated clock -----------------------------------------------------
  time_point time_now() const override;
  void sleep_for(microseconds d) const override;
  bool sleep_for(microseconds d, const std::function<bool()>& wake) const override;
  void sleep_until(time_point t) const override;
  bool sleep_until(time_point t, const std::function<bool()>& wake) const override;
  void notify_waiting_threads() const override;
  bool sleep_until_held(time_point t, const std::function<bool()>& wake,
                        std::chrono::nanoseconds hold_bound) const override;
  void end_hold() const override;

  // ---- Hooks ---------------------------------------------------------------------------------
  // Prepares a new start: paused, no stop request, zero steps, no pause condition, no pending
  // task (the injected script stays). Touches neither the clock nor the thread. Derived
  // simulations extend it and call this one.
  virtual void reset();
  // Advances the physical world from now by dt; on the simulation thread, once per step that
  // moves the clock.
  virtual void update_world(microseconds now, microseconds dt);
  // Records a sample at now, before the clock moves.
  virtual void take_sample(microseconds now);
  virtual std::string description() const;
  virtual void set_verbose(int level);
  int get_verbose() const { return verbose.load(); }
  // The name the simulation was built with; it names the device in messages.
  const std::string& get_name() const { return name; }
  // Sets up / tears down the device's thread-local state on each simulation thread.
  virtual void sim_thread_local_init_hook();
  virtual void sim_thread_local_deinit_hook();
  // Raises for start data the device cannot start from, on the caller's thread before a fresh
  // start launches anything, so that the refusal leaves the simulation as it was; nothing here.
  virtual void require_startable() const;
  // True for an error the simulation absorbs, such as a simulated reset, which re-initialises
  // the device on a new simulation thread. Called on the simulation thread.
  virtual bool filter_out_error(const std::exception_ptr& error);
  // Whether the device's firmware has finished its start-up on this simulation thread, so that
  // tasks that wait for it may run; true here. Called on the simulation thread, under the task
  // lock, at each step while such a task is due.
  virtual bool firmware_ready() const;

  // ---- Run control (from threads other than the simulation thread) -----------------------------
  // Starts the simulation thread and returns once it has finished its start-up. Fresh start
  // (reinit false): the clock goes back to zero and the injected script is due again. reinit
  // is the reboot path, on the simulation thread only. Throws "simulation must be reset before
  // starting it again (calling .reset())" after the simulation has ended, "sim_thread not done
  // yet" while a thread is still held, or require_startable's error; a refused start changes
  // nothing.
  void init(bool reinit);
  // init(false): the simulation thread starts and holds paused after its start-up until a
  // resume or a run lets it go.
  void start();
  // Each run form installs its pause condition (none, a time, a step count, a predicate),
  // starts the simulation if needed, lets it run and waits until it pauses or ends; a stored
  // simulation error is raised to the caller. Runs from several threads take turns (run_turn_t):
  // a run waits for the run of another thread to return, then throws "there already is a pause
  // condition" when a condition is still installed (one nobody waits for: set by hand, by a
  // non-blocking run_custom_task, or left by a run that a pause or stop cut short).
  void run();
  void run(microseconds d);
  // At most 2,147,483,647 steps; 0 returns at once. Throws "missed steps: ..." when more steps
  // were taken.
  void run(std::uint64_t steps);
  // Returns the steps taken.
  std::uint64_t run_while(std::function<bool()> predicate);
  void run_until_pause_or_end();
  // The simulation holds at the end of its current step.
  void pause();
  void resume(bool clear_conditions);
  // Uncouples, raises a stored simulation error, else ends the simulation and joins its thread.
  void stop();
  // Sets the stop flag only; the simulation thread sees it at its next step.
  void request_early_stop();

  void set_run_steps(std::int32_t steps);
  void set_run_time(microseconds absolute_time);
  void set_run_predicate(std::function<bool()> predicate);
  void clear_step_condition();
  void clear_time_condition();
  void clear_pred_condition();
  void clear_pause_conditions();
  bool has_pause_condition() const;
  std::int32_t get_run_steps() const { return run_steps.load(); }
  microseconds get_run_time() const { return microseconds{run_time.load()}; }
  // A copy: the simulation thread may clear the installed one at any step.
  std::function<bool()> get_run_predicate() const;
  void wait_until_resume_or_end();
  void wait_until_pause_or_end();
  std::unique_lock<std::mutex> acquire_control_lock();
  // Replaces the thread context's task-switch callback; call while paused. Throws "sim not
  // initialized" before the first start.
  void set_task_switch_callback(std::function<void()> callback);
  // Sleeps the caller until simulated time now + d, however long that takes in real time while
  // the simulation advances. Throws "waiting while not running"; throws once simulated time
  // has stood still for the clock's real-time bound (a paused simulation); when the simulation
  // ends meanwhile, raises its error or throws that it ended.
  void sim_sleep_for(microseconds d);

  // ---- Queries -------------------------------------------------------------------------------
  bool is_running() const { return !stop_requested.load() && thread_held.load(); }
  bool is_paused() const { return paused.load(); }
  bool is_sim_init_done() const { return init_done.load(); }
  bool on_sim_thread() const { return std::this_thread::get_id() == sim_thread_id.load(); }
  // Whether the simulation ended on an error it did not absorb (a reboot being handled is not
  // one).
  bool had_exception() const;
  // Raises that error, unless an exception is already in flight on the calling thread.
  void rethrow_if_errored() const;
  std::uint64_t simulated_steps() const { return steps.load(std::memory_order_relaxed); }
  microseconds simulated_time() const { return clock.time_since_start(clock.time_now()); }
  const sim_clock& get_clock() const { return clock; }
  // The context of the current simulation thread; use it from that thread or while paused.
  // Throws "sim not started" before the first start.
  ::mock::threads::ThreadSimulationContext& get_thread_sim_context();
  // Simulated threads plus the main task; 0 before the first start.
  std::size_t num_thread_tasks() const;
  // The simulation run by the calling thread; null on other threads.
  static SimulationController* get_tls_instance() { return tls_instance; }

  // ---- Injected tasks ------------------------------------------------------------------------
  // A task of the replayed script: due at `time` (now when negative) at every fresh start.
  scheduled_task_t& inject_custom_task(std::function<void()> function, microseconds time);
  // A task that runs once.
  std::shared_ptr<const scheduled_task_t> inject_custom_task_ll(std::function<void()> function,
                                                                microseconds time);
  // Empties the script. Throws "some injected tasks are pending" while any task is pending.
  void clear_injected_tasks();
  // Announces each task with its name just before it runs; an empty function removes it.
  void set_injected_task_schedule_callback(std::function<void(std::string_view)> callback);
  // Runs function on the simulation thread now: blocking waits until the step after it has
  // finished and returns the steps taken; pause_when_done leaves the simulation paused then.
  // Blocking with pause_when_done, it takes its run turn before it pauses the simulation.
  // A blocking call with pause_when_done on the simulation thread itself (from an injected
  // task) runs the function in place, neither pausing nor announcing it, and returns 0.
  std::uint64_t run_custom_task(std::string_view name, std::function<void()> function,
                                bool blocking, bool pause_when_done);
  // A one-shot task due now that waits for firmware_ready().
  std::shared_ptr<const scheduled_task_t> inject_firmware_task(std::function<void()> function);
  // Runs work once on the simulation thread, after the firmware is ready, and waits for it (in
  // place when called there); the work's error is raised here. While another thread's run goes
  // on, that run serves the task; otherwise the caller runs the simulation in its turn until
  // the task is done, and a simulation that was running goes on running, a paused one holds
  // again. Throws "there already is a pause condition" as a run does (the work is then dropped),
  // "simulation restarted before the task ran" when a reboot lost the task after a step handed
  // it out, and "simulation ended before the task ran" when the simulation ended first.
  void run_task_and_wait(const std::function<void()>& work);

  // ---- Coupled simulations -------------------------------------------------------------------
  // Couples both ways and moves the clock that is behind to the other's time. Throws for a
  // simulation coupled with itself.
  void sync_with_sim(SimulationController& partner);
  void unsync_sims();
  // Throws "sims are not synced" when other is not coupled with this simulation.
  void unregister_synced_sim(SimulationController* other);
  bool is_synced_with(const SimulationController* other) const;
  // Whether nothing outside its coupled group reaches this simulation (a controller behind a
  // gateway: only the gateway talks to it). Running free for nobody, such a simulation never
  // gives up on a lagging partner: ahead of it, it would take everything late by its lead, and
  // nobody outside would see its steps sooner. One that a host reaches (the gateway) keeps the
  // real-time bound, so that it answers its host beside a partner paused by its user.
  void set_reached_only_through_partners(bool only) { reached_only_through_partners = only; }

  // ---- Steps and pacing ----------------------------------------------------------------------
  // One step toward target, on the simulation thread; false ends the scheduler's run.
  bool replay_step(time_point target);
  bool task_control(microseconds& next);
  void advance_real_time(microseconds next);
  // Real time since the last fresh start plus the pacing offset; 0 until the start-up is done.
  microseconds real_time() const;
  void set_track_real_time(bool on);
  bool is_tracking_real_time() const { return track_real_time.load(); }
  // The statistics line, and the slept line when pacing has slept.
  void print_sim_stats() const;

 protected:
  // Hands the tasks due at now to the scheduler, earliest first. Simulation thread only.
  void process_pending_tasks(microseconds now);
  // Sorts the pending list with the earliest task last; the caller holds the task lock.
  void sort_pending_tasks();
  // Waits for every coupled simulation that lags behind this one's clock, one after the other,
  // except a partner that stalled (see synced_sim_t), unless it waits without bound.
  void advance_sim_time();
  // Waits for partners without the real-time bound: reached only through its partners, running
  // free (no run condition, no task, not paused), so nobody's call waits for its steps.
  bool waits_for_partners_without_bound() const;

 private:
  static constexpr std::int64_t kNoCondition = -1;
  static constexpr std::int64_t kNotStalled = -1;

  // A coupled partner. stalled_at_us: the partner's time (microseconds) when a wait for it last
  // ran out of its real-time bound; a paused partner never catches up, so it is not waited for
  // again until its clock moves. Written by this simulation's thread under the coupling lock.
  struct synced_sim_t {
    SimulationController* sim;
    std::int64_t stalled_at_us = kNotStalled;
  };

  template <typename... Parts>
  void log_line(const Parts&... parts) const;

  // Under the control lock: starts the simulation thread and waits for its start-up.
  void launch(std::unique_lock<std::mutex>& control, bool reinit);
  // The reboot path: a new thread, unless a stop came first (then false).
  bool restart_after_reboot();
  void sim_thread_run();
  void run_simulation_thread();
  void end_sequence();
  void end_with_unmanaged_error(const std::exception_ptr& error);
  // Installs a pause condition unless one is there, runs, logs; returns the steps taken.
  template <typename Install>
  std::uint64_t run_with_condition(Install&& install, bool predicate_run);
  // The installed run predicate when it says the run must pause (it stays installed); null
  // otherwise. Called by the step without the control lock.
  std::shared_ptr<const std::function<bool()>> ended_run_predicate();
  // Takes the pause conditions that this step meets (a step count run out, the run time
  // reached by `next`, the ended predicate if still installed), counts them and pauses, in one
  // hold of the control lock; true when one was met.
  bool meet_pause_conditions(std::int64_t run_time_seen, microseconds next,
                             const std::shared_ptr<const std::function<bool()>>& ended_predicate);
  std::shared_ptr<scheduled_task_t> inject_script_task(std::function<void()> function,
                                                       microseconds time, std::string_view name);
  void add_pending_locked(std::shared_ptr<const scheduled_task_t> task);
  void refill_pending_tasks();
  void unregister_synced_sim_locked(SimulationController* other);

  static thread_local SimulationController* tls_instance;

  // Wakes the callers waiting for a run turn or for a waited task.
  void notify_turn_waiters();

  // turn_mutex guards run_owner and run_depth; nothing else is locked under it. Declared first,
  // so it outlives the tasks (a lost waited task wakes its caller when destroyed).
  std::mutex turn_mutex;
  std::condition_variable turn_cv;
  std::thread::id run_owner;
  int run_depth = 0;

  std::string name;
  sim_clock clock;
  std::vector<synced_sim_t> synced_sims;           // guarded by the coupling lock
  std::atomic<std::size_t> synced_count{0};        // its size, for the step's lock-free test
  std::atomic<bool> reached_only_through_partners{false};
  std::atomic<std::int32_t> verbose{0};
  std::function<void()> main_function;
  std::atomic<std::int64_t> real_start{0};          // steady-clock nanoseconds
  std::atomic<bool> track_real_time{false};
  std::atomic<std::int64_t> pacing_offset{0};       // microseconds
  std::atomic<std::int64_t> slept_time{0};          // microseconds
  std::atomic<std::int64_t> last_lag_warning{0};    // simulated nanoseconds
  std::unique_ptr<ReplayController> replay_controller;
  std::unique_ptr<::mock::threads::ThreadSimulationContext> thread_context;
  mutable std::mutex control_mutex;
  std::condition_variable control_cv;
  std::condition_variable init_cv;
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> paused{true};
  std::atomic<std::uint64_t> steps{0};              // written by the simulation thread only
  std::atomic<std::int32_t> run_steps{kNoCondition};
  std::atomic<std::int64_t> run_time{kNoCondition};  // microseconds
  std::shared_ptr<const std::function<bool()>> run_predicate;  // guarded by control_mutex
  std::atomic<bool> has_run_predicate{false};
  // Steps that met a pause condition; each sets paused with its count, under control_mutex.
  std::uint64_t conditions_met = 0;                 // guarded by control_mutex
  std::atomic<bool> init_done{false};
  std::thread sim_thread;                           // guarded by control_mutex
  std::thread predecessor_thread;                   // the rebooted thread, joined by its successor
  std::atomic<bool> thread_held{false};
  std::atomic<std::thread::id> sim_thread_id{};
  std::exception_ptr unmanaged_error;               // guarded by control_mutex
  // Coupled simulations waiting on this clock or notifying it; destruction waits for them.
  std::atomic<int> sync_pins{0};
  std::function<void(std::string_view)> injected_task_schedule_callback;  // guarded by task_mutex
  mutable std::mutex task_mutex;
  std::vector<std::shared_ptr<scheduled_task_t>> injected_tasks;
  std::vector<std::shared_ptr<const scheduled_task_t>> pending_tasks;  // earliest last
  std::atomic<bool> has_pending{false};
};

}  // namespace vela
