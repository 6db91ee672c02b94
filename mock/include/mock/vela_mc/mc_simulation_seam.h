// The motor-controller simulation as the hardware mocks reach it: the simulation bound to the
// calling simulation thread, its motor model, the firmware's ADC adapter and configuration,
// and the sampling flags the PWM timer mock sets.
//
// The mocks sit below the firmware and the device simulations above it, so the mocks know the
// device only through this interface. A device simulation implements the three accessors and
// binds itself to each new simulation thread with bind_to_this_thread.
#pragma once

namespace vela {

class ADCAdapter;
struct motor_model_t;
struct vela_mc_conf_t;

namespace mock {

class MCSimulationSeam {
 public:
  // The simulation whose firmware runs on the calling thread. Throws app_utils::Exception
  // "instance ptr not initialized" on a thread without one; never returns null.
  static MCSimulationSeam* get_tls_sim_handle();

  // The device's motor model; null before the simulation has built it.
  virtual motor_model_t* get_motor_model() = 0;
  // The running firmware's ADC adapter. Throws when the firmware does not run.
  virtual ADCAdapter& get_adc_adapter() const = 0;
  // The running firmware's configuration, else the configuration stored for its start; null
  // when there is neither.
  virtual const vela_mc_conf_t* get_mc_configuration() const = 0;

  // Called by the PWM timer mock once per PWM interrupt, after the ADC handlers.
  void set_sample_ready() { sample_ready = true; }
  // Called by the PWM timer mock at its init (true) and deinit (false) when isr_sync_enabled.
  void set_sync_sampling_with_isr(bool on) { sync_sampling_with_isr = on; }

  // Whether the PWM timer mock switches ISR-synchronised sampling on and off.
  bool isr_sync_enabled = true;

 protected:
  MCSimulationSeam() = default;
  ~MCSimulationSeam() = default;
  MCSimulationSeam(const MCSimulationSeam&) = delete;
  MCSimulationSeam& operator=(const MCSimulationSeam&) = delete;

  // Makes this simulation the calling thread's (get_tls_sim_handle) and clears both sampling
  // flags; called first on every new simulation thread.
  void bind_to_this_thread();

  // Samples are taken in step with the PWM interrupt.
  bool sync_sampling_with_isr = false;
  // A PWM interrupt has run since the last sample.
  bool sample_ready = false;

  static thread_local MCSimulationSeam* m_instance_ptr;
};

}  // namespace mock
}  // namespace vela
