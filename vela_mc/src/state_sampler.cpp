// The state sampler: the interrupt's recording into the ring and the trace thread's sending.
#include "vela_mc/state_sampler.h"

#include <atomic>
#include <chrono>
#include <span>

#include "app_utils/block_indent.h"
#include "app_utils/make_string.h"
#include "app_utils/reflexio.h"
#include "app_utils/type_names.h"
#include "app_utils/vela_packet_id.h"
#include "mock/ChibiOS/ch.h"
#include "mock/sim_log.h"
#include "mock/thread_sim.h"
#include "vela_comm/packet_interfaces.h"
#include "vela_mc/adc_adapter.h"
#include "vela_mc/commands_handler.h"
#include "vela_mc/foc_controller.h"
#include "vela_mc/heartbeat.h"
#include "vela_mc/sys_lock_scope.h"
#include "vela_mc/thread_bases.h"

namespace vela {
namespace {

// "comm::trace": sends samples each time it is woken.
class sample_send_thread_t : public EventDrivenThread {
 public:
  sample_send_thread_t() : EventDrivenThread("comm::trace") {}
  void run_inside_loop() override { sampler->on_trace_wakeup(); }
  StateSampler* sampler = nullptr;
};

// There is one instance per host thread, so init, wake_trace_thread, send_samples_loop and deinit
// act on the same object only when they run on the same host thread.
thread_local sample_send_thread_t trace_thread;

// The comparison is strict: log_enabled(0) needs a verbosity of at least 1, and log_enabled(1) in
// store_sample at least 2. Without a verbosity pointer logging is off.
bool log_enabled(std::int32_t above) {
  const std::atomic<std::int32_t>* const verbosity = mock::log::verbosity_level_ptr;
  return verbosity != nullptr && verbosity->load() > above;
}

std::chrono::microseconds sim_now() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
      mock::threads::ThreadSimulationContext::instance().timeNow().time_since_epoch());
}

// This has to be a macro: in a function, __PRETTY_FUNCTION__ would name that function instead of
// the calling member.
#define SAMPLER_FUNCTION_NAME() ::app_utils::parsePrettyFunction(__PRETTY_FUNCTION__)

}  // namespace

StateSampler::StateSampler(const ADCAdapter& adc) : adc_(&adc) {}

// Both pointers are kept, not owned, so they must outlive the sampler's use of them. Either may be
// null; on_trace_wakeup then skips that part.
void StateSampler::connect_trace(commands::CommandsHandler* handler, heartbeat_t* heartbeat) {
  handler_ = handler;
  heartbeat_ = heartbeat;
}

void StateSampler::init() {
  state_.reset();
  // Must be set before start, because run_inside_loop dereferences it without a check.
  trace_thread.sampler = this;
  trace_thread.start(NORMALPRIO - 1);
}

void StateSampler::deinit() {
  // Outside the firmware (no RTOS thread yet) there is nothing to wait for.
  const bool on_trace_thread =
      trace_thread.thread != nullptr && chThdGetSelfX() == trace_thread.thread;
  // The trace thread must not wait for itself: the wait ends only when its own run loop has
  // returned and released the thread. Called from there, stop only clears running, and the loop
  // ends after the current pass.
  trace_thread.stop(!on_trace_thread);
}

void StateSampler::wake_trace_thread() {
  // A wake-up before the thread started (or after it ended) finds nobody to wake.
  if (!trace_thread.running || trace_thread.thread == nullptr) return;
  // chEvtSignalI is an I-class call and needs the system lock, which this scope holds until the
  // function returns.
  const utils::sys_lock_scope_t critical;
  chEvtSignalI(trace_thread.thread, 1);
}

void StateSampler::start_sampling(SamplingMode_wrapper_t::EnumType mode, int count,
                                  std::size_t decimation,
                                  SampleSendMode_wrapper_t::EnumType send_mode, bool repeat) {
  if (log_enabled(0)) {
    const app_utils::BlockIndent line(app_utils::make_string(
        SAMPLER_FUNCTION_NAME(), mock::log::sim_context_name, mode, count, decimation, send_mode,
        "@", sim_now()));
  }
  if (state_.start_sampling(mode, count, decimation, send_mode, repeat)) wake_trace_thread();
}

bool StateSampler::update_sampling_status(bool running, bool fault_event, bool input_event) {
  bool wake = false;
  // Recording and waking are separate answers: the return value goes back to the caller, while
  // wake only decides whether the trace thread is signalled.
  const bool take = state_.update_sampling_status(running, fault_event, input_event, wake);
  if (wake) wake_trace_thread();
  return take;
}

void StateSampler::set_sampling_post_trigger() { state_.set_sampling_post_trigger(); }

void StateSampler::store_sample(units::frequency::hertz_t frequency,
                                const foc_controller_t& controller,
                                units::current::ampere_t tot_current,
                                units::angle::degree_t e_angle) {
  // The wake request is held back until the slot is completely filled, so the trace thread is not
  // signalled for a last sample that is still being written.
  bool wake = false;
  const std::optional<std::uint64_t> index = state_.next_write_slot(wake);
  if (!index) return;
  if (log_enabled(1)) {
    const app_utils::BlockIndent line(
        app_utils::make_string(SAMPLER_FUNCTION_NAME(), "@", sim_now()));
  }
  // The index is used as it comes, without wrapping, so next_write_slot must keep it inside the
  // ring.
  sample_slot_t& slot = ring_[*index];
  const auto& currents = controller.get_phase_currents();
  slot.current_u = current_code(currents[0]);
  slot.current_v = current_code(currents[1]);
  slot.current_w = current_code(currents[2]);
  slot.motor_current = current_code(tot_current);
  store_phase_voltages(slot, adc_->phase_readings(0)[0], adc_->phase_readings(1)[0],
                       adc_->phase_readings(2)[0]);
  slot.control_freq = control_freq_code(frequency);
  slot.svm_sector = static_cast<std::uint8_t>(controller.svm_sector);
  slot.e_angle = sample_angle_byte(e_angle);
  slot.e_angle_encoder = sample_angle_byte(controller.get_phase_encoder());
  slot.e_angle_observer = sample_angle_byte(controller.get_phase_observer());
  slot.e_angle_hfi = sample_angle_byte(controller.get_phase_hfi());
  // The recording ended with this sample and sends at its end.
  if (wake) wake_trace_thread();
}

// Builds one packet: the packet ID in byte 0, then the decoded sample from byte 1 on.
std::array<std::byte, StateSampler::kPacketSize> StateSampler::sample_packet(
    std::size_t index) const {
  std::array<std::byte, kPacketSize> packet{};
  packet[0] = std::byte{VelaPacketID_wrapper_t::CollectSamples};
  // The voltage offsets are read now, not when the sample was recorded, so a change in between
  // affects samples already in the ring.
  reflexio::to_bytes(decode_sample(slot(index), adc_->voltage_offsets),
                     std::span<std::byte>(packet).subspan(1));
  return packet;
}

// Asks the sampling state for one step at a time: done leaves the loop, wait_for_sample yields and
// asks again, and otherwise the sample at index is packed and sent.
void StateSampler::send_samples_loop() {
  std::uint64_t sent = 0;
  for (;;) {
    std::uint64_t index = 0;
    const sampling_state_t::send_step_t step = state_.next_send_step(index);
    if (step == sampling_state_t::send_step_t::done) break;
    if (step == sampling_state_t::send_step_t::wait_for_sample) {
      // Only a running trace thread waits for the interrupt: a stopping one (deinit waits for
      // it) or a caller elsewhere would wait for ever on a stream.
      if (!trace_thread.running || chThdGetSelfX() != trace_thread.thread) break;
      chThdYield();
      continue;
    }
    // Without a sender the samples are still consumed and counted, so the loop moves on to its end
    // instead of stalling.
    if (sender_ != nullptr) {
      const std::array<std::byte, kPacketSize> packet = sample_packet(index);
      sender_->send_packet(packet.data(), packet.size());
    }
    ++sent;
  }
  // Reached from both exits of the loop, so the state also learns of the end when a stopping
  // thread gives up waiting.
  state_.end_send_loop();
  if (log_enabled(0)) {
    const app_utils::BlockIndent line(
        app_utils::make_string(SAMPLER_FUNCTION_NAME(), mock::log::sim_context_name,
                               "done sending", sent, "samples", "@", sim_now()));
  }
}

void StateSampler::on_trace_wakeup() {
  // The sender is fetched anew on each wake-up and then stays the same for the whole send loop.
  if (handler_ != nullptr) set_sender(handler_->get_sender(nullptr));
  // Widened before and restored after the loop, since sending can last as long as a stream does.
  // An early return added in between would leave the heartbeat widened.
  if (heartbeat_ != nullptr) heartbeat_->widen();
  send_samples_loop();
  if (heartbeat_ != nullptr) heartbeat_->restore();
}

}  // namespace vela
