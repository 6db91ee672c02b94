// The state sampler's trigger, recording and sending bookkeeping.
#include "vela_mc/sampling_state.h"

#include <algorithm>
#include <cstdlib>

namespace vela {
namespace {

using Mode = SamplingMode_wrapper_t;
using Send = SampleSendMode_wrapper_t;
// Signed, so that negative counts and index differences compare correctly; against an unsigned
// size a negative count would turn into a huge number.
constexpr std::int64_t kRing = static_cast<std::int64_t>(sampling_state_t::kRingSize);

}  // namespace

// Sets up a recording, or with mode Off the sending of what the ring already holds, and returns
// whether to wake the sender. A positive samples_to_take is a countdown and -1 keeps a pre-trigger
// request waiting. samples_to_send is negative while the amount is still open and positive once it
// is a countdown.
bool sampling_state_t::start_sampling(SamplingMode_wrapper_t::EnumType new_mode,
                                      std::int32_t count, std::size_t new_decimation,
                                      SampleSendMode_wrapper_t::EnumType new_send_mode,
                                      bool repeat) {
  rearm = repeat;
  send_mode = new_send_mode;
  mode = new_mode;
  bool wake = false;
  // Magnitudes in 64 bits: the most negative count has no 32-bit magnitude.
  const std::int64_t magnitude = std::llabs(static_cast<long long>(count));
  if (mode != Mode::Off) {
    bool new_pre_trigger = false;
    std::int64_t n = kRing;
    // A negative count asks for samples from before the trigger; 0 or more than the ring holds
    // means one full ring after it.
    if (count != 0 && count <= kRing) {
      new_pre_trigger = count < 0;
      n = magnitude;
    }
    // Tests the previous request's flag, so it must come before the assignment below: the history
    // count carries over only from a pre-trigger request.
    if (!pre_trigger) samples_taken = 0;
    pre_trigger = new_pre_trigger;
    num_samples = static_cast<std::uint64_t>(std::min(n, kRing));
    decimation = new_decimation;
    decimation_count = new_decimation;
    samples_to_send = -static_cast<std::int32_t>(num_samples);
    wrapped = false;
    armed = false;
    if (mode == Mode::Immediate) {
      if (count >= 0) {
        samples_to_take = static_cast<std::int32_t>(num_samples);
      } else {
        // A negative immediate count streams: next_write_slot counts down only positive values,
        // and pre_trigger turns off its ring-full stop.
        samples_to_take = count;
        wake = true;
      }
    } else {
      samples_to_take = pre_trigger ? -1 : 0;
    }
  } else {
    samples_to_take = 0;
    if (send_mode == Send::NoSend) return false;
    // The host may ask for more than the ring holds: held to one full ring.
    const std::int64_t wanted = std::min(magnitude, kRing);
    const auto w = static_cast<std::int64_t>(write_index);
    if (count > 0) {
      samples_to_send = static_cast<std::int32_t>(wanted);
      if (w >= wanted) {
        read_index = static_cast<std::uint64_t>(w - wanted);
      } else {
        read_index = wrapped ? static_cast<std::uint64_t>(w + kRing - wanted) : 0;
      }
    } else if (count < 0) {
      samples_to_send = static_cast<std::int32_t>(wanted);
      // Once the ring has wrapped, the next slot to be written holds the oldest sample, so sending
      // starts there.
      read_index = wrapped ? write_index : 0;
    } else if (wrapped) {
      samples_to_send = static_cast<std::int32_t>(kRing);
      read_index = write_index;
    } else {
      samples_to_send = static_cast<std::int32_t>(write_index);
      read_index = 0;
      if (samples_to_send == 0) return false;
    }
    wake = true;
  }
  if (send_mode == Send::ASAP && sampling_triggered()) wake = true;
  return wake;
}

bool sampling_state_t::update_sampling_status(bool running, bool fault_event, bool input_event,
                                              bool& wake) {
  if (mode == Mode::Off) return false;
  if (sampling_triggered()) return true;
  bool condition = false;
  switch (mode) {
    case Mode::OnStart:
      condition = running;
      break;
    case Mode::OnStop:
      condition = !running;
      break;
    case Mode::OnFault:
      condition = fault_event;
      // An event arms itself and so triggers at once. OnStart and OnStop must first see their
      // condition false: a request made while the motor runs waits for a stop and a new start.
      armed = fault_event;
      break;
    case Mode::OnEvent:
      condition = fault_event || input_event;
      armed = condition;
      break;
    case Mode::Immediate:
      armed = true;
      return is_sampling_active();
    default:
      return is_sampling_active();
  }
  if (!condition) {
    armed = true;
  } else if (armed) {
    armed = false;
    set_sampling_post_trigger();
    if (send_mode == Send::ASAP) wake = true;
  }
  return is_sampling_active();
}

void sampling_state_t::set_sampling_post_trigger() {
  if (!pre_trigger) {
    samples_to_take = static_cast<std::int32_t>(num_samples);
    samples_to_send = -static_cast<std::int32_t>(num_samples);
    read_index = write_index;
    return;
  }
  // Reaches back over at most the samples recorded. In a ring of R slots, with 100 wanted, 500
  // taken, write_index 40 and wrapped set, reading starts at R - 60 and R - 100 more samples are
  // recorded.
  const std::uint64_t k = std::min(samples_taken, num_samples);
  const std::uint64_t w = write_index;
  if (k <= w) {
    read_index = w - k;
  } else if (wrapped) {
    read_index = w + kRingSize - k;
  } else {
    read_index = 0;
    samples_to_take = static_cast<std::int32_t>(kRingSize - w);
    samples_to_send = -samples_to_take;
    return;
  }
  samples_to_take = static_cast<std::int32_t>(kRingSize - k);
  samples_to_send = -static_cast<std::int32_t>(kRingSize);
}

// Hands out the slot for this interrupt, or nullopt when decimation skips it. With a decimation of
// 3 the first call samples and then each third one; 0 and 1 both sample on each call.
std::optional<std::uint64_t> sampling_state_t::next_write_slot(bool& wake) {
  // A request leaves the count at the decimation so that the next interrupt samples; the
  // count never passes it, so the largest decimation cannot wrap it back to 0.
  if (decimation_count < decimation && ++decimation_count < decimation) return std::nullopt;
  decimation_count = 0;
  const std::uint64_t slot = write_index;
  if (++write_index >= kRingSize) {
    write_index = 0;
    wrapped = true;
  }
  if (is_sampling_active()) {
    if (read_index == write_index && !pre_trigger) {
      // The ring has caught up with samples not yet sent.
      end_recording(wake);
    } else if (samples_to_take > 0 && --samples_to_take == 0) {
      end_recording(wake);
    }
  }
  ++samples_taken;
  return slot;
}

void sampling_state_t::end_recording(bool& wake) {
  samples_to_take = 0;
  if (send_mode == Send::AtEnd) {
    // Turns the open amount into a countdown, for example -100 into 100, so the sender knows how
    // many samples to send.
    samples_to_send = std::abs(samples_to_send);
    wake = true;
  }
  if (mode == Mode::Immediate || !rearm) mode = Mode::Off;
}

// Picks the sender's next move; slot is set only for send. During recording, a negative amount
// with equal indices means waiting for a new sample.
sampling_state_t::send_step_t sampling_state_t::next_send_step(std::uint64_t& slot) {
  if (is_sampling_active()) {
    if (samples_to_send == 0) return send_step_t::done;
    if (samples_to_send < 0 && read_index == write_index) return send_step_t::wait_for_sample;
  } else if (read_index != write_index) {
    if (samples_to_send == 0) return send_step_t::done;
  } else if (samples_to_send <= 0) {
    return send_step_t::done;
  }
  slot = read_index;
  read_index = read_index + 1 >= kRingSize ? 0 : read_index + 1;
  if (samples_to_send > 0) --samples_to_send;
  return send_step_t::send;
}

void sampling_state_t::end_send_loop() {
  // Returns to the waiting state set by start_sampling, so the ring keeps filling with history for
  // the next trigger.
  if (pre_trigger && rearm) samples_to_take = -1;
}

}  // namespace vela
