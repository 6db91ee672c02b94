// The state sampler's bookkeeping: trigger, recording and sending over a ring of 2000 slots.
// The sampler, a component of the application, fills the slots in the control interrupt and
// sends them from its trace thread; this holds the indices and counts both share and decides
// when to record, which slot to write, which to send next, and when the trace thread must be
// woken. Every count a host supplies is held within the ring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "app_utils/record_enums.h"

namespace vela {

class sampling_state_t {
 public:
  static constexpr std::uint64_t kRingSize = 2000;

  // What the trace thread does next.
  enum class send_step_t { send, wait_for_sample, done };

  // Back to the state after construction: an OnFault trigger of 2000 samples, no
  // pre-trigger, nothing to send.
  void reset() { *this = sampling_state_t{}; }

  // A request of the host. Returns true when the trace thread must be woken.
  bool start_sampling(SamplingMode_wrapper_t::EnumType mode, std::int32_t count,
                      std::size_t decimation, SampleSendMode_wrapper_t::EnumType send_mode,
                      bool repeat);
  // The trigger logic of one control interrupt (edge-triggered); true: take this interrupt's
  // sample. Sets wake when the trace thread must be woken.
  bool update_sampling_status(bool running, bool fault_event, bool input_event, bool& wake);
  void set_sampling_post_trigger();
  // The recording step of a sample the interrupt takes: the slot to fill, or nothing while
  // decimation skips this interrupt. Sets wake when a recording that sends at its end ended.
  std::optional<std::uint64_t> next_write_slot(bool& wake);
  // The trace thread's next step; with send, the slot is in `slot` and the indices advanced.
  send_step_t next_send_step(std::uint64_t& slot);
  // The trace thread's end of a sending loop.
  void end_send_loop();

  bool is_sampling_active() const { return samples_to_take != 0; }
  bool sampling_triggered() const { return samples_to_take > 0; }

  SamplingMode_wrapper_t::EnumType mode = SamplingMode_wrapper_t::OnFault;
  std::uint64_t num_samples = kRingSize;
  std::uint64_t decimation = 1;
  std::uint64_t decimation_count = 0;
  bool wrapped = false;
  SampleSendMode_wrapper_t::EnumType send_mode = SampleSendMode_wrapper_t::NoSend;
  std::uint64_t write_index = 0;
  std::uint64_t samples_taken = 0;
  // 0: not recording; positive: triggered, samples still to write; negative: recording
  // without end (before a trigger, or streaming).
  std::int32_t samples_to_take = 0;
  // Positive: samples ready to send; negative: magnitude still to send as they are written.
  std::int32_t samples_to_send = -1;
  std::uint64_t read_index = 0;
  bool pre_trigger = false;
  bool armed = false;
  bool rearm = false;

 private:
  void end_recording(bool& wake);
};

}  // namespace vela
