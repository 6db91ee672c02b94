// The motor-controller simulation's recorder: states, fault changes and phase currents, taken
// at model steps or in step with the PWM interrupt.
#include "app_utils/exception.h"
#include "mock/vela_mc/mc_simulation.h"
#include "vela_mc/vela_mc.h"

namespace vela {

// Takes the lock for callers outside; take_sample already holds it and so asks the _locked variant
// directly. The answer may be outdated once the lock is gone, which is why take_sample judges
// again.
bool MCSimulation::should_sample_now(std::uint64_t step) const {
  const std::lock_guard lock(sample_mutex);
  return should_sample_now_locked(step);
}

bool MCSimulation::should_sample_now_locked(std::uint64_t step) const {
  // Zero means off, while a negative count means no limit.
  if (samples_to_take == 0) return false;
  if (isr_sync_enabled && sync_sampling_with_isr && !sample_ready) return false;
  // The test for zero comes first because it guards the modulo. A period of 4 samples steps 0, 4,
  // 8.
  return sample_period != 0 && step % sample_period == 0;
}

void MCSimulation::take_sample(microseconds now) {
  const std::lock_guard lock(sample_mutex);
  if (!should_sample_now_locked(num_model_steps.load(std::memory_order_relaxed))) return;
  sample_ready = false;
  // A count of 2 goes to 1, then 0, which ends the recording; -1 is left as it is and never runs
  // out.
  if (samples_to_take > 0) --samples_to_take;
  const float seconds = static_cast<float>(now.count()) * 1e-6f;
  vela_mc_t* const mc = vela_mc.load();
  state_sample_t& sample = state_samples.emplace_back();
  sample.time = seconds;
  sample.motor = *motor_model;
  sample.foc = mc != nullptr ? static_cast<const foc_state_t&>(mc->foc_instance()) : foc_state_t{};
  if (mc != nullptr) {
    const FaultType fault = mc->get_fault();
    // Only a change to a fault is recorded: the sequence A, A, none, A gives two entries, because
    // the sample without a fault resets the comparison.
    if (fault != FaultType_wrapper_t::NoFault && fault != last_sampled_fault) sampled_faults.push_back({seconds, fault});
    last_sampled_fault = fault;
  }
  const auto& currents = sample.foc.phase_currents;
  sampled_currents.emplace_back(phase_currents_t{currents[0].value(), currents[1].value(), currents[2].value()});
}

void MCSimulation::set_sampling(int n) {
  const std::lock_guard lock(sample_mutex);
  samples_to_take = n;
}

void MCSimulation::start_sampling(std::size_t n) {
  const std::lock_guard lock(sample_mutex);
  // Here 0 asks for recording without limit, as does a count too large for 32 bits; stop_sampling
  // therefore goes through set_sampling, where 0 means off.
  samples_to_take = n == 0 || n > static_cast<std::size_t>(INT32_MAX) ? -1 : static_cast<std::int32_t>(n);
}

void MCSimulation::stop_sampling() { set_sampling(0); }

std::size_t MCSimulation::get_sampling_capacity() const {
  const std::lock_guard lock(sample_mutex);
  return state_samples.capacity();
}

void MCSimulation::reset_sampling_buffer(std::size_t capacity) {
  const std::lock_guard lock(sample_mutex);
  // Both buffers get one entry per sample, so equal capacities keep their entries matched.
  state_samples.reset(capacity);
  sampled_currents.reset(capacity);
}

void MCSimulation::clear_samples() {
  const std::lock_guard lock(sample_mutex);
  // last_sampled_fault is kept, so a fault that still stands is not entered again after clearing.
  sampled_faults.clear();
  state_samples.clear();
  sampled_currents.clear();
}

std::vector<MCSimulation::fault_entry_t> MCSimulation::get_sampled_faults() const {
  const std::lock_guard lock(sample_mutex);
  return sampled_faults;
}

std::vector<MCSimulation::phase_currents_t> MCSimulation::get_sampled_currents() const {
  const std::lock_guard lock(sample_mutex);
  return {sampled_currents.begin(), sampled_currents.end()};
}

void MCSimulation::visit_state_samples(
    const std::function<void(const circular_vector_t<state_sample_t>&)>& visit) const {
  const std::lock_guard lock(sample_mutex);
  // The visitor sees the buffer itself, uncopied, with the lock held: it must not call methods
  // here that lock sample_mutex, and a slow one holds up take_sample.
  visit(state_samples);
}

std::size_t MCSimulation::num_state_samples() const {
  const std::lock_guard lock(sample_mutex);
  return state_samples.size();
}

}  // namespace vela
