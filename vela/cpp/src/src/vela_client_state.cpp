// The actuator client's states: single state requests, the states that state polling and the
// state feed file in the history, and the filter through which the hub hands the client the
// packets of its node that no caller awaits.
#include <array>
#include <chrono>
#include <cmath>

#include "app_utils/buffer.h"
#include "app_utils/exception.h"
#include "hub_log.h"
#include "vela/pull_object.h"
#include "vela/vela_client.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using PacketId = VelaPacketID_wrapper_t;
using units::time::second_t;

constexpr auto kStateTimeout = VelaClient::default_reply_timeout;
constexpr std::array kStateRequest{std::byte{PacketId::GetState}};
constexpr std::size_t kFaultMember = feed_state_t::member_index(&feed_state_t::fault);
// Beyond this, a history is a mistake rather than a wish (about 55 hours at 50 Hz, 900 MB).
constexpr double kMostStateHistoryEntries = 1e7;

// Times of the history are seconds since the transport's start; its gaps are seconds too.
second_t in_seconds(std::chrono::microseconds d) { return second_t(std::chrono::duration<float>(d).count()); }

// What get_latest_state gives before any state came.
const feed_state_t kNoState{};

// Whether the values of a fed state reach its fault member: a state cut short before it
// says nothing of the node's fault (its default, NoFault, must not clear a fault).
bool carries_fault(std::span<const std::byte> values, const VelaClient::feed_mask_t& mask) {
  if (mask[kFaultMember]) {
    return false;
  }
  std::size_t offset = 0;
  for (std::size_t i = 0; i < kFaultMember; ++i) {
    if (!mask[i]) {
      offset += feed_state_t::s_member_var_register[i]->serial_size();
    }
  }
  return values.size() > offset;
}

}  // namespace


// ---- Requests ------------------------------------------------------------------------------

void VelaClient::pull_state(reflexio::reflexio_view<feed_state_t>& view) {
  if (view.object == nullptr) {
    THROW_APP_EXCEPTION("the state view has no record to fill");
  }
  const std::vector<std::byte> reply = send_bytes_wait_reply(kStateRequest, kStateTimeout);
  if (!reply.empty()) {
    const auto values = std::span<const std::byte>(reply).subspan(1);
    check_reply_not_longer<feed_state_t>(values, view.mask);
    reflexio::from_bytes(values, *view.object, view.mask);
  }
}

reflexio::reflexio_fat_view<feed_state_t> VelaClient::pull_state(const feed_mask_t* mask) {
  feed_mask_t carried;
  if (mask != nullptr) {
    carried = *mask;
  } else {
    const std::lock_guard lock(live_mutex);
    carried = feed_mask;
  }
  reflexio::reflexio_fat_view<feed_state_t> view(carried);
  pull_state(view);
  return view;
}

void VelaClient::refresh_state() {
  const std::vector<std::byte> reply = send_bytes_wait_reply(kStateRequest, -kStateTimeout);
  if (reply.empty()) {
    return;
  }
  feed_mask_t mask;
  {
    const std::lock_guard lock(live_mutex);
    mask = feed_mask;
  }
  feed_state_t state;
  try {
    reflexio::from_bytes(std::span<const std::byte>(reply).subspan(1), state, mask);
  } catch (const reflexio::PartialDeserializationException&) {
    // A state cut short between members is filed as far as it came.
  }
  const AsyncPacketHandler::clock_time_t at = hub.clock_time_now();
  const second_t now = in_seconds(hub.time_since_start());
  const std::lock_guard lock(live_mutex);
  states.push_back({now, state});
  latest_state_time = now;
  latest_state_at = at;
}

// ---- History -------------------------------------------------------------------------------

feed_state_t VelaClient::get_latest_state() const {
  const std::lock_guard lock(live_mutex);
  return states.empty() ? kNoState : states.back().state;
}

second_t VelaClient::get_latest_state_time() const {
  const std::lock_guard lock(live_mutex);
  return latest_state_time;
}

circular_vector_t<VelaClient::timed_state_t> VelaClient::collected_states() const {
  const std::lock_guard lock(live_mutex);
  return states;
}

second_t VelaClient::feed_state_history() const {
  const std::lock_guard lock(live_mutex);
  return feed_state_history_locked();
}

second_t VelaClient::feed_state_history_locked() const {
  return second_t(static_cast<float>(states.capacity()) / state_feed_freq.value());
}

void VelaClient::set_feed_state_history(second_t duration) {
  const double seconds = duration.value();
  if (!std::isfinite(seconds) || seconds < 0.0) {
    THROW_APP_EXCEPTION("the state history needs a finite duration from 0 s on, not", duration);
  }
  const double entries = std::floor(seconds * get_state_feed_freq().value());
  if (entries > kMostStateHistoryEntries) {
    THROW_APP_EXCEPTION("a state history of", duration, "at", get_state_feed_freq(), "would hold more than",
                        static_cast<std::size_t>(kMostStateHistoryEntries), "states");
  }
  reset_states(static_cast<std::size_t>(entries));
}

void VelaClient::reset_states(std::size_t entries) {
  const std::lock_guard lock(live_mutex);
  if (entries == 0) {
    states.clear();
  } else {
    states.reset(entries);
  }
}

// ---- Packets of the node -------------------------------------------------------------------

bool VelaClient::packet_reception_filter(std::span<const std::byte> packet) {
  if (packet.empty()) {
    return false;
  }
  switch (std::to_integer<std::uint8_t>(packet[0])) {
    case PacketId::CollectSamples:
      return file_sample(packet);
    case PacketId::FaultFeed:
      return file_fault_report(packet);
    case PacketId::PlotData:
      // Filed, and also left queued for whoever reads the plot packets themselves.
      file_inductance_sample(packet);
      return false;
    case PacketId::GetState:
      return file_fed_state(packet);
    case PacketId::IcmuRawData:
      file_sensor_words(packet);
      return true;
    case PacketId::AsciiProtocol: {
      // The node's console text, left queued for whoever reads it: a routine answers when it
      // ends.
      const std::lock_guard lock(live_mutex);
      console_commands_unanswered = 0;
      return false;
    }
    default:
      return false;
  }
}

bool VelaClient::file_fed_state(std::span<const std::byte> packet) {
  // While the hub polls, the queue of state packets answers its requests.
  if (hub.has_state_polling()) {
    return false;
  }
  if (packet.size() == 1) {
    return true;
  }
  feed_mask_t mask;
  {
    const std::lock_guard lock(live_mutex);
    mask = feed_mask;
  }
  feed_state_t state;
  try {
    reflexio::from_bytes(packet.subspan(1), state, mask);
  } catch (const reflexio::PartialDeserializationException& error) {
    if (hub.get_verbose()) {
      detail::write_hub_line(app_utils::make_string("vela::VelaClient::packet_reception_filter", error));
    }
  } catch (const reflexio::CorruptedDeserializationException& error) {
    if (hub.get_verbose()) {
      detail::write_hub_line(app_utils::make_string("vela::VelaClient::packet_reception_filter", error));
    }
    return true;
  }
  const bool with_fault = carries_fault(packet.subspan(1), mask);
  const AsyncPacketHandler::time_point seen = with_fault ? hub.time_now() : AsyncPacketHandler::time_point{};
  const AsyncPacketHandler::clock_time_t at = hub.clock_time_now();
  const second_t now = in_seconds(hub.time_since_start());
  fault_t fault = FaultType_wrapper_t::NoFault;
  {
    const std::lock_guard lock(live_mutex);
    if (with_fault) {
      set_fault_locked(state.fault, seen);
      fault = current_fault;
    }
    // A gap longer than the history starts a new history. Measured on the hub's clocks: the
    // times of the states restart with the transport's start, which moves with every clock
    // the hub installs.
    const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(
        AsyncPacketHandler::time_between(latest_state_at, at));
    if (!states.empty() && in_seconds(gap) > feed_state_history_locked()) {
      states.clear();
    }
    states.push_back({now, state});
    latest_state_time = now;
    latest_state_at = at;
    latest_feed_at = at;
    if (console_commands_unanswered == 0) {
      latest_free_feed_at = at;
    }
  }
  // Last: the callback may destroy this client.
  if (with_fault) {
    call_fault_callback(fault);
  }
  return true;
}

void VelaClient::file_sensor_words(std::span<const std::byte> packet) {
  buffer::BufferReader reader(packet);
  reader.increment_index(1);
  const auto first = reader.read<std::uint16_t>();
  const auto second = reader.read<std::uint16_t>();
  const std::lock_guard lock(live_mutex);
  icmu_raw_a.push_back(first);
  icmu_raw_b.push_back(second);
}

}  // namespace vela
