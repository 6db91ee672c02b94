// The serial hub: construction and connection, the client registry and packet routing, the
// packet rules of the device protocol, heartbeat, state polling, versions and the updater.
#include "vela/vela_serial_hub.h"

#include <array>
#include <cmath>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "app_utils/exception.h"
#include "app_utils/file_path.h"
#include "common/version_text.h"
#include "hub_log.h"
#include "vela/serial_port_listing.h"
#include "vela_comm/packet_id.h"
#include "vela_comm/serial_id.h"
#include "vela_mc/runnable_configuration.h"

namespace vela {
namespace {

using PacketId = VelaPacketID_wrapper_t;

constexpr std::string_view kVersionPrefixes = "vela_mc|vela_gw|vela_gateway";
constexpr std::string_view kControllerPrefix = "vela_mc";

// Sent as they are, many times: built once, at compile time.
constexpr std::array kHeartbeatPacket{std::byte{PacketId::HeartbeatPulse}};
constexpr std::array kVersionRequest{std::byte{PacketId::GetVersion}};

// Polling periods beyond this many milliseconds (about 31 years) are refused as nonsense.
constexpr float kLongestPollingPeriodMs = 1e12F;

}  // namespace

// ---- Suspension scopes ---------------------------------------------------------------------

VelaSerialHub::PollingOffContext::PollingOffContext(VelaSerialHub& hub) : hub(hub) {
  hub.polling_setting.suspend();
}

VelaSerialHub::PollingOffContext::~PollingOffContext() {
  // Inside the handler of a caught error the caller deals with the failure; polling stays off.
  try {
    hub.polling_setting.end_suspension(std::current_exception() != nullptr);
  } catch (const std::exception& error) {
    detail::write_hub_line(app_utils::make_string("Failed re-activating polling:", error));
  }
}

VelaSerialHub::HeartbeatOffContext::HeartbeatOffContext(VelaSerialHub& hub) : hub(hub) {
  hub.heartbeat_setting.suspend();
}

VelaSerialHub::HeartbeatOffContext::~HeartbeatOffContext() {
  try {
    hub.heartbeat_setting.end_suspension(std::current_exception() != nullptr);
  } catch (const std::exception& error) {
    detail::write_hub_line(app_utils::make_string("Failed re-activating heartbeat:", error));
  }
}

// ---- Construction --------------------------------------------------------------------------

VelaSerialHub::VelaSerialHub(const std::string& port_name)
    : SerialPacketHandler(PacketId::GatewayWrap, {}),
      // The device on the port itself: never wrapped, reply ids from the payload.
      updater(std::make_unique<VelaAppUpdater>(
          [this](std::span<const std::byte> payload) { send_bytes(payload); },
          [this](std::span<const std::byte> payload, VelaAppUpdater::milliseconds timeout) {
            return send_bytes_wait_reply(payload, timeout);
          },
          [this](std::span<const std::byte> payload, const VelaAppUpdater::reply_collector_fn& collector,
                 VelaAppUpdater::milliseconds timeout) { send_bytes_wait_reply(payload, collector, timeout); },
          VelaAppUpdater::pause_fn{},
          [this](const VelaAppUpdater::restart_request_t& request) { follow_device_restart(request); },
          [this](std::span<const std::byte> payload) {
            return send_then_await(std::vector<std::byte>(payload.begin(), payload.end()));
          },
          // The version check after an install takes the answer as the connection's check does,
          // a late one of its own earlier requests too, rather than asking the device past an
          // unanswered check by another request first: the device answers in turn, so every
          // answer of a request asked after its restart tells the firmware it restarted on. An
          // answer owed from before the restart may tell the old one: that is still asked past,
          // or refused. The gateway's only probe is its version itself (a second probe, a pull,
          // and a version request could each wait for the other's turn while holding their own),
          // so a debt its check leaves is ended after the check (check_version_since).
          [this] {
            return [this, asked_after = announcement_count()](std::span<const std::byte> payload,
                                                              VelaAppUpdater::milliseconds timeout) {
              return check_version_since(payload, timeout, asked_after);
            };
          })) {
  set_usb_vendor_id(make_vendor_id_prefix(kVelaUsbVendorId));
  if (!port_name.empty()) {
    set_port_name(port_name);
  }
  setOnReceive([this](std::span<const std::byte> packet) { return route_packet(packet); });
}

VelaSerialHub::~VelaSerialHub() {
  // A restart asked on the reader uses the hub until it ends.
  restarts_off_reader.wait();
  // No thread of the transport may route, beat or poll once the members below are gone.
  disconnect(true);
}

std::vector<PortInfo> VelaSerialHub::list_vela_ports() {
  return listSerialPorts(make_vendor_id_prefix(kVelaUsbVendorId));
}

// ---- Registry ------------------------------------------------------------------------------

void VelaSerialHub::register_client(SerialHubClient* client) {
  if (client == nullptr) {
    THROW_APP_EXCEPTION("no client to register");
  }
  const PollingOffContext polling_off(*this);
  const auto lock = get_connect_lock();
  // A client on the gateway's id would address the gateway, and block the step that moves it off.
  refuse_gateway_id(client->get_node_id());
  // A client names the node on its id; a kept move there is another node's (none comes from the
  // id it goes to).
  refuse_held_id(client->get_node_id(), client->get_node_id());
  clients.add(*client);
}

void VelaSerialHub::unregister_client(SerialHubClient* client) {
  if (client == nullptr) {
    return;
  }
  {
    const PollingOffContext polling_off(*this);
    const auto lock = get_connect_lock();
    clients.remove(*client);
  }
  // On the reader (a client dropped in its own fault callback) a polling call on the client
  // waits for replies that only the reader routes: it gives up instead.
  abandon_polling_call();
  // Without the connect lock: a call in flight (a fault callback, say) may need it.
  clients.wait_until_released(*client);
}

bool VelaSerialHub::has_client(std::uint8_t node_id) const {
  const auto lock = get_connect_lock();
  return clients.contains(node_id);
}

std::size_t VelaSerialHub::num_registered_clients() const {
  const auto lock = get_connect_lock();
  return clients.size();
}

bool VelaSerialHub::is_calling_a_client() const { return clients.pinned_by_this_thread(); }

bool VelaSerialHub::may_await_replies() const { return !clients.routing_on_this_thread(); }

void VelaSerialHub::check_reply_wait_allowed(milliseconds timeout) const {
  if (timeout != milliseconds::zero() && !may_await_replies()) {
    THROW_APP_EXCEPTION("a reply cannot be awaited in a client's packet filter or fault callback, on the reader that "
                        "receives it: send with a time-out of 0 there");
  }
}

void VelaSerialHub::check_task_wait_allowed() const {
  if (!may_await_replies()) {
    THROW_APP_EXCEPTION("a result cannot be awaited in a client's packet filter or fault callback, on the reader "
                        "that receives its replies: take it once the callback has returned");
  }
}

void VelaSerialHub::reassign_client_id(std::uint8_t old_id, std::uint8_t new_id) {
  VELA_HUB_LOG(*this, old_id, new_id);
  // A kept move of its node stays a fact of the bus: pointed elsewhere, the client no longer
  // follows it (ClientRegistry::Reservation::follow).
  const auto lock = get_connect_lock();
  if (has_client(old_id)) {
    refuse_pointing(old_id, new_id);
  }
  clients.move(old_id, new_id);
}

void VelaSerialHub::reassign_client(SerialHubClient& client, std::uint8_t new_id) {
  const auto lock = get_connect_lock();
  refuse_pointing(client.get_node_id(), new_id);
  clients.move(client, new_id);
}

void VelaSerialHub::refuse_pointing(std::uint8_t old_id, std::uint8_t new_id) const {
  // A client left where it is changes nothing, though it came there before the link read the
  // gateway's id.
  if (new_id != old_id) {
    refuse_gateway_id(new_id);  // first, as for a node's move (begin_node_move)
  }
  refuse_held_id(old_id, new_id);
}

bool VelaSerialHub::route_packet(std::span<const std::byte> packet) {
  std::span<const std::byte> unwrapped = packet;
  const int reply_id = to_reply_identifier(unwrapped, true);
  // A node's late answer to its move: its client follows it. The packet still goes where it
  // went before.
  settle_late_moves(reply_id, unwrapped);
  const ClientRegistry::Pin client = clients.pin_route(extract_source_id(reply_id));
  if (!client) {
    return false;
  }
  try {
    return client->packet_reception_filter(unwrapped);
  } catch (const ClientCallbackError& error) {
    // The user's callback failed: the reader's loop gives the link up and holds the
    // callback's error for the next send, where its user meets it.
    error.rethrow_callback_error();
  } catch (const std::exception& error) {
    // An error here would reach the reader's loop, which gives the link up: one malformed
    // packet would disconnect every client of the port and stop the heartbeat. The packet is
    // dropped instead, and the error written.
    detail::write_hub_line(
        app_utils::make_string("error in the packet filter of node", int{client.node_id()}, ":\n", error));
    return true;
  }
}

void VelaSerialHub::process_impl(const std::byte* data, std::size_t size) {
  note_answer(std::span(data, size));
  if (const int confirmation = move_watch.confirmation; confirmation >= 0 && size > 0) {
    std::span<const std::byte> packet(data, size);
    const int reply_id = to_reply_identifier(packet, true);
    const bool confirms =
        reply_id == confirmation && packet.size() == 2 && std::to_integer<int>(packet[1]) == move_watch.new_id;
    if (reply_id == move_watch.question || confirms) {
      int none = MoveWatch::none;
      move_watch.seen.compare_exchange_strong(none, confirms ? MoveWatch::moved : MoveWatch::question_answered);
    }
  }
  SerialPacketHandler::process_impl(data, size);
}

// ---- Packets -------------------------------------------------------------------------------

int VelaSerialHub::to_reply_identifier(std::span<const std::byte>& packet, bool strip) const {
  if (packet.empty()) {
    THROW_APP_EXCEPTION();
  }
  const auto first = std::to_integer<std::uint8_t>(packet[0]);
  // A wrap too short to carry a node and a packet id is no wrap: it stays a packet of its own.
  if (first != PacketId::GatewayWrap || packet.size() < 3) {
    return first;
  }
  const int reply_id = make_reply_id(std::to_integer<std::uint8_t>(packet[1]), std::to_integer<std::uint8_t>(packet[2]));
  if (strip) {
    packet = packet.subspan(2);
  }
  return reply_id;
}

void VelaSerialHub::validate_message_pre_send(std::span<const std::byte> message) const {
  if (message.size() > max_message_size) {
    THROW_APP_EXCEPTION("message (size:", message.size(), ") would overflow the rx buffer of size. It must not exceed",
                        max_message_size);
  }
  // Every message passes here, whichever road built its wrap: the console's, say, is built by
  // the serial transport itself, past make_message_buffer.
  if (message.size() >= 2 && message[0] == std::byte{PacketId::GatewayWrap}) {
    refuse_wrap_to_no_node(std::to_integer<std::uint8_t>(message[1]));
    // What comes from the id once this went may be another node's answer (note_answer).
    left_ids.erase(std::to_integer<std::uint8_t>(message[1]));
  }
}

void VelaSerialHub::validate_reply_wait_on_reader(milliseconds timeout) const { check_reply_wait_allowed(timeout); }

void VelaSerialHub::refuse_wrap_to_no_node(std::uint8_t node_id) const {
  // Not connected, the hub cannot tell a gateway from a controller; the send reports that itself.
  if ((node_id != broadcast_node_id && node_id != unknown_node_id) || !is_connected() ||
      has_direct_vela_mc_connection()) {
    return;
  }
  // A request of one node's client, a configuration among them, would reach them all.
  if (node_id == broadcast_node_id) {
    THROW_APP_EXCEPTION("no packet goes to node id", node_id,
                        ", which addresses every node behind the gateway: connect the client first");
  }
  // No node answers there, and the answers awaited would be the gateway's own.
  THROW_APP_EXCEPTION("no packet goes to node id 0 behind the gateway, which is no node's id (a node's id is 1 to "
                      "254): point the client at a node's id with set_node_id");
}

std::string VelaSerialHub::packet_id_to_str(std::uint8_t id) const { return ::vela::packet_id_to_str(id); }

std::vector<std::byte> VelaSerialHub::make_message_buffer(std::uint8_t node_id) const {
  if (lone_link()) {
    return {};
  }
  // Refused before the request is built; the send would refuse it all the same.
  refuse_wrap_to_no_node(node_id);
  return {std::byte{PacketId::GatewayWrap}, std::byte{node_id}};
}

std::vector<std::byte> VelaSerialHub::send_packet_wait_reply(std::uint8_t node_id, std::span<const std::byte> packet,
                                                             const int* reply_id, milliseconds timeout) {
  call_writes_t written;
  return send_packet_wait_reply(node_id, packet, reply_id, timeout, written);
}

std::vector<std::byte> VelaSerialHub::send_packet_wait_reply(std::uint8_t node_id, std::span<const std::byte> packet,
                                                             const int* reply_id, milliseconds timeout,
                                                             call_writes_t& written) {
  check_reply_wait_allowed(timeout);
  std::vector<std::byte> message = make_message_buffer(node_id);
  message.insert(message.end(), packet.begin(), packet.end());
  return send_bytes_wait_reply(message, reply_id, timeout, written);
}

std::vector<std::byte> VelaSerialHub::send_packet_wait_reply(std::uint8_t node_id, std::span<const std::byte> packet,
                                                             milliseconds timeout) {
  return send_packet_wait_reply(node_id, packet, nullptr, timeout);
}

void VelaSerialHub::send_packet_collect_replies(std::uint8_t node_id, std::span<const std::byte> packet,
                                                const reply_collector_t& collector, milliseconds timeout) {
  check_reply_wait_allowed(timeout);
  std::vector<std::byte> message = make_message_buffer(node_id);
  message.insert(message.end(), packet.begin(), packet.end());
  send_bytes_wait_reply(message, collector, timeout);
}

VelaAppUpdater::await_reply_fn VelaSerialHub::send_then_await(std::vector<std::byte> message) {
  check_reply_wait_allowed(default_reply_timeout);
  const int reply_id = to_reply_identifier(message);
  // Not waited for: the caller may hold a lock that the holder of the exchange needs.
  std::optional<ExchangeScope> free = ExchangeScope::try_take(*this, reply_id);
  if (!free) {
    THROW_APP_EXCEPTION("another request of", reply_id_to_str(reply_id),
                        "awaits its answer, which would pass for this one's: not sent - send it again once that "
                        "request has its answer or gave up");
  }
  auto exchange = std::make_shared<ExchangeScope>(std::move(*free));
  // An answer left from an earlier request of the id would pass for this one's.
  clear_received_queue(reply_id);
  send_bytes(message, &reply_id);
  return [this, reply_id, exchange](milliseconds timeout) {
    check_reply_wait_allowed(timeout);
    return wait_for_reply(reply_id, timeout);
  };
}

std::size_t VelaSerialHub::received_queue_size(VelaPacketID_wrapper_t::EnumType id) const {
  return SerialPacketHandler::received_queue_size(make_reply_id(0, id));
}

std::vector<std::string> VelaSerialHub::send_ascii_command(std::string_view text, milliseconds timeout, int node) {
  VELA_HUB_LOG(*this, text, timeout, node);
  check_reply_wait_allowed(timeout);
  const PollingOffContext polling_off(*this);
  return SerialPacketHandler::send_ascii_command(text, timeout, PacketId::AsciiProtocol, node);
}

std::vector<std::string> VelaSerialHub::pop_ascii_command_replies() {
  return SerialPacketHandler::pop_ascii_command_replies(make_reply_id(0, PacketId::AsciiProtocol));
}

// ---- Heartbeat -----------------------------------------------------------------------------

void VelaSerialHub::set_auto_heartbeat(bool on) { auto_heartbeat = on; }

bool VelaSerialHub::get_auto_heartbeat() const { return auto_heartbeat; }

void VelaSerialHub::start_heartbeat() { heartbeat_setting.set(true); }

void VelaSerialHub::stop_heartbeat() { heartbeat_setting.set(false); }

void VelaSerialHub::switch_heartbeat(bool on) {
  if (on) {
    setRunInLoop([this] { send_one_heartbeat(); }, heartbeat_period);
  } else {
    setRunInLoop({}, heartbeat_period);
  }
}

bool VelaSerialHub::has_heartbeat() const { return has_run_in_loop_func(); }

void VelaSerialHub::send_one_heartbeat() { send_bytes(kHeartbeatPacket); }

VelaSerialHub::HeartbeatOffContext VelaSerialHub::make_heartbeat_off_context() { return HeartbeatOffContext(*this); }

// ---- State polling -------------------------------------------------------------------------

void VelaSerialHub::activate_state_polling(const units::time::millisecond_t* period) {
  if (period != nullptr) {
    set_polling_period(*period);
  }
  polling_setting.set(true);
}

void VelaSerialHub::deactivate_state_polling() { polling_setting.set(false); }

void VelaSerialHub::switch_polling(bool on) {
  if (on) {
    set_polling([this] { poll_clients(); });
  } else {
    reset_polling();
  }
}

bool VelaSerialHub::has_state_polling() const { return polling_runs(); }

void VelaSerialHub::set_polling_period(units::time::millisecond_t period) {
  const float value = period.value();
  if (!std::isfinite(value) || value < 0.0F || value > kLongestPollingPeriodMs) {
    THROW_APP_EXCEPTION("the polling period must be a finite number of milliseconds from 0 to",
                        kLongestPollingPeriodMs, "not", period);
  }
  SerialPacketHandler::set_polling_period(milliseconds(static_cast<milliseconds::rep>(value)));
}

VelaSerialHub::PollingOffContext VelaSerialHub::make_polling_off_context() { return PollingOffContext(*this); }

void VelaSerialHub::visit_clients(const std::function<void(const ClientRegistry::Pin& client)>& visit) {
  // One client at a time, each pinned for its call only: clients may come and go meanwhile.
  unsigned next_id = 0;
  while (const ClientRegistry::Pin client = clients.pin_from(next_id)) {
    next_id = client.node_id() + 1U;
    visit(client);
  }
}

void VelaSerialHub::poll_clients() {
  visit_clients([this](const ClientRegistry::Pin& client) {
    // A client behind a gateway that has no node yet has no state to poll.
    if (client.node_id() == SerialHubClient::unassigned_node_id && !has_direct_vela_mc_connection()) {
      return;
    }
    try {
      client->refresh_state();
    } catch (const std::exception& error) {
      detail::write_hub_line(app_utils::make_string("error on polling thread:\n", error));
    }
  });
}

// ---- Versions and connection ---------------------------------------------------------------

std::string_view VelaSerialHub::get_app_version_prefix() const { return kVersionPrefixes; }

std::string VelaSerialHub::pull_version(milliseconds timeout) {
  return take_version(send_bytes_wait_reply(kVersionRequest, timeout));
}

std::string VelaSerialHub::check_version(milliseconds timeout) {
  // A late answer to a version pull asked before this check may tell another firmware, or another
  // device, than the one on the port now. Where the id has a probe of its own form (a lone
  // controller), the check asks past such a debt first. The gateway's only probe is its version
  // itself, so its check takes the answer in turn, which one connection settles.
  const int id = to_reply_identifier(kVersionRequest);
  const std::uint64_t mark = owed_answers_probe(id).answer_size != 0 ? announcement_count() : 0;
  return take_version(send_bytes_wait_any_answer(kVersionRequest, timeout, mark));
}

std::vector<std::byte> VelaSerialHub::check_version_since(std::span<const std::byte> request, milliseconds timeout,
                                                          std::uint64_t asked_after) {
  std::vector<std::byte> answer = send_bytes_wait_any_answer(request, timeout, asked_after);
  // Taken in turn, the answer may be the late one of a check that went unanswered, this check's
  // own then still owed; no version answer tells the two apart, so no later one ends that debt,
  // and a version pull would be refused for it. An answer of another request of the gateway does:
  // the read of the id it came back on, which its restart calls for anyway (note_gateway_restart).
  if (answer.empty() || lone_link() || owed_answers(to_reply_identifier(request)) == 0) {
    return answer;
  }
  try {
    pull_can_id();
  } catch (const app_utils::Exception& error) {
    detail::write_hub_line(app_utils::make_string(
        "the gateway's id was not read after its restart, which ends the version answer it still owes:", error,
        "- hub.pull_can_id() reads it"));
  }
  return answer;
}

std::string VelaSerialHub::take_version(std::span<const std::byte> reply) {
  if (reply.empty()) {
    return {};
  }
  std::string text(reinterpret_cast<const char*>(reply.data()) + 1, reply.size() - 1);
  // A text that is no version (another kind of device on the port) leaves the version
  // unknown; the connection's prefix test refuses such a device.
  version_info_t version;
  try {
    version = version_info_t(text);
  } catch (const app_utils::Exception&) {
  }
  const std::lock_guard lock(bus_mutex);
  gateway_info.version = std::move(version);
  return text;
}

bool VelaSerialHub::has_direct_vela_mc_connection() const {
  return get_connected_version().starts_with(kControllerPrefix);
}

bool VelaSerialHub::lone_link() const {
  // Without a device version (unlinked, or a connection that failed its check) the port still
  // ends where it ended when last connected.
  const std::string version = get_connected_version();
  return version.empty() ? last_link_lone.load() : version.starts_with(kControllerPrefix);
}

version_info_t VelaSerialHub::get_connected_app_info() const { return version_info_t(get_connected_version()); }

bool VelaSerialHub::is_vela_mc_version_compatible(std::string_view version, bool throw_if_not) {
  int major = -1;
  int minor = -1;
  int patch = -1;
  parse_version_Mmp(version, major, minor, patch);
  if (major > 0) {
    return true;
  }
  if (throw_if_not) {
    THROW_APP_EXCEPTION("Vela client version requires velamc >= 1.0.0 - please update from", version);
  }
  return false;
}

bool VelaSerialHub::is_connected_version_compatible(bool throw_if_not) const {
  return is_vela_mc_version_compatible(get_connected_version(), throw_if_not);
}

VelaSerialHub::bus_node_info_t VelaSerialHub::get_gateway_info() const {
  const std::lock_guard lock(bus_mutex);
  return gateway_info;
}

std::uint8_t VelaSerialHub::get_node_id() const {
  const std::lock_guard lock(bus_mutex);
  return gateway_info.id;
}

CAN_Baudrate_wrapper_t::EnumType VelaSerialHub::get_node_baudrate() const {
  const std::lock_guard lock(bus_mutex);
  return gateway_info.baudrate;
}

bool VelaSerialHub::connect_impl() {
  if (!SerialPacketHandler::connect_impl()) {
    return false;
  }
  // A node that answered on the last link may be gone; the connection's scan tells the bus anew.
  answered_ids.clear();
  left_ids.clear();
  if (is_connected()) {
    last_link_lone = has_direct_vela_mc_connection();
  }
  if (is_connected() && !has_direct_vela_mc_connection()) {
    read_gateway_id(GatewayIdRead::connection);
    scan_vela_can(false, false);
  }
  // Unlinked, the hub heard no late answer: the node tells now where it went.
  settle_late_moves_on_connect();
  return is_connected();
}

void VelaSerialHub::disconnect_impl() {
  SerialPacketHandler::disconnect_impl();
  deactivate_state_polling();
  stop_heartbeat();
  reset_scanned_vela_nodes();
}

// ---- Device operations of the updater ------------------------------------------------------

void VelaSerialHub::follow_device_restart(const VelaAppUpdater::restart_request_t& request) {
  const bool gateway = !has_direct_vela_mc_connection();
  // The reader routes the answers that the restart may wait for only once this call returned: the
  // one a push of the gateway's id awaits in the gateway's id turn, or where the clients' node comes
  // back. Asked on a thread of its own then, as a client's restart is (VelaClient::follow_node_restart).
  if (!may_await_replies() && (gateway || first_client_with_id())) {
    restarts_off_reader.run(restart_asked_on_reader(
        gateway ? "the gateway" : "the controller", "hub", request,
        [this](const VelaAppUpdater::restart_request_t& on_its_link) { follow_device_restart(on_its_link); }));
    return;
  }
  const Operation operation(*this);
  // A gateway's restart leaves its nodes running where they are; the gateway comes back on its
  // stored id. The hub's own restart is the one it knows of: a restart by other means drops the
  // link, but a reconnection may come without one.
  if (gateway) {
    const ExchangeScope turn = gateway_id_turn(RestartTurnUse::restart);
    request.send();
    if (request.restarts()) {
      note_gateway_restart();
    }
    return;
  }
  // The device is the clients' node, which comes back on its stored id: a client with an id goes
  // there with it, held as a node move is, unless one is there already; the node is asked only
  // when a client has an id, in the restart turn until the client followed.
  // A move of the node that may still come would take its client away after the restart.
  for (const KeptMoveIds& kept : kept_move_ids()) {
    refuse_while_moving(kept.old_id);
  }
  // Read again in the turn: a move on another thread may have taken the client elsewhere.
  RestartHold hold = hold_restart([this] { return first_client_with_id(); });
  // Written under the connect lock, held since the place was settled; no reply is awaited under it.
  request.send();
  if (hold.connect_lock.owns_lock()) {
    hold.connect_lock.unlock();
  }
  if (!request.restarts()) {
    return;
  }
  // The controller is the node of every client of the link: what the restart cut ends.
  visit_clients([](const ClientRegistry::Pin& client) { client->restarted(); });
  if (hold.move) {
    hold.move->follow();
  }
}

std::optional<std::uint8_t> VelaSerialHub::first_client_with_id() {
  std::optional<std::uint8_t> client_with_id;
  visit_clients([&client_with_id](const ClientRegistry::Pin& client) {
    if (!client_with_id && client.node_id() != SerialHubClient::unassigned_node_id) {
      client_with_id = client.node_id();
    }
  });
  return client_with_id;
}

void VelaSerialHub::reboot() {
  VELA_HUB_LOG(*this);
  updater->reboot();
}

void VelaSerialHub::jump_to_bootloader(bootlink::BootKey key) {
  VELA_HUB_LOG(*this, key);
  updater->jump_to_bootloader(key);
}

bool VelaSerialHub::update_firmware(std::string_view file, bool install_app, bool with_bootloader,
                                    bool check_version) {
  app_utils::require_file_path(file);
  VELA_HUB_LOG(*this, file, install_app, with_bootloader, check_version);
  const Operation operation(*this);
  // Its install would restart the controller once it told where it comes back, after this call.
  if (has_direct_vela_mc_connection() && first_client_with_id()) {
    check_task_wait_allowed();
  }
  return updater->update_firmware(file, install_app, with_bootloader, check_version);
}

}  // namespace vela
