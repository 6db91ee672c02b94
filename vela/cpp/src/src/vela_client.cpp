// The actuator client: construction and registration, connection, the request paths, and the
// operations that forward to the serial hub and to the node's updater.
#include "vela/vela_client.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "app_utils/exception.h"
#include "app_utils/file_path.h"
#include "hub_log.h"

namespace vela {
namespace {

using namespace std::chrono_literals;
using PacketId = VelaPacketID_wrapper_t;

// The node's version is read through the gateway when a client connects.
constexpr auto kNodeVersionTimeout = 100ms;

}  // namespace

VelaClient::VelaClient(std::shared_ptr<VelaSerialHub> hub_to_share, std::uint8_t node_id)
    : SerialHubClient(node_id),
      serial_hub(hub_to_share ? std::move(hub_to_share) : std::make_shared<VelaSerialHub>(std::string())),
      hub(*serial_hub),
      // The node through this client's own request paths: wrapped for the gateway when needed.
      updater(std::make_unique<VelaAppUpdater>(
          [this](std::span<const std::byte> payload) { send_bytes(payload, milliseconds::zero()); },
          [this](std::span<const std::byte> payload, milliseconds timeout) {
            return send_bytes_wait_reply(payload, timeout);
          },
          [this](std::span<const std::byte> payload, const VelaAppUpdater::reply_collector_fn& collector,
                 milliseconds timeout) {
            hub.send_packet_collect_replies(get_node_id(), payload, collector, timeout);
          },
          VelaAppUpdater::pause_fn{},
          [this](const VelaAppUpdater::restart_request_t& request) { follow_node_restart(request, pointings.load()); },
          [this](std::span<const std::byte> payload) {
            std::vector<std::byte> message = hub.make_message_buffer(get_node_id());
            message.insert(message.end(), payload.begin(), payload.end());
            return hub.send_then_await(std::move(message));
          })) {
  hub.register_client(this);
  invalidate_config_params(true);
  invalidate_config_params(false);
}

VelaClient::VelaClient(std::uint8_t node_id) : VelaClient(nullptr, node_id) {}

VelaClient::~VelaClient() {
  hub.unregister_client(this);
  // No samples reach this client any more; the turn ends while the hub surely lives.
  end_kept_collection(false);
  if (hub.is_calling_a_client()) {
    // Dropped inside a call of one of the hub's threads (a fault callback, say), which goes on
    // running the hub once the call returns: should this client hold the hub's last reference,
    // the hub must end on another thread, which waits for that one to let go.
    std::thread([held = std::move(serial_hub)]() mutable { held.reset(); }).detach();
  }
}

// ---- Identity ------------------------------------------------------------------------------

void VelaClient::set_node_id(std::uint8_t node_id) {
  {
    // Counted with the change, under the connect lock, where a restart asked before reads the
    // count last (follow_node_restart).
    const auto lock = hub.get_connect_lock();
    const std::uint8_t before = get_node_id();
    hub.reassign_client(*this, node_id);
    if (node_id != before) {
      ++pointings;
    }
  }
  // Another node, whose feed rate this client has not read and which runs none of its routines.
  const std::lock_guard lock(live_mutex);
  forget_node_feed_locked();
}

bool VelaClient::has_direct_vela_mc_connection() const { return hub.has_direct_vela_mc_connection(); }

bool VelaClient::get_verbose() const { return hub.get_verbose(); }

void VelaClient::set_verbose(bool on) { hub.set_verbose(on); }

// ---- Connection ----------------------------------------------------------------------------

bool VelaClient::connect() {
  // The hub's connection, the node's version and a lost feed's return go whole: a restart kept
  // back is reported before them, as no report comes under the connect lock.
  const VelaSerialHub::Operation operation(hub);
  {
    // Tested and connected under the connect lock: a second thread that found the hub
    // unconnected too would connect it again, closing the port under the first one.
    const auto lock = hub.get_connect_lock();
    if (!hub.is_connected()) {
      if (!hub.connect()) {
        return false;
      }
      // Unlinked until now, the node may have restarted, and the answers of its routines were
      // lost. A link that stayed up lost nothing.
      const std::lock_guard known(live_mutex);
      forget_node_feed_locked();
    }
  }
  std::string version;
  if (hub.has_direct_vela_mc_connection()) {
    version = hub.get_connected_version();
  } else {
    const VelaSerialHub::bus_state_t nodes = hub.get_scanned_vela_nodes();
    if (nodes.empty()) {
      THROW_APP_EXCEPTION("no vela instance found - scan the bus (hub.scan_vela_can()) once a node is on it, then "
                          "connect again");
    }
    if (!is_vela_id_assigned()) {
      // Under the registry's lock, so that no other client takes the node in between.
      const auto lock = hub.get_connect_lock();
      for (const VelaSerialHub::bus_node_info_t& node : nodes) {
        if (!hub.has_client(node.id)) {
          hub.reassign_client(*this, node.id);
          break;
        }
      }
    }
    if (!is_vela_id_assigned()) {
      THROW_APP_EXCEPTION("no available vela instance - every node found has a client: point one of them elsewhere "
                          "(set_node_id), or scan the bus (hub.scan_vela_can()) once another node is on it, then "
                          "connect again");
    }
    version = pull_version(kNodeVersionTimeout);
  }
  // The version may come in a zero-filled field.
  version.resize(std::min(version.size(), version.find('\0')));
  if (version.empty()) {
    // Connected, the client would not count as connected (its version is its mark).
    THROW_APP_EXCEPTION("node", int{get_node_id()}, "answered its version request without a version");
  }
  {
    const std::lock_guard lock(conf_mutex);
    connected_version = std::move(version);
  }
  give_back_lost_resume();
  return true;
}

void VelaClient::disconnect(bool stop_auto_connect) {
  hub.disconnect(stop_auto_connect);
  // The samples of a kept collection can no longer come.
  end_kept_collection(false);
  const std::lock_guard lock(conf_mutex);
  connected_version.clear();
}

bool VelaClient::is_connected() const { return hub.is_connected() && !get_connected_version().empty(); }

std::string VelaClient::get_connected_version() const {
  const std::lock_guard lock(conf_mutex);
  return connected_version;
}

version_info_t VelaClient::get_connected_app_info() const { return version_info_t(get_connected_version()); }

// ---- Request paths -------------------------------------------------------------------------

bool VelaClient::send_bytes(std::span<const std::byte> payload, milliseconds timeout) {
  if (timeout != milliseconds::zero()) {
    return send_bytes_wait_ok(payload, timeout);
  }
  std::vector<std::byte> message = hub.make_message_buffer(get_node_id());
  if (message.empty()) {
    hub.send_bytes(payload);
  } else {
    message.insert(message.end(), payload.begin(), payload.end());
    hub.send_bytes(message);
  }
  return true;
}

std::vector<std::byte> VelaClient::send_bytes_wait_reply(std::span<const std::byte> payload, const int* reply_id,
                                                         milliseconds timeout) {
  return hub.send_packet_wait_reply(get_node_id(), payload, reply_id, timeout);
}

std::vector<std::byte> VelaClient::send_bytes_wait_reply(std::span<const std::byte> payload, milliseconds timeout) {
  return send_bytes_wait_reply(payload, nullptr, timeout);
}

bool VelaClient::send_bytes_wait_ok(std::span<const std::byte> payload, const int* reply_id, milliseconds timeout) {
  const std::vector<std::byte> reply = send_bytes_wait_reply(payload, reply_id, timeout);
  return reply.size() >= 2 && reply[1] == std::byte{0};
}

bool VelaClient::send_bytes_wait_ok(std::span<const std::byte> payload, milliseconds timeout) {
  return send_bytes_wait_ok(payload, nullptr, timeout);
}

int VelaClient::make_reply_id(std::uint8_t node, VelaPacketID_wrapper_t::EnumType id) const {
  // Replies on a direct link carry no wrap, hence no node.
  return AsyncPacketHandler::make_reply_id(hub.lone_link() ? 0 : node, id);
}

int VelaClient::make_reply_id(VelaPacketID_wrapper_t::EnumType id) const { return make_reply_id(get_node_id(), id); }

void VelaClient::start_heartbeat_if_needed() {
  if (!hub.has_heartbeat() && hub.get_auto_heartbeat()) {
    hub.start_heartbeat();
  }
}

// ---- Forwarding operations -----------------------------------------------------------------

bool VelaClient::push_name(std::string_view new_name, bool persistent) {
  // A stored name keeps the node's live id too: the id read in the restart turn, which a restart
  // that moves the client holds until it did.
  const std::optional<AsyncPacketHandler::ExchangeScope> restart_turn =
      hub.restart_turn(persistent ? VelaSerialHub::RestartTurnUse::store : VelaSerialHub::RestartTurnUse::none);
  return hub.push_node_name_in_turn(get_node_id(), new_name, persistent);
}

std::string VelaClient::pull_name(bool from_persistent_memory) {
  std::string pulled = hub.pull_node_name(get_node_id(), from_persistent_memory);
  const std::lock_guard lock(conf_mutex);
  name = pulled;
  return pulled;
}

std::string VelaClient::get_name() const {
  const std::lock_guard lock(conf_mutex);
  return name;
}

std::string VelaClient::pull_version(milliseconds timeout) {
  if (hub.has_direct_vela_mc_connection()) {
    return hub.pull_version(timeout);
  }
  return hub.pull_node_version(get_node_id(), timeout);
}

std::vector<std::string> VelaClient::send_ascii_command(std::string_view text, milliseconds timeout) {
  {
    const std::lock_guard lock(live_mutex);
    ++console_commands_unanswered;
  }
  std::vector<std::string> lines;
  try {
    lines = hub.send_ascii_command(text, timeout, hub.lone_link() ? -1 : int{get_node_id()});
  } catch (...) {
    const std::lock_guard lock(live_mutex);
    console_commands_unanswered = std::max(console_commands_unanswered - 1, 0);
    throw;
  }
  // Awaited, the answer went to this call, not to the filter.
  if (timeout != milliseconds::zero()) {
    const std::lock_guard lock(live_mutex);
    console_commands_unanswered = std::max(console_commands_unanswered - 1, 0);
  }
  return lines;
}

std::vector<std::string> VelaClient::pop_ascii_command_replies() {
  return hub.pop_ascii_command_replies(make_reply_id(PacketId::AsciiProtocol));
}

void VelaClient::reboot() {
  VELA_HUB_LOG(hub);
  invalidate_config_params(false);
  updater->reboot();
}

void VelaClient::follow_node_restart(const VelaAppUpdater::restart_request_t& request,
                                     std::uint64_t pointings_at_ask) {
  if (is_vela_id_assigned() && !hub.may_await_replies()) {
    restart_off_reader(request, pointings_at_ask);
    return;
  }
  const VelaSerialHub::Operation operation(hub);
  // A move of the node that may still come would take the client away from where the node
  // restarts: first the node shows where it went, else the restart is refused.
  hub.refuse_while_moving(get_node_id());
  // The node comes back on its stored id, whatever roads put it there: it is asked, and the
  // client goes there with it. A lone client without an id reaches it all the same. No store or
  // move of the node comes between the answer and the restart: they wait for the restart turn,
  // held until the client followed, or (under the connect lock) are seen and the node asked again.
  // The client is read under the connect lock, which set_node_id counts under, held from the last
  // reading until the request was written: the restart goes to the node it was asked for, wherever
  // that node took the client since, or to none.
  VelaSerialHub::RestartHold back = hub.hold_restart([this, pointings_at_ask]() -> std::optional<std::uint8_t> {
    if (!is_vela_id_assigned()) {
      return std::nullopt;
    }
    if (pointings != pointings_at_ask) {
      THROW_APP_EXCEPTION("the client was pointed at node", int{get_node_id()},
                          "before its node was asked: no restart sent - restart it again where it is now");
    }
    return get_node_id();
  });
  request.send();
  // The restart ends the node's sampler: the samples of a kept collection do not come. Ended only
  // once the request was written, so that a refused one leaves another thread's collection whole.
  end_kept_collection(false);
  // No reply is awaited under the connect lock: set_node_id, scans and registrations go meanwhile,
  // on the reader too, which routes the node's refusal of an install. A client pointed elsewhere
  // meanwhile is no longer on the id it follows from, and stays.
  if (back.connect_lock.owns_lock()) {
    back.connect_lock.unlock();
  }
  if (!request.restarts()) {
    return;
  }
  end_cut_collection();
  if (back.move) {
    back.move->follow();
  }
}

void VelaClient::restart_off_reader(const VelaAppUpdater::restart_request_t& request, std::uint64_t pointings_at_ask) {
  // The reader routes the node's answer of where it comes back only once this call returned: the
  // restart asks it on a thread of its own, and goes once the node answered. The thread holds a
  // share of the client, so that nothing on the reader waits for it, nor the client's end.
  std::shared_ptr<VelaClient> shared = weak_from_this().lock();
  if (!shared) {
    THROW_APP_EXCEPTION("a restart in a client's packet filter or fault callback runs on a thread of its own, which "
                        "holds a share of the client: make the client with std::make_shared");
  }
  std::thread(hub.restart_asked_on_reader(
                  app_utils::make_string("node", int{get_node_id()}), "client", request,
                  [client = std::move(shared), pointings_at_ask](const VelaAppUpdater::restart_request_t& on_its_link) {
                    client->follow_node_restart(on_its_link, pointings_at_ask);
                  }))
      .detach();
}

void VelaClient::jump_to_bootloader(bootlink::BootKey key) {
  VELA_HUB_LOG(hub, key);
  updater->jump_to_bootloader(key);
}

void VelaClient::reboot_in_dfu() {
  VELA_HUB_LOG(hub);
  updater->reboot_in_dfu();
}

bool VelaClient::update_firmware(std::string_view path, bool install_app, bool with_bootloader, bool check_version) {
  app_utils::require_file_path(path);
  VELA_HUB_LOG(hub, path);
  const VelaSerialHub::Operation operation(hub);
  // Its install restarts the node once it told where it comes back, after this call on the reader.
  if (is_vela_id_assigned()) {
    hub.check_task_wait_allowed();
  }
  invalidate_config_params(false);
  return updater->update_firmware(path, install_app, with_bootloader, check_version);
}

}  // namespace vela
