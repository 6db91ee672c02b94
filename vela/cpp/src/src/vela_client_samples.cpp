// The actuator client's high-rate samples and the inductance samples of the high-frequency
// injection: the sample request, the wait for the samples, and their filing from packets.
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "app_utils/buffer.h"
#include "app_utils/exception.h"
#include "app_utils/reflexio_yaml.h"
#include "app_utils/serial_buffer.h"
#include "hub_log.h"
#include "vela/vela_client.h"
#include "vela_comm/timeout_exception.h"

namespace vela {
namespace {

using PacketId = VelaPacketID_wrapper_t;

// At 8 × 2^h samples per electrical revolution (h the editor configuration's hfi_samples),
// the electrical angle in radians of the sample with this index.
double inductance_sample_angle(std::uint8_t index, hfi_sample_t_wrapper_t::EnumType resolution) {
  return index * 2.0 * std::numbers::pi / std::ldexp(8.0, static_cast<int>(resolution));
}

}  // namespace

void VelaClient::collect_samples_async(const mc_sample_spec_t& spec, bool clear) {
  // No wait of its own ends this collection: the client keeps the turn until its samples came.
  std::optional<AsyncPacketHandler::ExchangeScope> turn;
  collect_samples_async(spec, clear, turn, std::nullopt);
}

void VelaClient::collect_samples_async(const mc_sample_spec_t& spec, bool clear,
                                       std::optional<AsyncPacketHandler::ExchangeScope>& turn,
                                       const std::optional<AsyncPacketHandler::clock_time_t>& waited_from) {
  const bool keep = !waited_from;
  // A collection that this thread started and the client keeps ends here: its thread moved on,
  // and would otherwise wait for itself. Another thread's waits its turn; on the hub's reader,
  // which cannot wait for it (it routes that collection's samples), the call is refused.
  end_kept_collection(true);
  take_samples_turn(turn, waited_from);
  VELA_HUB_LOG(hub, reflexio::to_yaml_string(spec));
  const FeedOffContext feed_off(*this);
  {
    const std::lock_guard lock(live_mutex);
    clear_samples_on_next = clear;
    samples_since_request = 0;
    collection_cut = false;
  }
  send_bytes(app_utils::serial::make_buffer(PacketId::CollectSamples, spec), milliseconds::zero());
  if (keep) {
    // A move of the node ends the hold from here on: nothing waits for these samples, and a
    // move must not wait for them past its own time-out. Marked before live_mutex, under
    // which the transport's receive lock is never taken; a turn its samples already ended
    // ends with this call.
    turn->keep();
    const std::lock_guard lock(live_mutex);
    // Widened with its sign: a negative count is never reached, and the turn lapses.
    kept_collection_wanted = static_cast<std::uint64_t>(spec.num_samples);
    if (samples_since_request < kept_collection_wanted) {
      kept_collection_turn.emplace(std::move(*turn));
      kept_collection_thread = std::this_thread::get_id();
      turn.reset();
    }
  }
}

circular_vector_t<mc_sample_t> VelaClient::collect_samples(const mc_sample_spec_t& spec, bool clear) {
  hub.check_reply_wait_allowed(AsyncPacketHandler::default_reply_timeout);
  // Held until the samples came or the wait gave up: the node has one sampler, which a second
  // request restarts, and its samples carry no sign of the request they answer. Its wait counts
  // from here, as a request's turn counts against its time-out.
  std::optional<AsyncPacketHandler::ExchangeScope> turn;
  collect_samples_async(spec, clear, turn, hub.clock_time_now());
  // Widened with its sign: a negative count is never reached.
  const auto wanted = static_cast<std::uint64_t>(spec.num_samples);
  // Evaluated under the transport's receive lock, which is never taken under live_mutex. Only
  // this request's samples count: those of an earlier one still in the ring would end the wait
  // at once and hand them back as this collection's result. A restart ends the node's sampler, and
  // the wait with what came.
  hub.wait_for_reply(
      [this, wanted] {
        const std::lock_guard lock(live_mutex);
        return samples_since_request >= wanted || collection_cut;
      },
      AsyncPacketHandler::default_reply_timeout);
  const std::lock_guard lock(live_mutex);
  circular_vector_t<mc_sample_t> result = samples;
  // Cleared only by this request's first sample: when none came (the link went, or the node
  // never sent one), the ring still holds an earlier collection's, which are none of this
  // one's.
  if (clear_samples_on_next) {
    result.clear();
  }
  return result;
}

void VelaClient::take_samples_turn(std::optional<AsyncPacketHandler::ExchangeScope>& turn,
                                   const std::optional<AsyncPacketHandler::clock_time_t>& waited_from) {
  using ExchangeScope = AsyncPacketHandler::ExchangeScope;
  while (true) {
    const std::uint8_t node = get_node_id();
    const int samples_id = hub.samples_exchange_id(node);
    turn.reset();
    if (!waited_from) {
      // Held as long as a collection's wait for its samples lasts at most.
      turn.emplace(hub, samples_id, AsyncPacketHandler::default_reply_timeout);
    } else if (std::optional<ExchangeScope> taken = ExchangeScope::take_unless(
                   hub, samples_id, AsyncPacketHandler::default_reply_timeout, *waited_from, [] { return false; })) {
      turn.emplace(std::move(*taken));
    } else {
      raise_samples_turn_over(node);
    }
    // A move that held the turn meanwhile took the client elsewhere: the turn is that node's.
    if (get_node_id() == node) {
      return;
    }
  }
}

void VelaClient::raise_samples_turn_over(std::uint8_t node) const {
  const std::string samples_id = hub.reply_id_to_str(hub.samples_exchange_id(node));
  throw TimeoutException(
      APP_UTILS_STACK_INFO(),
      app_utils::make_string(samples_id, "timed out after", AsyncPacketHandler::default_reply_timeout,
                             "waiting for the turn of", samples_id, ", which another collection of node", int{node},
                             "or a move of its id holds: no sample request sent - ask again once that ended"));
}

void VelaClient::take_kept_collection_turn_locked(std::optional<AsyncPacketHandler::ExchangeScope>& taken) {
  if (kept_collection_turn) {
    taken.emplace(std::move(*kept_collection_turn));
    kept_collection_turn.reset();
  }
}

void VelaClient::restarted() { end_cut_collection(); }

void VelaClient::end_cut_collection() {
  end_kept_collection(false);
  {
    const std::lock_guard lock(live_mutex);
    collection_cut = true;
  }
  hub.wake_reply_waiters();
}

void VelaClient::end_kept_collection(bool only_this_threads) {
  std::optional<AsyncPacketHandler::ExchangeScope> ended;  // ends after the lock
  const std::lock_guard lock(live_mutex);
  if (!only_this_threads || kept_collection_thread == std::this_thread::get_id()) {
    take_kept_collection_turn_locked(ended);
  }
}

circular_vector_t<mc_sample_t> VelaClient::collect_samples(int num_samples, int step) {
  using count_limits = std::numeric_limits<std::int16_t>;
  if (num_samples < count_limits::min() || num_samples > count_limits::max()) {
    THROW_APP_EXCEPTION("the number of samples must be from", count_limits::min(), "to", count_limits::max(),
                        "not", num_samples);
  }
  if (step < 0 || step > std::numeric_limits<std::uint8_t>::max()) {
    THROW_APP_EXCEPTION("the sampling step must be from 0 to", std::numeric_limits<std::uint8_t>::max(), "not", step);
  }
  mc_sample_spec_t spec;
  spec.mode = SamplingMode_wrapper_t::Immediate;
  spec.num_samples = static_cast<std::int16_t>(num_samples);
  spec.decimation = static_cast<std::uint8_t>(step);
  spec.send_mode = SampleSendMode_wrapper_t::ASAP;
  return collect_samples(spec, true);
}

circular_vector_t<mc_sample_t> VelaClient::collected_samples() const {
  const std::lock_guard lock(live_mutex);
  return samples;
}

void VelaClient::clear_collected_samples() {
  const std::lock_guard lock(live_mutex);
  samples.clear();
}

circular_vector_t<hfi_l_sample_t> VelaClient::get_hfi_samples() const {
  const std::lock_guard lock(live_mutex);
  return hfi_l_samples;
}

void VelaClient::clear_hfi_samples(std::size_t capacity) {
  if (capacity == 0) {
    THROW_APP_EXCEPTION("the inductance samples need room for at least one sample");
  }
  const std::lock_guard lock(live_mutex);
  hfi_l_samples.reset(capacity);
}

// ---- Packets of the node -------------------------------------------------------------------

bool VelaClient::file_sample(std::span<const std::byte> packet) {
  std::optional<AsyncPacketHandler::ExchangeScope> ended_turn;  // ends after the lock
  const std::lock_guard lock(live_mutex);
  if (clear_samples_on_next) {
    clear_samples_on_next = false;
    samples.clear();
  }
  // Read in place; a sample cut short stays as far as it was read, and the error propagates.
  ++samples_since_request;
  if (samples_since_request >= kept_collection_wanted) {
    take_kept_collection_turn_locked(ended_turn);
  }
  mc_sample_t& sample = samples.emplace_back();
  reflexio::from_bytes(packet.subspan(1), sample);
  return true;
}

void VelaClient::file_inductance_sample(std::span<const std::byte> packet) {
  buffer::BufferReader reader(packet);
  reader.increment_index(1);
  const auto index = reader.read<std::uint8_t>();
  const auto inductance = reader.read<units::inductance::microhenry_t>();
  const std::lock_guard lock(live_mutex);
  const double angle = inductance_sample_angle(index, editor_conf.hfi_samples);
  hfi_l_samples.push_back({static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle)), inductance});
}

}  // namespace vela
