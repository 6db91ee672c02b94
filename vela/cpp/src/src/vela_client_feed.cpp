// The actuator client's state feed: its configuration on the node, whether it is active, and
// the scope that suspends it around exchanges that state packets must not disturb.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include "app_utils/buffer.h"
#include "app_utils/exception.h"
#include "app_utils/serial_mask.h"
#include "hub_log.h"
#include "vela/vela_client.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using PacketId = VelaPacketID_wrapper_t;
using units::frequency::hertz_t;

constexpr auto kFeedTimeout = VelaClient::default_reply_timeout;
// However fast the feed, a state counts as recent for at least this long: a host's
// scheduling lags by more than a fast feed's period.
constexpr std::chrono::duration<double, std::micro> kShortestActiveWindow = 100ms;
constexpr std::size_t kFeedMaskBytes = app_utils::serial::mask_byte_count<feed_state_t::member_count>;
// The packets [ConfigureStateUpload, frequency] and [ConfigureStateUpload, 0 Hz, mask].
constexpr std::size_t kFrequencyPacketSize = 1 + sizeof(float);
constexpr std::size_t kMaskPacketSize = kFrequencyPacketSize + kFeedMaskBytes;
// The query's answer: the packet id, the frequency and the mask; or the packet id and the mask.
constexpr std::size_t kFullConfigurationReply = kMaskPacketSize;
constexpr std::size_t kMaskOnlyReply = 1 + kFeedMaskBytes;

// [ConfigureStateUpload, frequency], with the mask bytes when given.
template <std::size_t Size>
std::array<std::byte, Size> feed_packet(hertz_t frequency, const VelaClient::feed_mask_t* mask) {
  std::array<std::byte, Size> payload{};
  buffer::BufferWriter writer(payload);
  writer.write(static_cast<std::uint8_t>(PacketId::ConfigureStateUpload));
  writer.write(frequency);
  if (mask != nullptr) {
    std::array<std::byte, kFeedMaskBytes> mask_bytes{};
    app_utils::serial::mask_to_bytes(*mask, mask_bytes);
    writer.write_bytes(mask_bytes);
  }
  return payload;
}

}  // namespace

bool VelaClient::configure_state_feed(hertz_t frequency, const feed_mask_t* mask) {
  if (std::isinf(frequency.value())) {
    THROW_APP_EXCEPTION("the state feed frequency must be finite, not", frequency);
  }
  const VelaSerialHub::PollingOffContext polling_off(hub);
  // Before the switch lock: the reader refused here holds nothing a waiting caller needs.
  hub.check_reply_wait_allowed(kFeedTimeout);
  const std::lock_guard switching(feed_switch_mutex);
  // Judged as the feed ran before this call: its own mask is not yet counted as a stop.
  const bool may_run = node_feed_may_run();
  if (mask != nullptr && !send_feed_mask(*mask)) {
    return false;
  }
  hertz_t sent = frequency;
  if ((std::isnan(frequency.value()) || frequency.value() < 0.0F) && may_run) {
    sent = get_state_feed_freq();
  }
  {
    const std::lock_guard lock(live_mutex);
    if (sent.value() > 0.0F) {
      // The node may run its feed from the moment the packet leaves, acknowledged or not.
      feed_turned_off = false;
      if (feed_suspensions > 0) {
        // The node's feed stays off while a scope lives: the last to end starts it.
        feed_resume_owed = true;
        if (frequency.value() > 0.0F) {
          state_feed_freq = frequency;
        }
        return true;
      }
    } else if (mask != nullptr) {
      // The mask stopped the feed, and this frequency starts nothing.
      feed_turned_off = true;
    }
  }
  if (!send_feed_frequency(sent)) {
    return false;
  }
  const std::lock_guard lock(live_mutex);
  if (frequency.value() > 0.0F) {
    state_feed_freq = frequency;
  }
  if (sent.value() == 0.0F) {
    feed_turned_off = true;
  }
  return true;
}

bool VelaClient::send_feed_frequency(hertz_t frequency) {
  if (!send_bytes_wait_ok(feed_packet<kFrequencyPacketSize>(frequency, nullptr), kFeedTimeout)) {
    return false;
  }
  if (!(frequency.value() > 0.0F)) {
    // The node acknowledged the stop, after every state it fed: a state that came just before
    // no longer shows a delivering feed.
    const std::lock_guard lock(live_mutex);
    latest_feed_at.reset();
  }
  return true;
}

bool VelaClient::send_feed_mask(const feed_mask_t& mask) {
  // The node stops its feed while it takes the mask.
  if (!send_bytes_wait_ok(feed_packet<kMaskPacketSize>(hertz_t(0.0F), &mask), kFeedTimeout)) {
    return false;
  }
  const std::lock_guard lock(live_mutex);
  feed_mask = mask;
  return true;
}

bool VelaClient::configure_state_feed(const feed_mask_t& mask) { return configure_state_feed(hertz_t(-1.0F), &mask); }

bool VelaClient::configure_state_feed() {
  hertz_t frequency;
  feed_mask_t mask;
  {
    const std::lock_guard lock(live_mutex);
    frequency = state_feed_freq;
    mask = feed_mask;
  }
  return configure_state_feed(frequency, &mask);
}

bool VelaClient::stop_state_feed() { return configure_state_feed(hertz_t(0.0F), nullptr); }

void VelaClient::pull_feed_state_conf(hertz_t& frequency, feed_mask_t& mask) {
  static constexpr std::array kQuery{std::byte{PacketId::ConfigureStateUpload}};
  const std::vector<std::byte> reply = send_bytes_wait_reply(kQuery, kFeedTimeout);
  const std::span<const std::byte> bytes(reply);
  std::span<const std::byte> mask_bytes;
  if (bytes.size() >= kFullConfigurationReply) {
    buffer::BufferReader reader(bytes.subspan(1));
    frequency = reader.read<hertz_t>();
    mask_bytes = bytes.subspan(1 + sizeof(float), kFeedMaskBytes);
  } else if (bytes.size() == kMaskOnlyReply) {
    // The motor controller answers the query with its mask alone.
    frequency = hertz_t(std::numeric_limits<float>::quiet_NaN());
    mask_bytes = bytes.subspan(1, kFeedMaskBytes);
  } else {
    THROW_APP_EXCEPTION("a feed configuration reply holds", kMaskOnlyReply, "or", kFullConfigurationReply,
                        "bytes, not", bytes.size());
  }
  app_utils::serial::from_bytes(mask_bytes.data(), mask_bytes.size(), mask);
  detail::write_hub_line(mask.to_string());
}

bool VelaClient::is_state_feed_active() const {
  const AsyncPacketHandler::clock_time_t now = hub.clock_time_now();
  const std::chrono::microseconds since_start = hub.time_since_start();
  const std::lock_guard lock(live_mutex);
  if (!latest_feed_at) {
    return false;
  }
  const double frequency = state_feed_freq.value();
  auto window = kShortestActiveWindow;
  if (frequency > 0.0) {
    window = std::max(window, std::chrono::duration<double, std::micro>(1e6 / frequency));
  }
  if (latest_feed_at->clock == 0) {
    return since_start <= window;
  }
  // Measured on the hub's clocks, each while it was installed: the transport's start moves
  // with every clock it installs.
  return AsyncPacketHandler::time_between(*latest_feed_at, now) <= window;
}

bool VelaClient::node_feed_may_run() const {
  const bool active = is_state_feed_active();
  const std::lock_guard lock(live_mutex);
  if (feed_suspensions > 0) {
    return feed_resume_owed && !feed_turned_off;
  }
  return active && !feed_turned_off;
}

hertz_t VelaClient::get_state_feed_freq() const {
  const std::lock_guard lock(live_mutex);
  return state_feed_freq;
}

VelaClient::FeedOffContext VelaClient::make_feed_off_context() { return FeedOffContext(*this); }

// ---- Feed-off scope ------------------------------------------------------------------------

void VelaClient::begin_feed_suspension() {
  const std::lock_guard switching(feed_switch_mutex);
  const bool stop = node_feed_may_run();
  {
    const std::lock_guard lock(live_mutex);
    if (feed_suspensions++ > 0) {
      return;  // the first scope stopped the feed, or found it stopped
    }
    feed_resume_owed = stop;
  }
  try {
    if (stop) {
      send_feed_frequency(hertz_t(0.0F));
    }
  } catch (...) {
    // The scope does not begin, so it never ends.
    const std::lock_guard lock(live_mutex);
    --feed_suspensions;
    throw;
  }
}

void VelaClient::end_feed_suspension() {
  const std::lock_guard switching(feed_switch_mutex);
  feed_mask_t mask;
  hertz_t frequency;
  {
    const std::lock_guard lock(live_mutex);
    if (--feed_suspensions > 0 || !std::exchange(feed_resume_owed, false) || feed_turned_off) {
      return;
    }
    mask = feed_mask;
    frequency = state_feed_freq;
  }
  if (send_feed_mask(mask)) {
    send_feed_frequency(frequency);
  }
}

bool VelaClient::begin_feed_frequency_push(hertz_t rate) {
  const std::lock_guard lock(live_mutex);
  // The node compares as the float does: a NaN always differs.
  const bool acts = !node_feed_frequency || !(*node_feed_frequency == rate);
  node_feed_frequency.reset();
  if (acts && rate.value() > 0.0F) {
    feed_turned_off = false;
  }
  return acts;
}

void VelaClient::note_feed_frequency(hertz_t rate, bool stopped) {
  const std::lock_guard lock(live_mutex);
  node_feed_frequency = rate;
  if (stopped) {
    feed_turned_off = true;
  }
}

VelaClient::FeedOffContext::FeedOffContext(VelaClient& client)
    : polling_off(client.hub), client(client), errors_in_flight(std::uncaught_exceptions()) {
  client.begin_feed_suspension();
}

VelaClient::FeedOffContext::~FeedOffContext() noexcept(false) {
  if (std::uncaught_exceptions() > errors_in_flight) {
    // The error in flight is the one to report.
    try {
      client.end_feed_suspension();
    } catch (const std::exception&) {
    }
    return;
  }
  client.end_feed_suspension();
}

}  // namespace vela
