// The state sampler: records the drive's electrical state in the control interrupt into a ring
// of 2000 slots and sends the samples to the host as CollectSamples packets from its trace
// thread "comm::trace". One sampler per device, a component of the application.
//
// What the application does with it:
//   - at start-up: connect_trace (once), then init; deinit when the firmware stops;
//   - in every control interrupt: when update_sampling_status(running, fault_changed,
//     input_event) returns true, store_sample with the sampling frequency and its state;
//   - for a host request (the CollectSamples command): start_sampling.
// Recording and sending share the ring's indices without a lock: the interrupt and the trace
// thread only switch where the thread yields or sleeps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "app_utils/record_enums.h"
#include "app_utils/units.h"
#include "vela_mc/sample_slot.h"
#include "vela_mc/sampling_state.h"

namespace commands {
class CommandsHandler;
}  // namespace commands

namespace vela {

class ADCAdapter;
class PacketSender;
class foc_controller_t;
struct heartbeat_t;

class StateSampler {
 public:
  static constexpr std::uint64_t kRingSize = sampling_state_t::kRingSize;
  // Packet id, then the sample record's 41-byte form.
  static constexpr std::size_t kPacketSize = 42;

  // Reads the ADC adapter's present counts and voltage offsets; it must outlive the sampler.
  explicit StateSampler(const ADCAdapter& adc);
  StateSampler(const StateSampler&) = delete;
  StateSampler& operator=(const StateSampler&) = delete;

  // Where each wake-up of the trace thread takes its sender (the handler's present reply
  // sender) and whose heartbeat it widens to one minute while it sends. Either may be null:
  // without a handler the sender stays as set_sender left it, without a heartbeat nothing is
  // widened.
  void connect_trace(commands::CommandsHandler* handler, heartbeat_t* heartbeat);

  // Back to an armed OnFault trigger of 2000 samples that sends nothing (the sender, the ADC
  // adapter and the ring's contents stay), and starts "comm::trace" at NORMALPRIO - 1 unless it
  // runs. On a firmware thread.
  void init();
  // Stops the trace thread; unless called on it, wakes it and sleeps 1 ms at a time until it
  // has released its RTOS thread. A trace thread waiting for the next sample of a stream stops
  // waiting.
  void deinit();

  // A host request. A trigger mode starts a recording of count samples after the trigger (0 or
  // beyond the ring: 2000); a negative count keeps |count| samples of history before it, or
  // streams without end in Immediate mode. Off stops recording and, unless NoSend, sends the
  // last count samples (count > 0), the |count| oldest (count < 0) or everything stored (0),
  // never more than one ring. Decimation: interrupts per sample, 0 and 1 both sample every
  // interrupt. repeat keeps the trigger mode after a recording.
  void start_sampling(SamplingMode_wrapper_t::EnumType mode, int count, std::size_t decimation,
                      SampleSendMode_wrapper_t::EnumType send_mode, bool repeat);

  // The trigger logic of one control interrupt, edge-triggered on the motor running (OnStart,
  // OnStop), the one-interrupt fault-change pulse (OnFault) or that or an input pulse
  // (OnEvent). True: store this interrupt's sample. Allocates nothing.
  bool update_sampling_status(bool running, bool fault_event, bool input_event);
  // Takes the sample of this interrupt unless decimation skips it: the controller's phase
  // currents, sector and sensor angles, the application's total current and electrical angle,
  // the ADC's phase-terminal counts and the sampling frequency, as integer codes. In the
  // interrupt; allocates nothing.
  void store_sample(units::frequency::hertz_t frequency, const foc_controller_t& controller,
                    units::current::ampere_t tot_current, units::angle::degree_t e_angle);
  // The trigger has fired: record after it (and keep the history before it in pre-trigger mode).
  void set_sampling_post_trigger();

  bool is_sampling_active() const { return state_.is_sampling_active(); }
  bool sampling_triggered() const { return state_.sampling_triggered(); }

  void set_sender(PacketSender* sender) { sender_ = sender; }
  // Sends what there is to send, one CollectSamples packet per slot; waits (yielding) for the
  // next sample of a running recording only on a running trace thread. Without a sender the
  // samples are consumed all the same.
  void send_samples_loop();
  // One wake-up of the trace thread: the handler's reply sender, the heartbeat widened, the
  // sending loop.
  void on_trace_wakeup();

  // The indices, counts and modes, read-only.
  const sampling_state_t& state() const { return state_; }
  const sample_slot_t& slot(std::size_t index) const { return ring_[index % kRingSize]; }
  // The CollectSamples packet of one slot, as sent.
  std::array<std::byte, kPacketSize> sample_packet(std::size_t index) const;

 private:
  // Signals the trace thread inside the critical section; nothing while it does not run.
  static void wake_trace_thread();

  sampling_state_t state_;
  const ADCAdapter* adc_;
  PacketSender* sender_ = nullptr;
  commands::CommandsHandler* handler_ = nullptr;
  heartbeat_t* heartbeat_ = nullptr;
  std::array<sample_slot_t, kRingSize> ring_{};
};

}  // namespace vela
