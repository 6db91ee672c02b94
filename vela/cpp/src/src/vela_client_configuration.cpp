// The actuator client's configuration transfer: pushing and pulling members of the node's
// configuration under exclusion masks, the two caches with their stale masks, the editor
// configuration, storing and clearing the node's configuration, and configuration files.
#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>

#include <serial.h>

#include "app_utils/buffer.h"
#include "app_utils/exception.h"
#include "app_utils/file_path.h"
#include "app_utils/file_replacement.h"
#include "app_utils/reflexio_yaml.h"
#include "app_utils/serial_buffer.h"
#include "hub_log.h"
#include "vela/pull_object.h"
#include "vela/vela_client.h"
#include "vela_mc/configuration_utils.h"
#include "vela_mc/runnable_configuration.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using PacketId = VelaPacketID_wrapper_t;
using units::frequency::hertz_t;

constexpr auto kTransferTimeout = 200ms;
constexpr auto kPersistTimeout = VelaClient::default_reply_timeout;
// Erasing the node's flash takes a while.
constexpr auto kClearTimeout = 2000ms;
constexpr auto kVolatileChangesTimeout = 100ms;
constexpr std::size_t kCanBusIdMember = vela_mc_conf_t::member_index(&vela_mc_conf_t::can_bus_id);
constexpr std::size_t kStateFeedFreqMember = vela_mc_conf_t::member_index(&vela_mc_conf_t::state_feed_freq);

std::size_t storage(bool stored) { return stored ? 1 : 0; }

// The error of a configuration read that ended between members.
[[noreturn]] void raise_partial_pull(const std::string& details) {
  THROW_APP_EXCEPTION(
      "configuration was only partially deserialized - that can be resolved with an actuator software update.\n"
      "Details:",
      details);
}

void write_error_lines(const char* first, const char* second) {
  std::cerr << first << '\n' << std::flush;
  std::cerr << second << '\n' << std::flush;
}

// The local time of the clock's reading as %Y%m%d_%H%M%S.
std::string local_time_stamp(AsyncPacketHandler::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::floor<std::chrono::seconds>(now)));
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) {
    THROW_APP_EXCEPTION("no local time for", static_cast<long long>(seconds), "s since the epoch");
  }
  char stamp[30] = {};
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  return stamp;
}

}  // namespace

// ---- Transfer ------------------------------------------------------------------------------

bool VelaClient::push_configuration(const vela_mc_conf_t& configuration, bool store_it, const config_mask_t& mask) {
  // The node would apply nothing of it; the member that makes it so is named before anything
  // is sent.
  require_runnable(configuration, mask);
  const VelaSerialHub::Operation operation(hub);
  // Whatever id the client has, the node would take it as its own (a client may be pointed at 0).
  if (!mask[kCanBusIdMember]) {
    VelaSerialHub::refuse_no_node_id(configuration.can_bus_id);
  }
  // A store or an id the node takes changes where it comes back: not between a restart's
  // question of that and the restart (VelaSerialHub::restart_turn).
  const std::optional<AsyncPacketHandler::ExchangeScope> restart_turn = hub.restart_turn(
      store_it || !mask[kCanBusIdMember] ? VelaSerialHub::RestartTurnUse::store : VelaSerialHub::RestartTurnUse::none);
  // The node would share the id of another node on its bus: both would take the packets meant
  // for either, and this client's registration would take another client's entry. The id is
  // held from here on, so that nobody takes it while the node moves there. A node that may still
  // take a kept move would take this id after it, the client left where the kept move went: it
  // shows first where it is (a lone node tells), and this move starts there.
  if (!mask[kCanBusIdMember]) {
    hub.refuse_while_moving(get_node_id());
  }
  const std::uint8_t old_id = get_node_id();
  const std::uint8_t new_id = configuration.can_bus_id;
  std::optional<VelaSerialHub::NodeMove> move;
  std::optional<AsyncPacketHandler::ExchangeScope> samples_turn;
  if (!mask[kCanBusIdMember] && new_id != old_id) {
    move.emplace(hub.begin_node_move(old_id, new_id, !hub.has_direct_vela_mc_connection()));
  }
  // Refused on the reader before the suspension or a turn takes anything a waiting caller may hold.
  hub.check_reply_wait_allowed(kTransferTimeout);
  if (move) {
    // A collection of the node's samples ends before it moves, or starts on its new id; one
    // that nothing waits for ends now.
    samples_turn.emplace(hub, hub.samples_exchange_id(old_id), AsyncPacketHandler::ExchangeScope::ending_kept);
  }
  const FeedOffContext feed_off(*this);
  // The node applies every push to its live configuration, storing it or not.
  const bool pushes_feed_rate = !mask[kStateFeedFreqMember];
  const hertz_t feed_rate = configuration.state_feed_freq;
  // Behind a gateway the node's CAN receive ring overflows when a whole configuration comes
  // while the node sends a long answer (a pulled configuration, a console command's lines):
  // the push is lost. So it leaves once the node answered those, which wait for its end.
  const AsyncPacketHandler::ExchangeScope pulls(hub, make_reply_id(old_id, PacketId::GetVelaConf));
  const AsyncPacketHandler::ExchangeScope console(hub, make_reply_id(old_id, PacketId::AsciiProtocol));
  std::uint64_t user_feed_settings_at_push = 0;
  const FeedRatePush feed_rate_push =
      pushes_feed_rate ? begin_feed_frequency_push(feed_rate, user_feed_settings_at_push) : FeedRatePush::keeps;
  // Stale from now on, whatever the outcome: the node may have applied them.
  mark_stale(store_it, ~mask);
  const std::vector<std::byte> request = app_utils::serial::make_buffer(
      PacketId::SetVelaConf, store_it, reflexio::reflexio_view<const vela_mc_conf_t>{mask, &configuration});
  // The node answers from the id it is given, whether or not that differs from its own.
  const int reply_id = make_reply_id(new_id, PacketId::SetVelaConf);
  VelaSerialHub::call_writes_t written;
  std::vector<std::byte> reply;
  try {
    reply = hub.send_packet_wait_reply(old_id, request, mask[kCanBusIdMember] ? nullptr : &reply_id, kTransferTimeout,
                                       written);
  } catch (const app_utils::Exception& error) {
    if (!move || !written.request) {
      throw;  // a push that never left moves nothing, whatever probe went before it
    }
    hub.keep_unconfirmed_move(std::move(*move), {.reply_id = reply_id, .names_new_id = false}, error);
  }
  const bool acknowledged = reply.size() >= 2 && reply[1] == std::byte{0};
  if (!acknowledged) {
    return false;
  }
  if (pushes_feed_rate) {
    note_pushed_feed_frequency(feed_rate, feed_rate_push, user_feed_settings_at_push);
  }
  if (move) {
    // Moves this client's registration with its id, so the hub keeps no entry under the old id,
    // and the node's entry of the last scan, so that its old id counts as free again.
    move->follow();
  }
  return true;
}

void VelaClient::pull_configuration(vela_mc_conf_t& configuration, bool stored, const config_mask_t& mask) {
  hub.check_reply_wait_allowed(kTransferTimeout);
  const FeedOffContext feed_off(*this);
  pull_object(*this, PacketId::GetVelaConf, kTransferTimeout, configuration, mask, &stored);
  mark_fresh(stored, mask);
  if (!stored && !mask[kStateFeedFreqMember]) {
    note_feed_frequency(configuration.state_feed_freq);
  }
}

vela_mc_conf_t VelaClient::pull_configuration(bool stored, const config_mask_t& mask) {
  vela_mc_conf_t configuration;
  pull_configuration(configuration, stored, mask);
  return configuration;
}

void VelaClient::pull_vela_configuration(bool stored, const config_mask_t& mask) {
  // Pulled into a copy, without the lock, and stored member by member: pulls of other members
  // on other threads keep theirs.
  vela_mc_conf_t pulled;
  std::shared_ptr<vela_mc_conf_t> cache;
  {
    const std::lock_guard lock(conf_mutex);
    cache = configurations[storage(stored)];
    if (!cache) {
      cache = configurations[storage(stored)] = std::make_shared<vela_mc_conf_t>();
    }
    pulled = *cache;
  }
  const auto store_pulled = [&] {
    const std::lock_guard lock(conf_mutex);
    reflexio::copy_values(*cache, pulled, mask);
  };
  std::string partial;
  try {
    pull_configuration(pulled, stored, mask);
  } catch (const reflexio::PartialDeserializationException& error) {
    partial = error.what();
  } catch (...) {
    store_pulled();  // the members read before the error keep their new values
    throw;
  }
  store_pulled();
  // Every requested member counts as fresh, also after a partial read.
  mark_fresh(stored, mask);
  {
    const std::lock_guard lock(conf_mutex);
    conf_history.push_back({hub.time_now(), cache, stored, {}});
  }
  if (!partial.empty()) {
    raise_partial_pull(partial);
  }
}

bool VelaClient::push_vela_configuration(bool store_it) {
  return push_configuration(cached_configuration(store_it), store_it, {});
}

vela_mc_conf_t VelaClient::cached_configuration(bool stored) const {
  const std::lock_guard lock(conf_mutex);
  const std::shared_ptr<vela_mc_conf_t>& cache = configurations[storage(stored)];
  if (!cache) {
    THROW_APP_EXCEPTION("on-board configuration has not been loaded - pull_configuration() of that storage loads it");
  }
  return *cache;
}

std::shared_ptr<const vela_mc_conf_t> VelaClient::vela_configuration(bool stored) const {
  const std::lock_guard lock(conf_mutex);
  return configurations[storage(stored)];
}

bool VelaClient::did_load_vela_configuration(bool stored) const { return vela_configuration(stored) != nullptr; }

std::vector<VelaClient::history_entry_t> VelaClient::get_configuration_history() const {
  const std::lock_guard lock(conf_mutex);
  return conf_history;
}

// ---- Caches --------------------------------------------------------------------------------

VelaClient::config_mask_t VelaClient::get_stale_mc_configuration_mask(bool stored) const {
  const std::lock_guard lock(conf_mutex);
  return stale_masks[storage(stored)];
}

bool VelaClient::has_stale_mc_configuration(bool stored, const config_mask_t& mask) const {
  return (get_stale_mc_configuration_mask(stored) & ~mask).any();
}

void VelaClient::invalidate_config_params(bool stored) {
  mark_stale(stored, config_mask_t().set());
  if (!stored) {
    const std::lock_guard lock(live_mutex);
    forget_node_feed_locked();
  }
}

void VelaClient::forget_node_feed_locked() {
  node_feed_frequency.reset();
  console_commands_unanswered = 0;
}

void VelaClient::mark_stale(bool stored, const config_mask_t& members) {
  const std::lock_guard lock(conf_mutex);
  stale_masks[storage(stored)] |= members;
}

void VelaClient::mark_fresh(bool stored, const config_mask_t& excluded) {
  const std::lock_guard lock(conf_mutex);
  stale_masks[storage(stored)] &= excluded;
}

// ---- Editor configuration ------------------------------------------------------------------

void VelaClient::load_editor_config(std::string_view path) {
  // Read into a copy: a file that fails half-way must not leave a mix of the old configuration
  // and the file's first lines, ready to be pushed.
  vela_mc_conf_t loaded;
  {
    const std::lock_guard lock(live_mutex);
    loaded = editor_conf;
  }
  load_from_file(path, loaded);
  const std::lock_guard lock(live_mutex);
  editor_conf = loaded;
}

void VelaClient::rebase_editor_configuration(bool stored, const config_mask_t& mask) {
  const vela_mc_conf_t cache = cached_configuration(stored);
  const std::lock_guard lock(live_mutex);
  reflexio::copy_values(editor_conf, cache, mask);
}

bool VelaClient::push_editor_configuration(bool store_it) {
  vela_mc_conf_t edited;
  {
    const std::lock_guard lock(live_mutex);
    edited = editor_conf;
  }
  return push_configuration(edited, store_it, {});
}

// ---- Storage of the node's configuration ---------------------------------------------------

// Both change where the node comes back, its id among what they store: in the restart turn.

bool VelaClient::persist_vela_local_configuration() {
  static constexpr std::array kRequest{std::byte{PacketId::SetVelaConf}, std::byte{1}};
  const std::optional<AsyncPacketHandler::ExchangeScope> restart_turn = hub.restart_turn();
  return send_bytes_wait_ok(kRequest, kPersistTimeout);
}

bool VelaClient::clear_configuration() {
  const std::optional<AsyncPacketHandler::ExchangeScope> restart_turn = hub.restart_turn();
  invalidate_config_params(true);
  static constexpr std::array kRequest{std::byte{PacketId::ClearConf}};
  return send_bytes_wait_ok(kRequest, kClearTimeout);
}

bool VelaClient::vela_has_volatile_changes() {
  static constexpr std::array kRequest{std::byte{PacketId::InitSession}};
  std::vector<std::byte> reply;
  try {
    reply = send_bytes_wait_reply(kRequest, -kVolatileChangesTimeout);
  } catch (const serial::IOException&) {
    write_error_lines("The connection to the board has been lost.", "Is the gateway still connected ?");
    return false;
  } catch (const serial::SerialException&) {
    write_error_lines("The connection to the board has been lost.", "Is the gateway still connected ?");
    return false;
  }
  if (reply.empty()) {
    write_error_lines("The connexion is still active but the board does not respond.",
                      "Is the actuator still connected ?");
    return false;
  }
  // After the id: the device word, the node's CAN id, then the flag.
  buffer::BufferReader reader(std::span<const std::byte>(reply).subspan(1));
  reader.increment_index(2);
  reader.increment_index(1);
  return reader.read<std::uint8_t>() != 0;
}

// ---- Files ---------------------------------------------------------------------------------

std::string VelaClient::save_config(const reflexio::reflexio_view<const vela_mc_conf_t>& view,
                                    std::string_view path) const {
  if (view.object == nullptr) {
    THROW_APP_EXCEPTION("the configuration view has no record to save");
  }
  app_utils::require_file_path(path);
  const std::string stamp = local_time_stamp(hub.time_now());
  std::string file(path);
  if (!(path.size() > 4 && path.ends_with(".yaml"))) {
    file += "." + stamp + ".yaml";
  }
  std::ostringstream text;
  text << "# " << stamp << '\n' << "# " << get_connected_version() << '\n';
  reflexio::to_yaml(view, text);
  switch (app_utils::replace_file_text(file, text.view())) {
    case app_utils::FileReplacement::Replaced: break;
    case app_utils::FileReplacement::CannotOpen:
      THROW_APP_EXCEPTION("cannot open the configuration file", file, "for writing");
    case app_utils::FileReplacement::FailedWriting:
      THROW_APP_EXCEPTION("failed writing the configuration file", file);
  }
  if (get_verbose()) {
    detail::write_hub_line("saved config to: " + std::filesystem::absolute(file).string());
  }
  return file;
}

}  // namespace vela
