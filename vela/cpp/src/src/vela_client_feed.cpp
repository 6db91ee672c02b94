// The actuator client's state feed: its configuration on the node, whether it is active, and
// the scope that suspends it around exchanges that state packets must not disturb.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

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

// The clients of the feed-off scopes that the calling thread holds, once per scope: a start of
// the feed made there cannot wait for the scopes' end, which only this thread brings.
thread_local std::vector<const VelaClient*> feed_held_off_by_this_thread;

bool this_thread_holds_feed_off(const VelaClient& client) {
  return std::ranges::find(feed_held_off_by_this_thread, &client) != feed_held_off_by_this_thread.end();
}

// How long after its latest state a feed counts as running: a period of the kept frequency,
// and at least the shortest window.
std::chrono::duration<double, std::micro> activity_window(hertz_t kept) {
  auto window = kShortestActiveWindow;
  if (kept.value() > 0.0F) {
    window = std::max(window, std::chrono::duration<double, std::micro>(1e6 / kept.value()));
  }
  return window;
}

}  // namespace

// Held while a thread decides what the node's feed becomes and tells the node, so that packets
// leave in the order of the decisions. The hub's reader only tries it, and sends without
// waiting: a holder may wait for a reply that only the reader delivers. What the reader
// changes while another thread holds it, that holder settles before it lets go.
class VelaClient::FeedSwitch {
 public:
  explicit FeedSwitch(VelaClient& client)
      : client(client), can_wait(client.hub.may_await_replies()), lock(client.feed_switch_mutex, std::defer_lock) {
    if (can_wait) {
      lock.lock();
    } else {
      static_cast<void>(lock.try_lock());
    }
  }
  FeedSwitch(const FeedSwitch&) = delete;
  FeedSwitch& operator=(const FeedSwitch&) = delete;
  ~FeedSwitch() {
    if (!lock.owns_lock()) {
      return;
    }
    try {
      client.settle_feed(lock, can_wait);
    } catch (const std::exception&) {
      // Another call's suspension failed to switch the node's feed; the node's answer, late or
      // never, is no outcome of this call.
    }
    if (lock.owns_lock()) {
      lock.unlock();
    }
  }

  // Switches the node's feed as the suspensions and the user's setting say; errors of the
  // packets propagate. With `release`, lets go of the switch once nothing is left to do.
  void settle() {
    if (lock.owns_lock()) {
      client.settle_feed(lock, can_wait, false);
    }
  }
  void release() {
    if (lock.owns_lock()) {
      client.settle_feed(lock, can_wait);
    }
  }

 private:
  VelaClient& client;
  const bool can_wait;
  std::unique_lock<std::mutex> lock;
};

bool VelaClient::configure_state_feed(hertz_t frequency, const feed_mask_t* mask) {
  if (std::isinf(frequency.value())) {
    THROW_APP_EXCEPTION("the state feed frequency must be finite, not", frequency);
  }
  // Refused on the reader before anything is taken: a caller waiting for a reply that only the
  // reader delivers may hold what this call would take.
  hub.check_reply_wait_allowed(kFeedTimeout);
  // A mask and its frequency, or a start left to this call, go whole: a restart kept back is
  // reported before them.
  const VelaSerialHub::Operation operation(hub);
  const VelaSerialHub::PollingOffContext polling_off(hub);
  FeedSwitch switching(*this);
  switching.settle();
  // Judged as the feed ran before this call: its own mask is not yet counted as a stop.
  const bool may_run = node_feed_may_run();
  if (mask != nullptr && !send_feed_mask(*mask)) {
    return false;
  }
  hertz_t sent = frequency;
  if ((std::isnan(frequency.value()) || frequency.value() < 0.0F) && may_run) {
    sent = get_state_feed_freq();
  }
  std::optional<std::uint64_t> resumes_before;
  bool kept_for_own_scope = false;
  {
    const std::lock_guard lock(live_mutex);
    if (sent.value() > 0.0F) {
      // The node may run its feed from the moment the packet leaves, acknowledged or not.
      set_users_feed(FeedSetting::on);
      if (feed_held) {
        // The node's feed stays off while a suspension lives: the end of the last one starts it,
        // and this call answers with that start's acknowledgement.
        if (frequency.value() > 0.0F) {
          state_feed_freq = frequency;
        }
        feed_resume_owed = true;
        if (this_thread_holds_feed_off(*this)) {
          // Waiting would wait for this thread's own scope: its end starts the feed, and raises
          // that start's error when it is the last to end.
          kept_for_own_scope = true;
        } else {
          ++feed_start_waiters;
          resumes_before = feed_resumes;
        }
      }
    } else if (mask != nullptr) {
      // The mask stopped the feed, and this frequency starts nothing.
      set_users_feed(FeedSetting::off);
    }
  }
  if (resumes_before) {
    return await_feed_resume(switching, *resumes_before);
  }
  if (kept_for_own_scope) {
    return true;
  }
  if (!send_feed_frequency(sent)) {
    return false;
  }
  const std::lock_guard lock(live_mutex);
  if (frequency.value() > 0.0F) {
    state_feed_freq = frequency;
  }
  if (sent.value() == 0.0F) {
    set_users_feed(FeedSetting::off);
  }
  return true;
}

bool VelaClient::send_feed_frequency(hertz_t frequency) {
  if (!send_bytes_wait_ok(feed_packet<kFrequencyPacketSize>(frequency, nullptr), kFeedTimeout)) {
    return false;
  }
  const std::lock_guard lock(live_mutex);
  // The node's feed is now as this packet says: nothing of a lost resume is left to give back.
  feed_resume_lost = false;
  if (!(frequency.value() > 0.0F)) {
    feed_stopped_locked();
  }
  return true;
}

void VelaClient::feed_stopped_locked() {
  latest_feed_at.reset();
  latest_free_feed_at.reset();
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

bool VelaClient::is_state_feed_active() const { return fed_recently(true, false); }

bool VelaClient::fed_recently(bool before_any_state, bool without_routines) const {
  const AsyncPacketHandler::clock_time_t now = hub.clock_time_now();
  const std::chrono::microseconds since_start = hub.time_since_start();
  const std::lock_guard lock(live_mutex);
  const std::optional<AsyncPacketHandler::clock_time_t>& latest = without_routines ? latest_free_feed_at : latest_feed_at;
  if (!latest) {
    return false;
  }
  const auto window = activity_window(state_feed_freq);
  if (latest->clock == 0) {
    return before_any_state && since_start <= window;
  }
  // Measured on the hub's clocks, each while it was installed: the transport's start moves
  // with every clock it installs.
  return AsyncPacketHandler::time_between(*latest, now) <= window;
}

bool VelaClient::node_feed_may_run() const {
  const bool active = fed_recently(true, true);
  const std::lock_guard lock(live_mutex);
  // Suspensions hold off only the user's feed, which their end starts again; a feed the node
  // runs by itself runs on through them.
  return feed_setting == FeedSetting::on || (feed_setting == FeedSetting::unset && active);
}

hertz_t VelaClient::get_state_feed_freq() const {
  const std::lock_guard lock(live_mutex);
  return state_feed_freq;
}

VelaClient::FeedOffContext VelaClient::make_feed_off_context() { return FeedOffContext(*this); }

// ---- Feed-off scope ------------------------------------------------------------------------

void VelaClient::settle_feed(std::unique_lock<std::mutex>& switching, bool can_wait, bool release) {
  for (;;) {
    bool stop = false;
    feed_mask_t mask;
    hertz_t frequency;
    {
      const std::lock_guard lock(live_mutex);
      if (feed_suspensions > 0 && !feed_held) {
        feed_held = true;
        // Only the user's feed is stopped. A feed the node runs by itself runs on: its rate is
        // no whole number of the node's waits for certain, so no rate sent back could give it
        // back exactly, and transfers complete beside it.
        feed_resume_owed = feed_setting == FeedSetting::on;
        if (!feed_resume_owed) {
          continue;
        }
        stop = true;
      } else if (feed_suspensions == 0 && feed_held) {
        if (!can_wait && feed_start_waiters > 0) {
          // A user's start awaits the acknowledgement, which the reader cannot wait for.
          feed_resumed.notify_all();
          if (release) {
            switching.unlock();
          }
          return;
        }
        feed_held = false;
        if (!std::exchange(feed_resume_owed, false) || feed_setting == FeedSetting::off) {
          publish_feed_resume(false, nullptr);
          continue;
        }
        mask = feed_mask;
        frequency = state_feed_freq;
      } else {
        // Let go under the lock a reader takes to change the suspensions: a change after this
        // finds the switch free.
        if (release) {
          switching.unlock();
        }
        return;
      }
    }
    if (stop) {
      stop_feed_for_suspension(can_wait);
    } else {
      resume_feed_after_suspension(mask, frequency, can_wait);
    }
  }
}

void VelaClient::stop_feed_for_suspension(bool can_wait) {
  if (can_wait) {
    send_feed_frequency(hertz_t(0.0F));
  } else {
    send_bytes(feed_packet<kFrequencyPacketSize>(hertz_t(0.0F), nullptr), milliseconds::zero());
  }
}

void VelaClient::resume_feed_after_suspension(const feed_mask_t& mask, hertz_t frequency, bool can_wait) {
  if (!can_wait) {
    send_bytes(feed_packet<kMaskPacketSize>(hertz_t(0.0F), &mask), milliseconds::zero());
    send_bytes(feed_packet<kFrequencyPacketSize>(frequency, nullptr), milliseconds::zero());
    const std::lock_guard lock(live_mutex);
    publish_feed_resume(false, nullptr);
    return;
  }
  // The node takes its packets in order: when it is too busy to acknowledge the mask in time,
  // it still takes the frequency after it.
  bool acknowledged = false;
  std::exception_ptr error;
  try {
    acknowledged = send_feed_mask(mask);
  } catch (const std::exception&) {
    error = std::current_exception();
  }
  if (acknowledged || error) {
    try {
      acknowledged = send_feed_frequency(frequency) && !error;
    } catch (const std::exception&) {
      if (!error) {
        error = std::current_exception();
      }
    }
  }
  {
    const std::lock_guard lock(live_mutex);
    feed_resume_lost = !acknowledged;
    publish_feed_resume(acknowledged, error);
  }
  if (error) {
    std::rethrow_exception(error);
  }
}

void VelaClient::give_back_lost_resume() {
  if (!hub.may_await_replies()) {
    return;  // left to the next connect off the reader
  }
  // Its mask and frequency go whole: a restart kept back is reported before them, the return
  // still owed to the next connect.
  const VelaSerialHub::Operation operation(hub);
  FeedSwitch switching(*this);
  feed_mask_t mask;
  hertz_t frequency;
  {
    const std::lock_guard lock(live_mutex);
    if (!std::exchange(feed_resume_lost, false) || feed_setting == FeedSetting::off) {
      return;
    }
    if (feed_held) {
      // The suspensions' end gives the feed back.
      feed_resume_owed = true;
      return;
    }
    mask = feed_mask;
    frequency = state_feed_freq;
  }
  resume_feed_after_suspension(mask, frequency, true);
}

void VelaClient::publish_feed_resume(bool acknowledged, std::exception_ptr error) {
  ++feed_resumes;
  feed_resume_acknowledged = acknowledged;
  feed_resume_error = std::move(error);
  feed_resumed.notify_all();
}

bool VelaClient::await_feed_resume(FeedSwitch& switching, std::uint64_t resumes_before) {
  // Registered as a waiter under the lock with the decision that made it one; the switch is
  // held until now, so no resume has been published since.
  struct Waiter {
    VelaClient& client;
    ~Waiter() {
      const std::lock_guard lock(client.live_mutex);
      --client.feed_start_waiters;
    }
  } const waiter{*this};
  switching.release();
  std::unique_lock lock(live_mutex);
  for (;;) {
    feed_resumed.wait(lock, [&] { return feed_resumes != resumes_before || (feed_suspensions == 0 && feed_held); });
    if (feed_resumes != resumes_before) {
      if (feed_resume_error) {
        std::rethrow_exception(feed_resume_error);
      }
      return feed_resume_acknowledged;
    }
    // The last suspension ended on the reader, which left the start to this call.
    lock.unlock();
    FeedSwitch(*this).release();
    lock.lock();
  }
}

void VelaClient::begin_feed_suspension() {
  {
    const std::lock_guard lock(live_mutex);
    ++feed_suspensions;
  }
  try {
    FeedSwitch(*this).release();
  } catch (...) {
    // The scope does not begin, so it never ends: it ends here. The node may still take the
    // stop it did not acknowledge in time, so the end gives the setting back all the same.
    try {
      end_feed_suspension();
    } catch (const std::exception&) {
    }
    throw;
  }
}

void VelaClient::end_feed_suspension() {
  {
    const std::lock_guard lock(live_mutex);
    --feed_suspensions;
  }
  FeedSwitch(*this).release();
}

VelaClient::FeedRatePush VelaClient::begin_feed_frequency_push(hertz_t rate, std::uint64_t& user_settings) {
  const std::lock_guard lock(live_mutex);
  user_settings = user_feed_settings;
  // The node acts only on a rate that differs from its configured one, as the float compares
  // (a NaN always differs). Unknown, the push tells nothing of the node's feed, and the user's
  // setting stays as it is.
  FeedRatePush push = FeedRatePush::unknown;
  if (node_feed_frequency) {
    push = *node_feed_frequency == rate ? FeedRatePush::keeps : FeedRatePush::changes;
  }
  node_feed_frequency.reset();
  if (push == FeedRatePush::changes && rate.value() > 0.0F) {
    feed_setting = FeedSetting::on;
  }
  return push;
}

void VelaClient::note_feed_frequency(hertz_t rate) {
  const std::lock_guard lock(live_mutex);
  node_feed_frequency = rate;
}

void VelaClient::note_pushed_feed_frequency(hertz_t rate, FeedRatePush push, std::uint64_t user_settings_at_push) {
  const std::lock_guard lock(live_mutex);
  node_feed_frequency = rate;
  if (rate.value() == 0.0F && push != FeedRatePush::keeps) {
    // The node stopped a feed it ran when it took the push, if the rate differed.
    feed_stopped_locked();
  }
  if (push == FeedRatePush::changes && user_feed_settings == user_settings_at_push) {
    if (rate.value() > 0.0F) {
      state_feed_freq = rate;
    } else if (rate.value() == 0.0F) {
      feed_setting = FeedSetting::off;
    }
  }
}

void VelaClient::set_users_feed(FeedSetting setting) {
  feed_setting = setting;
  ++user_feed_settings;
}

VelaClient::FeedOffContext::FeedOffContext(VelaClient& client)
    : operation(client.hub), polling_off(client.hub), client(client), errors_in_flight(std::uncaught_exceptions()) {
  client.begin_feed_suspension();
  feed_held_off_by_this_thread.push_back(&client);
}

VelaClient::FeedOffContext::~FeedOffContext() noexcept(false) {
  if (const auto held = std::ranges::find(feed_held_off_by_this_thread, &client);
      held != feed_held_off_by_this_thread.end()) {
    feed_held_off_by_this_thread.erase(held);
  }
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
