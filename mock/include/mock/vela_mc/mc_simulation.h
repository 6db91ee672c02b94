// One complete simulated motor controller: the simulated board running its own copy of the
// motor-controller firmware (vela_mc_main) on the simulation thread, the motor with its power
// stage, the device's flash with the configuration's EEPROM emulation on it, and a recorder of
// states, faults and phase currents. Commands can be given to the firmware directly, without a
// link, as tasks injected into the simulation.
//
// Threads: the hooks, update_world, take_sample, process_impl and every injected task run on the
// simulation thread; the rest is called from other threads. The sample stores and sampling
// fields are guarded by one lock shared with the sampler, so callers may read and change them
// while the simulation runs.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_utils/circular_vector.h"
#include "mock/vela/comm_sim_controller.h"
#include "mock/vela_mc/flash_sim_interface.h"
#include "mock/vela_mc/mc_simulation_environment.h"
#include "mock/vela_mc/mc_simulation_seam.h"
#include "mock/vela_mc/motor_model.h"
#include "mock/vela_mc/reply_sender.h"
#include "vela_mc/fault_checks.h"
#include "vela_mc/feed_state.h"
#include "vela_mc/foc_controller.h"
#include "vela_mc/hwconf/vela_profiles.h"
#include "vela_mc/simulation_records.h"
#include "vela_mc/vela_mc_conf.h"

namespace vela {

class vela_mc_t;

class MCSimulation : public CommSimController, public FlashSimInterface, public mock::MCSimulationSeam {
 public:
  // One fault change seen by the sampler.
  struct fault_entry_t {
    float time = 0.0f;  // seconds of simulated time
    FaultType fault = FaultType_wrapper_t::NoFault;
  };
  // One recorded state.
  struct state_sample_t {
    float time = 0.0f;  // seconds of simulated time
    motor_model_state_t motor;
    foc_state_t foc;
  };
  using phase_currents_t = std::array<float, 3>;  // U, V, W in amperes

  static constexpr std::size_t kDefaultSampleCapacity = 10000;

  // The main constructor: an empty main function runs the firmware entry vela_mc_main; a null
  // configuration leaves the flash to the firmware's defaults.
  MCSimulation(const motor_hw_params_t& hardware, const initial_state_t& initial,
               const vela_mc_conf_t* configuration, const std::function<void()>& main_function,
               std::string_view name);
  explicit MCSimulation(std::string_view name);
  MCSimulation(std::string_view name, const motor_hw_params_t& hardware, const vela_mc_conf_t& configuration);
  // The model's hardware and default configuration (named after the simulation).
  MCSimulation(std::string_view name, VelaModel model);
  explicit MCSimulation(const std::function<void()>& main_function);
  MCSimulation(const vela_mc_conf_t& configuration, const std::function<void()>& main_function);
  explicit MCSimulation(const motor_hw_params_t& hardware);
  MCSimulation(const vela_mc_conf_t& configuration, const initial_state_t& initial,
               const std::function<void()>& main_function);
  MCSimulation(const vela_mc_conf_t& configuration, const motor_hw_params_t& hardware,
               const std::function<void()>& main_function);
  MCSimulation(const vela_mc_conf_t& configuration, const motor_hw_params_t& hardware,
               const initial_state_t& initial, const std::function<void()>& main_function);
  ~MCSimulation() override;

  // ---- Simulation hooks -----------------------------------------------------------------------
  // Resets the controller, erases the flash, clears the samples, forgets the motor model (the
  // next start builds it again from initial_sim_state, in place) and zeroes the step count.
  void reset() override;
  void update_world(microseconds now, microseconds dt) override;
  void take_sample(microseconds now) override;
  std::string description() const override;
  void sim_thread_local_init_hook() override;
  void sim_thread_local_deinit_hook() override;
  // Before a start that builds the motor model: require_runnable_start on initial_sim_state.
  void require_startable() const override;
  void run_until_init_done() override;
  std::string usb_vid_pid() const override;
  bool has_can() const override;
  bool has_usb() const override;
  bool has_uart() const override;
  // Runs the simulation until the firmware has taken and processed every byte sent to it;
  // "no serial connection found" when no plugged serial link is served by the firmware.
  void wait_messages_processed() override;
  void on_reboot_exception(const reboot_exception_t& reset) override;
  // With the firmware's own main function: once its start-up sequence is done on this thread;
  // with another main function (tests), always.
  bool firmware_ready() const override;
  // A text packet the firmware sent on USB or UART is printed as an on-board log line.
  void on_firmware_payload(const std::byte* data, std::size_t length) override;

  // ---- The device ---------------------------------------------------------------------------
  // The simulation whose firmware runs on the calling thread; "instance ptr not initialized"
  // on a thread without a motor-controller simulation.
  static MCSimulation* get_tls_sim_handle();
  // The running firmware; "vela_mc is not set - was the simulation started?" when none runs.
  vela_mc_t* get_vela_mc() const;
  ADCAdapter& get_adc_adapter() const override;
  // Null before the first start and after reset.
  motor_model_t* get_motor_model() override;
  // The motor's environment as last given or started, one record at one address for the
  // simulation's life (Python's env_inputs refers to it). set_env_input and each start write it,
  // so it is read on the thread that starts the simulation while no other thread gives one;
  // other threads read copy_env_input. "motor model is not set - was the simulation started?"
  // before the first start and after reset.
  const env_state_t& get_env_input() const;
  // A copy of that record taken under its lock, from any thread, also after a reset (readers
  // that refer to the record outlive it); get_env_input's error before the first start.
  env_state_t copy_env_input() const;
  // Gives the motor a whole new environment, from any thread; the model takes it whole at the
  // boundary of its next step. Refused with require_runnable_environment's error ("the
  // environment member ..."), changing nothing, when the model of the latest start could not
  // run with it; get_env_input's error before a start and after reset.
  void set_env_input(const env_state_t& environment);
  // The running firmware's configuration, else the stored one (null when there is none). The
  // stored record is one object for the simulation's life, so the pointer never dangles; a
  // set_configuration with store rewrites it in place, so a thread that may race one reads
  // get_stored_configuration instead.
  const vela_mc_conf_t* get_mc_configuration() const override;
  // A copy of the stored configuration, taken under its lock; empty when there is none.
  std::optional<vela_mc_conf_t> get_stored_configuration() const;
  // A copy of what get_mc_configuration points to, safe from any thread: the running
  // firmware's configuration is copied on the simulation thread, else the stored one under its
  // lock; empty when there is neither.
  std::optional<vela_mc_conf_t> copy_mc_configuration() const;
  // Applies the configuration to the running firmware (and stores it there with store), then
  // keeps it for the blank flash of later starts when store is set. An error of the firmware
  // ("failed storing conf") is raised here; the simulation keeps its run state. A record the
  // controller cannot run with raises require_runnable's error (vela_mc/runnable_configuration.h)
  // and changes nothing.
  void set_configuration(const vela_mc_conf_t& configuration, bool store);
  // Refreshes the firmware's state-feed record on the simulation thread and returns a copy.
  feed_state_t refresh_latest_state();
  // A copy of the firmware's state-feed record as it stood after the latest step or refresh:
  // the firmware writes the record itself while the simulation runs, so callers get the copy
  // the simulation thread keeps under the sample lock.
  feed_state_t get_latest_state() const;
  std::uint64_t get_num_model_steps() const { return num_model_steps.load(std::memory_order_relaxed); }

  // ---- Commands, each a task run at the next step (the call does not wait) ---------------------
  // A value that is not finite raises "the <argument> must be finite, not <value>" (argument
  // current, second current, dutycycle, speed or position) and queues nothing.
  // Watchdog: a simulated watchdog reset; any other fault: the application's fault stop.
  void force_fault(FaultType fault);
  void set_current(units::current::ampere_t current, units::current::ampere_t second);
  void set_dutycycle(units::dutycycle_dim::dutycycle_t duty);
  void set_speed(units::angular_velocity::rpm_t speed);
  void set_position(units::angle::degree_t angle);
  void release_motor();

  // ---- Sampling ---------------------------------------------------------------------------------
  // n samples from now; a negative n samples without end, 0 stops.
  void set_sampling(int n);
  // n samples from now, or without end when n is 0.
  void start_sampling(std::size_t n = 0);
  void stop_sampling();
  std::size_t get_sampling_capacity() const;
  // Empties the state and current recorders and gives them this capacity (above 0).
  void reset_sampling_buffer(std::size_t capacity);
  // Empties the fault entries and the state and current recorders.
  void clear_samples();
  std::vector<fault_entry_t> get_sampled_faults() const;
  // The phase currents of the recorded samples, oldest first.
  std::vector<phase_currents_t> get_sampled_currents() const;
  // Calls visit with the state recorder while the sampler is held off.
  void visit_state_samples(const std::function<void(const circular_vector_t<state_sample_t>&)>& visit) const;
  std::size_t num_state_samples() const;
  bool should_sample_now(std::uint64_t step) const;

  // The start-up data of the motor model; read when the model is built.
  initial_sim_state_t initial_sim_state;
  // Longest motor-model step; 0: one model step per simulation step.
  microseconds max_model_step{0};
  // A sample is due at model steps that are multiples of this.
  std::uint32_t sample_period = 1;

  // Packets the firmware sends before one has arrived over a link; read while the
  // simulation holds.
  ::mock::ReplySender& get_reply_sender() { return *reply_sender; }

 private:
  // Queues work for the next step at which the firmware is ready, without waiting.
  void run_soon(std::function<void()> work);
  // A value read on the simulation thread.
  template <class Read>
  bool read_on_sim_thread(Read read) const;
  bool should_sample_now_locked(std::uint64_t step) const;
  // On the simulation thread: the copy get_latest_state hands out, taken from the firmware.
  void keep_latest_state();
  void write_stored_configuration_to_blank_flash();
  // On the simulation thread, at a step's boundary: the model takes the environment as last
  // given; a change ends what an earlier failure decided (see stop_failed_model). Nothing is
  // given to the firmware then: the motor rests released until the host commands it.
  void take_environment();
  // On the simulation thread, after a model step failed (a load integrated past the float
  // range, parameters too stiff for the interval): the model rests, the firmware releases the
  // motor and a line names the failure. When the step began at rest, or an earlier step failed
  // in the same environment with no change of it since, the model is not stepped again until
  // its environment differs from the one the failed step ran with; it then goes on from rest,
  // its winding where the hold found it.
  void stop_failed_model(const std::exception& failure, bool from_rest);
  // On the simulation thread, as a hold ends: a winding beyond the model's range starts again
  // from within it, the ambient temperature where that lies within, with a line that says so.
  void restart_winding_beyond_its_range();
  // As a task on the simulation thread: the firmware lets the motor go that the model rests
  // for, after a failed step or under a command given while the model is held.
  void let_motor_go();
  // On the simulation thread, at each step while the model is held: a command the firmware
  // took meanwhile is released at once, with a line that names it, so that no loop of the
  // firmware winds up against a rotor that cannot move.
  void release_drive_while_held();

  mutable std::mutex sample_mutex;
  // sample_mutex guards the recorders and sampling fields below.
  std::vector<fault_entry_t> sampled_faults;
  FaultType last_sampled_fault = FaultType_wrapper_t::NoFault;
  circular_vector_t<state_sample_t> state_samples;
  circular_vector_t<phase_currents_t> sampled_currents;
  std::int32_t samples_to_take = 0;
  feed_state_t latest_state;

  std::atomic<std::uint64_t> num_model_steps{0};
  std::unique_ptr<::mock::ReplySender> reply_sender;
  // configuration_mutex guards stored_configuration, which callers set while the simulation
  // thread reads it at a start with a blank flash (a reboot, a fresh start). It is allocated
  // once and then only rewritten in place.
  mutable std::mutex configuration_mutex;
  std::unique_ptr<vela_mc_conf_t> stored_configuration;
  bool pending_watchdog_reset = false;
  // Built at the first start and kept: reset only marks it unbuilt, so pointers to it stay
  // valid; the next start initialises it again in place.
  std::unique_ptr<motor_model_t> motor_model;
  std::atomic<bool> motor_model_built{false};
  // What the users give and each start sets, kept for the simulation's life; the model's own
  // env is the simulation thread's copy of it, taken at each step's boundary.
  given_environment_t given_environment;
  // Simulation thread only: the environment the last failed step ran with, kept until the
  // environment differs from it.
  std::optional<env_state_t> failed_environment;
  // Simulation thread only: the model rests, not stepped, while failed_environment stays.
  bool held = false;
  // Simulation thread only: after a failed step or a command given while held, the model
  // rests until the firmware has released the motor (or no firmware runs).
  bool resting_until_released = false;
  // Simulation thread only: a routine of the firmware drives again at each of its steps, so the
  // release of its drive is told once a hold (see release_drive_while_held).
  bool routine_release_told = false;
  std::atomic<vela_mc_t*> vela_mc{nullptr};
  const bool runs_firmware_main;
};

}  // namespace vela
