// The serial hub's CAN bus: the scan with its free-id search, node-id moves, the gateway's CAN
// id and baud rate, and the names and versions of the gateway and of the nodes.
#include <algorithm>
#include <array>
#include <bitset>
#include <optional>
#include <utility>

#include "answer_forms.h"
#include "app_utils/exception.h"
#include "gateway/gw_configuration.h"
#include "hub_log.h"
#include "vela/gateway_id_notes.h"
#include "vela/vela_serial_hub.h"
#include "vela_comm/byte_text.h"
#include "vela_comm/timeout_exception.h"
#include "vela_mc/runnable_configuration.h"
#include "vela_mc/vela_mc_conf.h"

namespace vela {
namespace {

using PacketId = VelaPacketID_wrapper_t;

// Single-parameter packets name a member by its index in the record's descriptor table.
constexpr auto member_byte(std::size_t index) { return static_cast<std::byte>(index); }
constexpr std::byte kGatewayName = member_byte(gw_configuration::member_index(&gw_configuration::name));
constexpr std::byte kGatewayCanId = member_byte(gw_configuration::member_index(&gw_configuration::can_bus_id));
constexpr std::byte kGatewayBaudrate = member_byte(gw_configuration::member_index(&gw_configuration::can_baudrate));
constexpr std::byte kNodeName = member_byte(vela_mc_conf_t::member_index(&vela_mc_conf_t::vela_name));
constexpr std::byte kNodeCanId = member_byte(vela_mc_conf_t::member_index(&vela_mc_conf_t::can_bus_id));
// The devices know the members by these numbers: a schema change that moves them breaks the
// protocol.
static_assert(kGatewayName == std::byte{0} && kGatewayCanId == std::byte{1} && kGatewayBaudrate == std::byte{2});
static_assert(kNodeName == std::byte{112} && kNodeCanId == std::byte{116});

constexpr std::byte kStore{1};
// CAN node ids run from 1 to this.
constexpr unsigned kLargestNodeId = 127;

constexpr std::byte id_byte(PacketId::EnumType id) { return static_cast<std::byte>(id); }
constexpr std::byte flag_byte(bool flag) { return flag ? std::byte{1} : std::byte{0}; }

constexpr std::array kScanRequest{id_byte(PacketId::ScanBus)};

// The notes of a gateway that may run on id alone, the id it answers: it runs on it, and they end.
void settle_on(GatewayIdNotes& notes, std::uint8_t id) {
  if (notes.may_run_on.count() == 1 && notes.may_run_on.test(id)) {
    notes.may_run_on.reset();
  }
}

// The one id of a set that holds one.
std::uint8_t only_id(const std::bitset<256>& ids) {
  unsigned id = 0;
  while (!ids.test(id)) {
    ++id;
  }
  return static_cast<std::uint8_t>(id);
}

void refuse_unknown_baudrate(CAN_Baudrate_wrapper_t::EnumType baudrate) {
  if (Enumatic<CAN_Baudrate_wrapper_t::EnumType>::to_string(baudrate) ==
      Enumatic<CAN_Baudrate_wrapper_t::EnumType>::invalid_name) {
    THROW_APP_EXCEPTION("unknown CAN baud rate", static_cast<int>(baudrate));
  }
}

// The byte of a one-byte member of the gateway's configuration in the gateway's answer.
std::uint8_t gateway_member_value(const std::vector<std::byte>& reply, std::byte member) {
  const reflexio::member_descriptor_t& descriptor =
      *gw_configuration::s_member_var_register[std::to_integer<std::size_t>(member)];
  return std::to_integer<std::uint8_t>(detail::answer_value(reply, descriptor.name, descriptor.serial_size())[0]);
}

// A stored node id in a node's answer: one byte after the packet id, from 1 to 254, or the
// broadcast id, which the node does not start on. Any other answer belongs to another question
// (the late answer to a request that timed out, say).
std::uint8_t stored_id_from_reply(const std::vector<std::byte>& reply) {
  if (reply.size() != 2 || reply[1] == std::byte{0}) {
    detail::refuse_answer(reply, "stored can_bus_id", "which is one byte from 1 to 254");
  }
  return std::to_integer<std::uint8_t>(reply[1]);
}

// The name after the packet id: up to the first zero byte when the field is zero-filled. A name
// travels as its whole field: an answer of another length belongs to another question.
std::string name_from_reply(const std::vector<std::byte>& reply) {
  detail::answer_value(reply, "name", VelaSerialHub::name_size);
  std::string text(reinterpret_cast<const char*>(reply.data()) + 1, reply.size() - 1);
  if (text.back() == '\0') {
    text.resize(text.find('\0'));
  }
  return text;
}

std::string text_after_id(const std::vector<std::byte>& reply) {
  return reply.size() <= 1 ? std::string() : std::string(reinterpret_cast<const char*>(reply.data()) + 1, reply.size() - 1);
}

// A node or gateway on the broadcast id would take, or make the nodes send, the packets meant
// for the others.
void refuse_broadcast_id(std::uint8_t id) {
  if (id == broadcast_node_id) {
    THROW_APP_EXCEPTION("can_bus_id", id, "is the CAN id that addresses every node: a node's id is 1 to 254");
  }
}

// The error with what it left undone added, a time-out still one.
[[noreturn]] void raise_adding(const app_utils::Exception& error, const std::string& addition) {
  std::string_view cause = app_utils::stripTrace(error.what());
  cause.remove_prefix(std::min(cause.size(), cause.find_first_not_of(" \n")));
  const std::string text = app_utils::make_string(cause, addition);
  if (dynamic_cast<const TimeoutException*>(&error) != nullptr) {
    throw TimeoutException(APP_UTILS_STACK_INFO(), text);
  }
  throw app_utils::Exception(APP_UTILS_STACK_INFO(), text);
}

std::string joined_ids(const std::vector<std::uint8_t>& ids) {
  std::string text;
  for (const std::uint8_t id : ids) {
    text += (text.empty() ? "" : ", ") + std::to_string(id);
  }
  return text;
}

}  // namespace

// A stored node id runs from 1 to 254: 0 is no node's (the first byte of a scan answer, the
// gateway's id before it is known).
void VelaSerialHub::refuse_no_node_id(std::uint8_t id) {
  refuse_broadcast_id(id);
  if (id == unknown_node_id) {
    THROW_APP_EXCEPTION("can_bus_id 0 is no node's id: a node's id is 1 to 254");
  }
}

// ---- Requests and names --------------------------------------------------------------------

bool VelaSerialHub::send_wait_ok(std::span<const std::byte> message, const int* reply_id) {
  call_writes_t written;
  return send_wait_ok(message, reply_id, written);
}

bool VelaSerialHub::send_wait_ok(std::span<const std::byte> message, const int* reply_id, call_writes_t& written) {
  const std::vector<std::byte> reply = send_bytes_wait_reply(message, reply_id, default_reply_timeout, written);
  return reply.size() >= 2 && reply[1] == std::byte{0};
}

std::vector<std::byte> VelaSerialHub::name_request(std::vector<std::byte> head, std::string_view name) {
  if (name.size() > name_size) {
    THROW_APP_EXCEPTION("name cannot exceed", name_size, "characters:\n\t", name, "\nhas", name.size(), "characters.");
  }
  const auto characters = std::as_bytes(std::span(name));
  head.insert(head.end(), characters.begin(), characters.end());
  head.resize(head.size() + name_size - name.size(), std::byte{0});
  return head;
}

// ---- Bus scan ------------------------------------------------------------------------------

VelaSerialHub::bus_state_t VelaSerialHub::scan_vela_can(bool with_name, bool with_version) {
  // Refused on the reader before the lock, which another scan may hold while it waits for
  // answers that the reader routes. A controller on the port has no bus: nothing is awaited.
  // Behind a gateway the scan, a move off the gateway's ids, the names and versions go whole: a
  // restart kept back is reported before them, as no report comes under the connect lock.
  std::optional<Operation> operation;
  if (!has_direct_vela_mc_connection()) {
    check_reply_wait_allowed(default_reply_timeout);
    operation.emplace(*this);
  }
  const auto connect_lock = get_connect_lock();
  reset_scanned_vela_nodes();
  if (has_direct_vela_mc_connection()) {
    return {};
  }

  ScanAnswers answers = collect_scan_answers();
  // A node busy through an earlier scan answers it once it is free, before it answers this one:
  // its late answers read as a second node on its id, or as its kept move's node on both ids.
  // Asked again, such a node owes nothing: what is still there is taken as the bus (another busy
  // node's late answers can still fall into the second scan).
  if (answers.ambiguous) {
    answers = collect_scan_answers();
  }
  const std::vector<std::uint8_t>& ids = answers.ids;
  // A node that moved after its move timed out answers from its new id.
  follow_late_moves(ids);

  // A node on any of the gateway's ids shares it with the gateway: the one it runs on, or those it
  // may run on, and the one it takes at its next start, which differ from a push of its id until
  // its restart.
  const GatewayIds gateway = gateway_ids();
  const auto is_gateway_id = [&gateway](unsigned id) { return gateway.holds(static_cast<std::uint8_t>(id)); };
  std::vector<std::uint8_t> colliding;
  for (const std::uint8_t id : ids) {
    if (is_gateway_id(id)) {
      colliding.push_back(id);
    }
    const std::lock_guard lock(bus_mutex);
    scanned_vela_nodes.push_back({.id = id, .name = {}, .version = {}, .baudrate = unknown_baudrate});
  }

  if (colliding.size() == 1) {
    if (!get_id_auto_mapping()) {
      THROW_APP_EXCEPTION(
          "An actuator has the same CAN ID as the gateway - update manually or use the Auto ID Mapping feature.");
    }
    // The smallest id that nothing the hub knows of is on: no node found, no client, no gateway,
    // and no kept move's node, which may still be on its old id or go to its new one.
    unsigned free_id = 1;
    while (free_id <= kLargestNodeId &&
           (std::binary_search(ids.begin(), ids.end(), free_id) || is_gateway_id(free_id) ||
            clients.is_taken(static_cast<std::uint8_t>(free_id)) ||
            has_answered_from(static_cast<std::uint8_t>(free_id)) ||
            kept_move_holding(colliding.front(), static_cast<std::uint8_t>(free_id), true))) {
      ++free_id;
    }
    if (free_id > kLargestNodeId) {
      THROW_APP_EXCEPTION("no free id found for remapping node id");
    }
    if (get_verbose()) {
      detail::write_hub_line(app_utils::make_string("remapping id", colliding.front(), "to", free_id));
    }
    // A refused move leaves the node on the gateway's id; the scan goes on. Under the connect
    // lock the move takes no restart turn: it is counted (restart_turn).
    push_can_id(colliding.front(), static_cast<std::uint8_t>(free_id));
  } else if (colliding.size() > 1) {
    THROW_APP_EXCEPTION(colliding.size(), "CAN ID collision detected - ", joined_ids(ids),
                        "remap CAN IDs by unplugging all and adding them back one-by-one.");
  }

  check_scanned_ids_unique();
  complete_scanned_nodes(with_name, with_version);
  return get_scanned_vela_nodes();
}

VelaSerialHub::ScanAnswers VelaSerialHub::collect_scan_answers() {
  // As the scan starts: the reader may settle one of them while the scan collects.
  const std::vector<KeptMoveIds> kept = kept_move_ids();
  // Every node answers [ScanBus, its id]; the collection ends once 500 ms pass quietly.
  ScanAnswers answers;
  std::vector<std::uint8_t>& ids = answers.ids;
  const int scan_reply_id = make_reply_id(0, PacketId::ScanBus);
  send_bytes_wait_reply(
      kScanRequest, &scan_reply_id,
      [&ids](std::vector<std::byte> reply) {
        if (reply.size() < 2) {
          THROW_APP_EXCEPTION("wrong message size:", ByteText{reply});
        }
        ids.push_back(std::to_integer<std::uint8_t>(reply[1]));
        return false;
      },
      -default_reply_timeout);
  std::sort(ids.begin(), ids.end());
  const auto found = [&ids](std::uint8_t id) { return std::binary_search(ids.begin(), ids.end(), id); };
  for (const KeptMoveIds& move : kept) {
    // A node that takes a kept move during the scan confirms it as a scan answer, from its new
    // id, before it answers the scan: that confirmation is no second node.
    const auto first = std::lower_bound(ids.begin(), ids.end(), move.new_id);
    if (move.confirmed_by_scan_answer && std::distance(first, std::upper_bound(first, ids.end(), move.new_id)) > 1) {
      ids.erase(first);
    }
    answers.ambiguous = answers.ambiguous || (found(move.old_id) && found(move.new_id));
  }
  answers.ambiguous = answers.ambiguous || std::adjacent_find(ids.begin(), ids.end()) != ids.end();
  return answers;
}

void VelaSerialHub::check_scanned_ids_unique() {
  const std::lock_guard lock(bus_mutex);
  std::sort(scanned_vela_nodes.begin(), scanned_vela_nodes.end(),
            [](const bus_node_info_t& a, const bus_node_info_t& b) { return a.id < b.id; });
  const auto duplicate =
      std::adjacent_find(scanned_vela_nodes.begin(), scanned_vela_nodes.end(),
                         [](const bus_node_info_t& a, const bus_node_info_t& b) { return a.id == b.id; });
  if (duplicate != scanned_vela_nodes.end()) {
    THROW_APP_EXCEPTION(
        "CAN IDs are not unique - remap CAN IDs by unplugging all actuators with duplicated IDs and adding them back "
        "/ reconfiguring them one-by-one.");
  }
}

void VelaSerialHub::complete_scanned_nodes(bool with_name, bool with_version) {
  std::vector<std::uint8_t> ids;
  for (const bus_node_info_t& node : get_scanned_vela_nodes()) {
    ids.push_back(node.id);
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Asked without the lock; stored under it into the entry, which nothing else moves now.
    std::string name;
    version_info_t version;
    if (with_name) {
      name = pull_node_name(ids[i], true);
    }
    if (with_version) {
      version = version_info_t(pull_node_version(ids[i], default_reply_timeout));
    }
    const std::lock_guard lock(bus_mutex);
    if (i >= scanned_vela_nodes.size()) {
      return;  // a disconnection emptied the list meanwhile
    }
    bus_node_info_t& node = scanned_vela_nodes[i];
    if (with_name) {
      node.name = std::move(name);
    }
    if (with_version) {
      node.version = std::move(version);
    }
    node.baudrate = gateway_info.baudrate;
  }
}

VelaSerialHub::bus_state_t VelaSerialHub::get_scanned_vela_nodes() const {
  const std::lock_guard lock(bus_mutex);
  return scanned_vela_nodes;
}

void VelaSerialHub::reset_scanned_vela_nodes() {
  const std::lock_guard lock(bus_mutex);
  scanned_vela_nodes.clear();
}

bool VelaSerialHub::has_answered_from(std::uint8_t id) const {
  // A lone link has one node, whatever ids it answered from.
  return answered_ids.contains(id) && !lone_link();
}

void VelaSerialHub::refuse_answered_id(std::uint8_t id) const {
  if (has_answered_from(id)) {
    // A node moved by other means than this hub confirms no move away: the reconnection is the step
    // that ends the hold for it too, where asking this hub to move it from here would keep that move.
    THROW_APP_EXCEPTION("id", id, "is already assigned: node", id,
                        "answered from it since the link came up - it stays taken until a move of that node by this "
                        "hub is confirmed, or until the link is connected again once every node is idle, which ends "
                        "it for a node moved by other means too");
  }
}

void VelaSerialHub::note_answer(std::span<const std::byte> packet) {
  // Behind a gateway a node's packets come wrapped with its id, and its scan answers, a new-style
  // move's confirmation among them, name it. From an id its node left, what comes before anything
  // is sent there is that node's, sent before it moved (a state, an answer read late).
  if (packet.size() >= 3 && packet[0] == id_byte(PacketId::GatewayWrap)) {
    if (const auto id = std::to_integer<std::uint8_t>(packet[1]); !left_ids.contains(id)) {
      answered_ids.insert(id);
    }
  } else if (packet.size() >= 2 && packet[0] == id_byte(PacketId::ScanBus)) {
    answered_ids.insert(std::to_integer<std::uint8_t>(packet[1]));
  }
}

void VelaSerialHub::set_id_auto_mapping(bool on) { id_auto_mapping = on; }

bool VelaSerialHub::get_id_auto_mapping() const { return id_auto_mapping; }

// ---- Node ids ------------------------------------------------------------------------------

std::optional<VelaSerialHub::KeptMoveIds> VelaSerialHub::kept_move_holding(std::uint8_t old_id, std::uint8_t new_id,
                                                                           bool moves_a_node) const {
  // Another node's kept move is a fact of the bus until the node is found, wherever its client
  // went: it takes the id once it is free, and may still be on its old one, where no other node
  // goes either (a lone link has one node).
  for (const KeptMoveIds& kept : kept_move_ids()) {
    const bool to_its_new_id = kept.new_id == new_id && kept.old_id != old_id;
    if (to_its_new_id || (moves_a_node && !lone_link() && kept.old_id == new_id && kept.new_id != old_id)) {
      return kept;
    }
  }
  return std::nullopt;
}

void VelaSerialHub::refuse_held_id(std::uint8_t old_id, std::uint8_t new_id, bool moves_a_node) const {
  if (const std::optional<KeptMoveIds> kept = kept_move_holding(old_id, new_id, moves_a_node)) {
    // A move's ids differ: the id is the one the kept move goes to, or the one it comes from.
    THROW_APP_EXCEPTION("id", new_id, "is held for", moving_node(kept->old_id) + ",",
                        kept->new_id == new_id ? "which may still move there" : "which may still be there",
                        "- no other node goes there", kept_move_settles(*kept));
  }
}

std::string VelaSerialHub::kept_move_settles(const KeptMoveIds& kept) const {
  if (lone_link()) {
    return "until it confirms or answers its id";
  }
  // A node that is gone neither confirms nor answers a scan, and a reconnection keeps the move.
  return app_utils::make_string("until it confirms, or a scan finds it on id", kept.old_id, "or",
                                std::to_string(kept.new_id) + " - should node", kept.old_id,
                                "be gone, only a new hub object ends its move");
}

VelaSerialHub::NodeMove VelaSerialHub::begin_node_move(std::uint8_t old_id, std::uint8_t new_id,
                                                       bool compare_gateway) {
  // Refused on the reader before the lock: a scan holding it waits for answers that the reader
  // routes.
  check_reply_wait_allowed(default_reply_timeout);
  // A scan empties its list and refills it under the connect lock: under it, the check and the
  // hold see the whole of one scan.
  const auto connect_lock = get_connect_lock();
  refuse_no_node_id(new_id);
  // A lone link has no gateway, whose id the record may still hold from an earlier link.
  if (compare_gateway) {
    refuse_gateway_id(new_id);
  }
  // A kept move's hold first: what ends it ends the id's other holds too, not the other way round
  // (a reconnection keeps the move).
  refuse_held_id(old_id, new_id, true);
  refuse_answered_id(new_id);
  if (has_client(new_id)) {
    THROW_APP_EXCEPTION("A client already exists for node id", new_id,
                        "- point that client elsewhere (set_node_id), then ask again");
  }
  if (const std::optional<std::uint8_t> went = refuse_while_moving(old_id)) {
    // The request would name an id the node left.
    THROW_APP_EXCEPTION("node", old_id, "moved to", *went,
                        "before this move: its client followed it there - ask again, and the move goes from id", *went);
  }
  ClientRegistry::Reservation reservation = clients.reserve(old_id, new_id);
  // No node is on new_id: what was asked there will never be answered, and owes the node that
  // comes nothing. Forgotten once the id is held, so that a refused move leaves the debts whole.
  if (!lone_link()) {
    forget_owed_answers(new_id);
  }
  return NodeMove(*this, old_id, new_id, std::move(reservation));
}

std::optional<std::uint8_t> VelaSerialHub::refuse_while_moving(std::uint8_t old_id) {
  // Without a kept move nothing is asked or locked: a restart sent from a fault callback stays
  // allowed.
  if (!kept_move_of(old_id)) {
    return std::nullopt;
  }
  check_reply_wait_allowed(default_reply_timeout);
  const auto connect_lock = get_connect_lock();
  // A lone controller has no scan to find it, but answers whatever its id: it tells where it is.
  // It takes requests in turn, so its answer comes after it took or left the kept move's.
  if (lone_link()) {
    if (const std::optional<std::uint8_t> answered = ask_node_its_id()) {
      return settle_late_moves_by_answer(*answered, old_id) ? answered : std::nullopt;
    }
  }
  refuse_kept_move(old_id);
  return std::nullopt;
}

void VelaSerialHub::refuse_kept_move(std::uint8_t old_id) const {
  if (const std::optional<KeptMoveIds> kept = kept_move_of(old_id)) {
    THROW_APP_EXCEPTION(moving_node(old_id), "may still move to", kept->new_id, "- no other move",
                        kept_move_settles(*kept));
  }
}

std::uint8_t VelaSerialHub::find_lone_node(std::uint8_t client_id) {
  check_reply_wait_allowed(default_reply_timeout);
  const auto connect_lock = get_connect_lock();
  const std::optional<std::uint8_t> answered = ask_node_its_id();
  if (!answered) {
    // Busy or gone, it tells nothing of where it is: a move sent from any id would be a guess.
    // A move of it that may still come is what the caller is told of first.
    refuse_kept_move(client_id);
    THROW_APP_EXCEPTION("the node answered no id, and a lone node takes a move only from its own id: no move sent - "
                        "try again once the node answers");
  }
  if (!settle_late_moves_by_answer(*answered, client_id) && *answered != client_id) {
    clients.move(client_id, *answered);  // the client names its node as the node names itself
  }
  return *answered;
}

std::vector<VelaSerialHub::KeptMoveIds> VelaSerialHub::kept_move_ids() const {
  std::vector<KeptMoveIds> ids;
  const std::lock_guard lock(late_moves_mutex);
  for (const LateMove& kept : late_moves) {
    ids.push_back({.old_id = kept.move.old_id,
                   .new_id = kept.move.new_id,
                   .confirmed_by_scan_answer = kept.confirmation.names_new_id});
  }
  return ids;
}

std::optional<VelaSerialHub::KeptMoveIds> VelaSerialHub::kept_move_of(std::uint8_t old_id) const {
  const std::vector<KeptMoveIds> kept = kept_move_ids();
  const auto move = std::ranges::find(kept, old_id, &KeptMoveIds::old_id);
  return move == kept.end() ? std::nullopt : std::optional(*move);
}

std::optional<std::uint8_t> VelaSerialHub::ask_node_its_id() {
  // Without an id the request asks the node for its own, answered as a scan answer.
  const int scan_reply_id = make_reply_id(0, PacketId::ScanBus);
  call_writes_t written;
  std::vector<std::byte> reply;
  try {
    reply = send_bytes_wait_reply(kScanRequest, &scan_reply_id, -default_reply_timeout, written);
  } catch (const app_utils::Exception&) {
    if (!written.any()) {
      throw;  // not asked: the caller meets the send's error
    }
    // Asked, and no answer in time (the real-time floor passed first): as good as silence.
  }
  if (reply.size() != 2) {
    return std::nullopt;
  }
  return std::to_integer<std::uint8_t>(reply[1]);
}

template <class Picks>
std::list<VelaSerialHub::LateMove> VelaSerialHub::take_late_moves(const Picks& picks) {
  std::list<LateMove> taken;
  const std::lock_guard lock(late_moves_mutex);
  for (auto late = late_moves.begin(); late != late_moves.end();) {
    const auto next = std::next(late);
    if (picks(*late)) {
      taken.splice(taken.end(), late_moves, late);
    }
    late = next;
  }
  return taken;
}

bool VelaSerialHub::settle_late_moves_by_answer(std::uint8_t answered_id, std::uint8_t old_id) {
  // The lone node took requests in turn, so it took or left every kept move before it answered;
  // none is kept when its confirmation came meanwhile.
  bool followed = false;
  for (LateMove& late : take_late_moves([](const LateMove&) { return true; })) {
    if (late.move.new_id == answered_id) {
      followed = late.move.old_id == old_id;
      late.move.follow();
    }
  }
  return followed;
}

void VelaSerialHub::NodeMove::follow() {
  {
    const std::lock_guard lock(hub->bus_mutex);
    const auto node = std::find_if(hub->scanned_vela_nodes.begin(), hub->scanned_vela_nodes.end(),
                                   [this](const bus_node_info_t& entry) { return entry.id == old_id; });
    if (node != hub->scanned_vela_nodes.end()) {
      node->id = new_id;
    }
  }
  // The node is on its new id, whether or not a scan finds it there (a busy node misses scans),
  // and no longer on its old one.
  hub->left_ids.insert(old_id);
  hub->left_ids.erase(new_id);
  hub->answered_ids.erase(old_id);
  hub->answered_ids.insert(new_id);
  VELA_HUB_LOG(*hub, old_id, new_id);
  reservation.follow();
}

int VelaSerialHub::samples_exchange_id(std::uint8_t node) const {
  // Samples of a controller on the port itself come unwrapped, from source 0.
  return make_reply_id(lone_link() ? 0 : node, PacketId::CollectSamples);
}

bool VelaSerialHub::push_can_id(std::uint8_t old_id, std::uint8_t new_id) {
  const Operation operation(*this);
  refuse_no_node_id(new_id);
  const std::optional<ExchangeScope> turn = restart_turn();
  return move_node_id(old_id, new_id);
}

std::optional<VelaSerialHub::ExchangeScope> VelaSerialHub::restart_turn(RestartTurnUse use) {
  if (use == RestartTurnUse::none) {
    return std::nullopt;
  }
  check_reply_wait_allowed(default_reply_timeout);
  // No reply of a restart is awaited: its reply id marks the restart's whole exchange.
  const int reply_id = make_reply_id(0, PacketId::Reboot);
  if (!holds_connect_lock()) {
    return std::optional<ExchangeScope>(std::in_place, *this, reply_id);
  }
  // The turn's holder may wait for the connect lock (a restart, a move of a node's id): waiting for
  // the turn here could wait for ever. A store goes without it, counted for hold_restart;
  // a restart takes it only if free, else it would go unguarded, a store on another thread coming
  // between its question and its request.
  if (use == RestartTurnUse::store) {
    ++stores_under_connect_lock;
    return std::nullopt;
  }
  if (std::optional<ExchangeScope> free = ExchangeScope::try_take(*this, reply_id)) {
    return free;
  }
  THROW_APP_EXCEPTION("the restart turn is held by another thread, which may wait for the connect lock that this "
                      "thread holds: no restart sent - restart once the lock is released");
}

VelaSerialHub::ExchangeScope VelaSerialHub::gateway_id_turn(RestartTurnUse use) {
  check_reply_wait_allowed(default_reply_timeout);
  // No node answers from the broadcast id: no request awaits a reply of this id, which marks the turn alone.
  const int reply_id = make_reply_id(broadcast_node_id, PacketId::Reboot);
  if (!holds_connect_lock()) {
    return ExchangeScope(*this, reply_id);
  }
  // A push waits for the connect lock in its turn: waiting for the turn here could wait for ever.
  // Its holder, a push or a restart, is not known here: the refusal names both.
  if (std::optional<ExchangeScope> free = ExchangeScope::try_take(*this, reply_id)) {
    return std::move(*free);
  }
  const bool restart = use == RestartTurnUse::restart;
  THROW_APP_EXCEPTION("a push of the gateway's id or a restart of it on another thread holds their turn, and a push "
                      "may wait in it for the connect lock that this thread holds: no",
                      restart ? "restart sent - restart" : "id sent - push it", "once the lock is released");
}

bool VelaSerialHub::move_node_id(std::uint8_t old_id, std::uint8_t new_id) {
  VELA_HUB_LOG(*this, old_id, new_id);
  const Operation operation(*this);
  refuse_no_node_id(new_id);
  check_reply_wait_allowed(default_reply_timeout);  // before anything is asked or locked
  // A lone node takes a move only from its own id, which it tells when asked: the client learns it
  // first (its id may name no node: none given, or one the user gave), and this move starts there.
  if (lone_link()) {
    old_id = find_lone_node(old_id);
  }
  if (old_id == new_id) {
    return store_node_id(new_id);
  }
  // Asked again, the move goes on as the kept one, whose id it holds.
  std::optional<NodeMove> move;
  if (const std::optional<KeptMoveIds> kept = kept_move_of(old_id);
      !kept || kept->new_id != new_id || !kept->confirmed_by_scan_answer) {
    move.emplace(begin_node_move(old_id, new_id, true));
  }
  return send_node_move(old_id, new_id, move);
}

bool VelaSerialHub::store_node_id(std::uint8_t node_id) {
  // A node on its id already may come back on another: its live id may not be the stored one (a
  // configuration pushed without storing). A move of it that may still come would undo the store.
  refuse_while_moving(node_id);
  std::vector<std::byte> request = make_message_buffer(node_id);
  request.insert(request.end(), {id_byte(PacketId::PushSingleParam), kStore, kNodeCanId, std::byte{node_id}});
  return send_wait_ok(request, nullptr);
}

bool VelaSerialHub::send_node_move(std::uint8_t old_id, std::uint8_t new_id, std::optional<NodeMove>& move) {
  // Taken after the id is held, outside the connect lock: a collection of the node's samples
  // ends before the node moves, or starts on its new id; one that nothing waits for ends now.
  const clock_time_t start = clock_time_now();
  const ExchangeScope samples_turn = take_move_samples_turn(old_id, start);
  // Counted against the first request's time-out up to the handover, as a request's own turn is.
  const call_start_t started{start, samples_turn.handed_over_at().value_or(start)};

  // New style: the node answers as a scan answer, unwrapped, with its new id.
  std::vector<std::byte> request = make_message_buffer(old_id);
  request.insert(request.end(), {id_byte(PacketId::ScanBus), std::byte{old_id}, std::byte{new_id}});
  const int scan_reply_id = make_reply_id(0, PacketId::ScanBus);
  const std::vector<std::byte> reply =
      await_move_confirmation(move, old_id, new_id, request, {.reply_id = scan_reply_id, .names_new_id = true}, started);
  const bool moved_new_style = reply.size() == 2 && reply[1] == std::byte{new_id};

  if (!moved_new_style) {
    if (get_verbose()) {
      detail::write_hub_line("    Falling back on old-style of setting can bus id");
    }
    // The node answers from its new id; a controller on the port itself answers unwrapped.
    std::vector<std::byte> old_style = make_message_buffer(old_id);
    old_style.insert(old_style.end(), {id_byte(PacketId::PushSingleParam), kStore, kNodeCanId, std::byte{new_id}});
    const int reply_id = make_reply_id(lone_link() ? 0 : new_id, PacketId::PushSingleParam);
    const clock_time_t now = clock_time_now();
    const std::vector<std::byte> acknowledgement = await_move_confirmation(
        move, old_id, new_id, old_style, {.reply_id = reply_id, .names_new_id = false}, {now, now});
    if (acknowledgement.size() < 2 || acknowledgement[1] != std::byte{0}) {
      return false;
    }
  }

  if (move) {
    move->follow();
    return true;
  }
  for (LateMove& late : take_late_moves([&](const LateMove& kept) {
         return kept.move.old_id == old_id && kept.move.new_id == new_id;
       })) {
    late.move.follow();
  }
  return true;
}

VelaSerialHub::ExchangeScope VelaSerialHub::take_move_samples_turn(std::uint8_t old_id, const clock_time_t& start) {
  const int samples_id = samples_exchange_id(old_id);
  std::optional<ExchangeScope> turn =
      ExchangeScope::take_unless(*this, samples_id, ExchangeScope::ending_kept, default_reply_timeout, start,
                                 [] { return false; });
  if (!turn) {
    const std::string id = reply_id_to_str(samples_id);
    throw TimeoutException(APP_UTILS_STACK_INFO(),
                           app_utils::make_string(id, "timed out after", default_reply_timeout,
                                                  "waiting for the turn of", id, ", which a collection of node",
                                                  int{old_id}, "'s samples holds: no move sent - ask again once it ended"));
  }
  return std::move(*turn);
}

void VelaSerialHub::settle_late_moves_on_connect() {
  // Behind a gateway the connection's scan settled the moves of the nodes that answered it.
  if (!lone_link() || kept_move_ids().empty()) {
    return;
  }
  if (const std::optional<std::uint8_t> answered = ask_node_its_id()) {
    settle_late_moves_by_answer(*answered, unknown_node_id);
  }
}

std::vector<std::byte> VelaSerialHub::send_move_request(std::span<const std::byte> message,
                                                        MoveConfirmation confirmation, std::uint8_t old_id,
                                                        std::uint8_t new_id, call_writes_t& written,
                                                        const call_start_t& started) {
  // A lone link has one node, which the old-style request reaches whatever its id.
  if (!confirmation.names_new_id || lone_link()) {
    return send_bytes_wait_reply(message, &confirmation.reply_id, default_reply_timeout, written, started);
  }
  // A node busy through a scan answers it once it is free, as a scan answer too, before what it
  // was asked since. An answer naming neither id is another node's late answer, or its kept move's
  // confirmation, which this wait took from the reader: settled here as the reader settles it.
  const auto is_its_nodes = [&](const std::vector<std::byte>& reply) {
    if (reply.size() == 2 && reply[1] != std::byte{old_id} && reply[1] != std::byte{new_id}) {
      settle_late_moves(confirmation.reply_id, reply);
      return false;
    }
    return true;
  };
  // Held until the node told where it is: its later scan answers stay queued for this move. Its
  // turn (another node's move may hold it) counts against the move's first wait, as a request's
  // turn counts against its time-out.
  TimedExchange exchange(*this, confirmation.reply_id, default_reply_timeout, started);
  // Watched from before the request: its answer may be routed while a late one is taken.
  move_watch.seen = MoveWatch::none;
  move_watch.question = -1;
  move_watch.new_id = new_id;
  move_watch.confirmation = confirmation.reply_id;
  struct Unwatch {
    MoveWatch& watch;
    ~Unwatch() { watch.confirmation = -1; }
  } const unwatch{move_watch};
  // A stale scan answer must not pass for the node's confirmation. Cleared only in this move's
  // turn: before it, the queue may hold another node's confirmation, which its move, holding the
  // turn, has yet to take.
  clear_received_queue(confirmation.reply_id);
  std::vector<std::byte> answer;
  exchange.send_and_collect(
      message,
      [&](std::vector<std::byte> reply) {
        if (!is_its_nodes(reply)) {
          return false;
        }
        answer = std::move(reply);
        return true;
      },
      written.request);
  if (answer.size() != 2 || answer[1] != std::byte{old_id}) {
    return answer;
  }
  return where_a_moving_node_is(confirmation, old_id, new_id, std::move(answer), is_its_nodes);
}

std::vector<std::byte> VelaSerialHub::where_a_moving_node_is(
    MoveConfirmation confirmation, std::uint8_t old_id, std::uint8_t new_id, std::vector<std::byte> scan_answer,
    const std::function<bool(const std::vector<std::byte>&)>& its_nodes) {
  // From its old id the node answered the move (old firmware, a refused store) or a scan it
  // missed. It answers in turn: once it moved, its answer from the new id follows, and its old id
  // answers nothing; where it stayed, the question's answer comes from the old id.
  std::vector<std::byte> question = make_message_buffer(old_id);
  question.insert(question.end(), {id_byte(PacketId::PullSingleParam), std::byte{0}, kNodeCanId});
  const int question_id = to_reply_identifier(question);
  const std::vector<std::byte> moved_answer{scan_answer[0], std::byte{new_id}};
  const auto its_move_answer = [&](const std::vector<std::byte>& reply) {
    return its_nodes(reply) && reply.size() == 2 && reply[1] == std::byte{new_id};
  };
  std::vector<std::byte> queued;
  while (pop_received_queue(confirmation.reply_id, queued)) {
    if (its_move_answer(queued)) {
      return moved_answer;
    }
  }
  if (move_watch.seen != MoveWatch::moved) {
    // Taken before the debts are read: a request of the id that holds it may time out meanwhile.
    // Waited for as one of the move's waits: that request may wait far longer than a move does.
    const std::optional<ExchangeScope> asked =
        ExchangeScope::take_unless(*this, question_id, default_reply_timeout, clock_time_now(), [] { return false; });
    if (!asked) {
      THROW_APP_EXCEPTION(moving_node(old_id), "answered from its old id, and another thread's request of",
                          reply_id_to_str(question_id), "held that id's turn for", default_reply_timeout,
                          ": not asked where it is - a scan of the bus finds it on id", int{old_id}, "or", int{new_id});
    }
    // The node's earlier answer of the id would pass for the question's: the move stays kept, for
    // its confirmation or a scan to settle.
    if (const std::size_t owed = owed_answers(question_id); owed != 0) {
      THROW_APP_EXCEPTION(moving_node(old_id), "answered from its old id, and", reply_id_to_str(question_id),
                          "still owes", owed, owed == 1 ? "answer" : "answers",
                          "to an earlier request: not asked where it is - a scan of the bus finds it on id",
                          int{old_id}, "or", int{new_id});
    }
    clear_received_queue(question_id);
    move_watch.question = question_id;
    const time_point deadline = time_now() + default_reply_timeout;
    send_bytes(question, &question_id);
    // Judged by the reader's passes, as a reply wait is: by the first pass after the deadline
    // everything that came before it has been routed.
    wait_for_reply([&] { return move_watch.seen != MoveWatch::none || last_pass_time() > deadline; },
                   default_reply_timeout);
    // The question's answer, taken when it came first; otherwise it is not awaited any more and
    // stays owed: the wait gives it up at once, or says that the link was lost.
    const bool answered = move_watch.seen == MoveWatch::question_answered;
    static_cast<void>(wait_for_reply(question_id, answered ? default_reply_timeout : milliseconds::zero()));
  }
  if (move_watch.seen != MoveWatch::moved) {
    return scan_answer;  // it stayed on old_id, or told nothing in time
  }
  // Noted as the reader routed it: queued now, or in a moment.
  wait_for_reply([&](std::vector<std::byte> reply) { return its_move_answer(reply); }, confirmation.reply_id,
                 default_reply_timeout);
  return moved_answer;
}

std::vector<std::byte> VelaSerialHub::await_move_confirmation(std::optional<NodeMove>& move, std::uint8_t old_id,
                                                              std::uint8_t new_id, std::span<const std::byte> message,
                                                              MoveConfirmation confirmation,
                                                              const call_start_t& started) {
  call_writes_t written;
  try {
    return send_move_request(message, confirmation, old_id, new_id, written, started);
  } catch (const app_utils::Exception& error) {
    if (!written.request) {
      // The move never reached the node (a probe asked past an earlier answer may have): nothing
      // to keep, a kept move as it was.
      throw;
    }
    if (move) {
      keep_unconfirmed_move(std::move(*move), confirmation, error);
    }
    {
      // Kept on, completed by the answer to this request, the last one the node takes.
      const std::lock_guard lock(late_moves_mutex);
      const auto late = std::find_if(late_moves.begin(), late_moves.end(), [&](const LateMove& kept) {
        return kept.move.old_id == old_id && kept.move.new_id == new_id;
      });
      if (late == late_moves.end()) {
        throw;  // settled meanwhile: the client is where the node's answer or a scan put it
      }
      late->confirmation = confirmation;
    }
    raise_unconfirmed(error, old_id, new_id);
  }
}

void VelaSerialHub::keep_unconfirmed_move(NodeMove move, MoveConfirmation confirmation,
                                          const app_utils::Exception& error) {
  const std::uint8_t old_id = move.old_id;
  const std::uint8_t new_id = move.new_id;
  // A node may still take the move only where one is: behind a gateway, one that answered from
  // its old id since the link came up (on a lone link, the link's node). Else the move ends here,
  // holding nothing, as the parameter ends.
  if (!lone_link() && !has_answered_from(old_id)) {
    raise_unanswered(error, old_id, new_id);
  }
  {
    const std::lock_guard lock(late_moves_mutex);
    late_moves.push_back({.move = std::move(move), .confirmation = confirmation});
  }
  raise_unconfirmed(error, old_id, new_id);
}

void VelaSerialHub::raise_unanswered(const app_utils::Exception& error, std::uint8_t old_id,
                                     std::uint8_t new_id) const {
  const std::string text = app_utils::make_string(
      "no node answered from id", old_id, "since the link came up, nor the move from id", old_id, "to", new_id,
      "in time: the move is not kept, and holds no id");
  if (dynamic_cast<const TimeoutException*>(&error) == nullptr) {
    raise_adding(error, " - " + text);
  }
  // The wait's own words would name the reply it waited for, a scan answer that no scan asked.
  throw TimeoutException(APP_UTILS_STACK_INFO(), text);
}

std::string VelaSerialHub::moving_node(std::uint8_t old_id) const {
  // A lone node takes requests whatever its id, which the client's may not name: it is the link's.
  return lone_link() ? std::string("the node") : app_utils::make_string("node", old_id);
}

void VelaSerialHub::raise_unconfirmed(const app_utils::Exception& error, std::uint8_t old_id,
                                      std::uint8_t new_id) const {
  // Its client must not stay behind on an id where no node answers, nor learn nothing of it.
  raise_adding(error, app_utils::make_string("-", moving_node(old_id), "may still move to", new_id,
                                             "- its client follows it when it confirms"));
}

void VelaSerialHub::settle_late_moves(int reply_id, std::span<const std::byte> packet) {
  if (packet.size() < 2) {
    return;  // no id, no status: no answer to a move
  }
  // A scan answer names its node: another node's is no answer to this move. A refused move just
  // ends.
  for (LateMove& late : take_late_moves([&](const LateMove& kept) {
         return kept.confirmation.reply_id == reply_id &&
                (!kept.confirmation.names_new_id || (packet.size() == 2 && packet[1] == std::byte{kept.move.new_id}));
       })) {
    if (late.confirmation.names_new_id || packet[1] == std::byte{0}) {
      late.move.follow();
    }
  }
}

void VelaSerialHub::follow_late_moves(const std::vector<std::uint8_t>& scanned_ids) {
  const auto found = [&scanned_ids](std::uint8_t id) {
    return std::find(scanned_ids.begin(), scanned_ids.end(), id) != scanned_ids.end();
  };
  // A node found on neither id answers nothing (a busy one takes the move once it is free): its
  // move stays kept. One found on the new id alone took the move; one still on the old id left it.
  for (LateMove& late : take_late_moves([&](const LateMove& kept) {
         return found(kept.move.old_id) || found(kept.move.new_id);
       })) {
    if (found(late.move.new_id) && !found(late.move.old_id)) {
      late.move.follow();
    }
  }
}

bool VelaSerialHub::push_can_id(std::uint8_t id) {
  VELA_HUB_LOG(*this, id);
  refuse_broadcast_id(id);
  check_reply_wait_allowed(default_reply_timeout);  // before the connect lock, as for a node's move
  // After the hub restarted the gateway, only a read tells which id it came back on: the one it
  // runs on until its next start, held once this push stores another. No restart comes between
  // that read and the record of this push: sent before the push, it brings the gateway back on
  // the id stored before, which the next read would take for this one.
  const ExchangeScope turn = gateway_id_turn(RestartTurnUse::store);
  // Once the turn came: a restart asked in a callback that waited for it has ended, and a change
  // of the connection that kept it back is told before this call sends anything.
  const Operation operation(*this);
  // A push that got no answer may be answered yet, which would pass for this push's answer: the
  // gateway answers in turn, so a read's answer comes after it, and ends that doubt.
  if (gateway_restart_unread() || gateway_push_answer_owed()) {
    pull_can_id();
  }
  // Held until the gateway has taken it, so that no node moves there meanwhile; checked and held
  // under the connect lock, as a node's move is.
  const std::optional<ClientRegistry::Reservation> hold = [this, id]() -> std::optional<ClientRegistry::Reservation> {
    const auto connect_lock = get_connect_lock();
    refuse_held_id(unknown_node_id, id, true);  // first, as for a node's move (begin_node_move)
    refuse_answered_id(id);
    return clients.try_hold(id);
  }();
  if (!hold) {
    THROW_APP_EXCEPTION("id", id, "is already assigned",
                        has_client(id) ? "- a client is registered for it: point that client elsewhere (set_node_id)"
                                       : "- a move onto it holds it: ask again once that move ended");
  }
  const std::array request{id_byte(PacketId::PushSingleParam), kStore, kGatewayCanId, std::byte{id}};
  call_writes_t written;
  try {
    if (!send_wait_ok(request, nullptr, written)) {
      return false;
    }
  } catch (const app_utils::Exception& error) {
    if (!written.request) {
      throw;  // the push never reached the gateway: the send's own error
    }
    // Written, it may have reached the gateway, which then stored the id, the answer lost or late.
    note_gateway_id_push(id, GatewayIdPush::unanswered);
    raise_adding(error, app_utils::make_string("- the gateway may have stored id", std::to_string(id) + ",",
                                               "to take at its next start, or kept the id stored before: each",
                                               "stays held as its own - hub.pull_can_id() reads the id it stored;",
                                               "hub.reboot() and then hub.pull_can_id() read the id it runs on"));
  }
  note_gateway_id_push(id, GatewayIdPush::stored);
  return true;
}

bool VelaSerialHub::gateway_push_answer_owed() const {
  const std::lock_guard lock(bus_mutex);
  return push_answer_owed;
}

void VelaSerialHub::note_gateway_id_push(std::uint8_t id, GatewayIdPush push) {
  // The gateway stores the id and takes it at its next start: until then it runs on the one it had.
  // Unanswered, the push may not have reached it: the id stored before may be the one it takes,
  // held as one it may run on until the hub's restart of it and a read tell.
  const std::string port = get_port_name();
  const std::lock_guard lock(bus_mutex);
  push_answer_owed = push == GatewayIdPush::unanswered;
  change_gateway_id_notes(port, [this, id, push](GatewayIdNotes& notes) {
    if ((notes.may_run_on.none() || push == GatewayIdPush::unanswered) && gateway_info.id != unknown_node_id) {
      notes.may_run_on.set(gateway_info.id);
    }
    settle_on(notes, id);  // pushed back the one id it runs on, it keeps it
  });
  gateway_info.id = id;
}

VelaSerialHub::GatewayIds VelaSerialHub::gateway_ids() const {
  const std::string port = get_port_name();
  const std::lock_guard lock(bus_mutex);
  const GatewayIdNotes notes = read_gateway_id_notes(port);
  GatewayIds ids{.may_run_on = notes.may_run_on, .next = gateway_info.id, .restart_unread = notes.restart_unread};
  if (ids.may_run_on.none()) {
    ids.may_run_on.set(gateway_info.id);
  }
  return ids;
}

std::optional<VelaSerialHub::GatewayHold> VelaSerialHub::gateway_hold_of(std::uint8_t id) const {
  const GatewayIds ids = gateway_ids();
  // A lone link has no gateway, whose ids the record may still hold from an earlier link; nor has a
  // hub whose link read no id of a gateway yet, whose clients may come first.
  if (lone_link() || ids.next == unknown_node_id || id == unknown_node_id || !ids.holds(id)) {
    return std::nullopt;
  }
  const bool known_running = ids.may_run_on.count() == 1;
  const std::string move_it_off = "hub.push_can_id(<another id>), then hub.reboot() and hub.pull_can_id() move the "
                                  "gateway off it";
  // Unlinked, every step needs a connection first, whose read of the gateway's id holds the id it
  // takes next as one it may run on too: only moving the gateway off that id frees it then, as it
  // does now.
  const bool read_comes_first = !is_connected();
  // Restarted by a hub, the gateway came back on the id it stored and keeps it, before a read of
  // its id too: a push back of an id it ran on before would leave it running there.
  if (id == ids.next && (ids.restart_unread || (known_running && ids.may_run_on.test(id)))) {
    return GatewayHold{.when = "", .step = move_it_off};
  }
  // Read again at a connection, the id pushed last is one it may run on too: a restart alone would
  // bring it back on that id, so only another push before the restart moves it off.
  if (!known_running && id == ids.next && ids.may_run_on.test(id)) {
    return GatewayHold{.when = "it may run on until its restart and takes at its next start", .step = move_it_off};
  }
  if (ids.may_run_on.test(id)) {
    return GatewayHold{.when = known_running ? "it runs on until its restart" : "it may run on until its restart",
                       .step = app_utils::make_string("hub.reboot() restarts the gateway on id", ids.next,
                                                      "and hub.pull_can_id() then reads the id it runs on")};
  }
  if (read_comes_first) {
    return GatewayHold{.when = "it takes at its next start", .step = move_it_off};
  }
  // Pushed one of several ids it may run on, the gateway would still be held on the others.
  if (!known_running) {
    return GatewayHold{.when = "it takes at its next start",
                       .step = "hub.push_can_id(<another id>) stores another id in its place"};
  }
  const std::uint8_t running = only_id(ids.may_run_on);
  return GatewayHold{.when = "it takes at its next start",
                     .step = app_utils::make_string("hub.push_can_id(" + std::to_string(running) +
                                                        ") keeps the gateway on id",
                                                    running)};
}

void VelaSerialHub::refuse_gateway_id(std::uint8_t id) const {
  if (const std::optional<GatewayHold> held = gateway_hold_of(id)) {
    const std::string what = held->when.empty() ? "" : ", the id " + held->when;
    THROW_APP_EXCEPTION("id", id, "is already assigned to the gateway" + what, "-", held->step);
  }
}

bool VelaSerialHub::gateway_restart_unread() const { return read_gateway_id_notes(get_port_name()).restart_unread; }

void VelaSerialHub::note_gateway_restart() {
  change_gateway_id_notes(get_port_name(), [](GatewayIdNotes& notes) { notes.restart_unread = true; });
}

std::uint8_t VelaSerialHub::pull_can_id() { return read_gateway_id(GatewayIdRead::pull); }

std::uint8_t VelaSerialHub::read_gateway_id(GatewayIdRead read) {
  static constexpr std::array kRequest{id_byte(PacketId::PullSingleParam), kStore, kGatewayCanId};
  const std::uint8_t id = gateway_member_value(send_bytes_wait_reply(kRequest, default_reply_timeout), kGatewayCanId);
  // The answer is the live configuration's id: after a restart the one the gateway runs on, which
  // ends the hold of the ones it ran on before; else the one it takes at its next start, the ids it
  // may run on until then, when a hub pushed it another, staying held.
  const std::string port = get_port_name();
  const std::lock_guard lock(bus_mutex);
  gateway_info.id = id;
  push_answer_owed = false;  // a late answer of a push came before this one, if at all
  change_gateway_id_notes(port, [id, read](GatewayIdNotes& notes) {
    if (std::exchange(notes.restart_unread, false)) {
      notes.may_run_on.reset();
      return;
    }
    // Unlinked, the gateway may have restarted by other means onto the id it stored, or another
    // device come onto the port, running on the id it answers: the read cannot tell these from the
    // gateway still running on an earlier id, so it holds one more.
    if (read == GatewayIdRead::connection && notes.may_run_on.any()) {
      notes.may_run_on.set(id);
    }
    settle_on(notes, id);
  });
  return id;
}

std::uint8_t VelaSerialHub::pull_restart_id(std::uint8_t node_id) {
  const std::uint8_t stored = [this, node_id] {
    const std::array request{id_byte(PacketId::PullSingleParam), kStore, kNodeCanId};
    call_writes_t written;
    try {
      return stored_id_from_reply(send_packet_wait_reply(node_id, request, nullptr, default_reply_timeout, written));
    } catch (const app_utils::Exception& error) {
      if (!written.any()) {
        throw;  // not asked (a closed port): the send's own error
      }
      // A busy node answers once it is free: the restart, unsent, may be asked again then.
      raise_adding(error, "- the node did not tell where it comes back: no restart sent");
    }
  }();
  return stored == broadcast_node_id ? vela_mc_conf_t{}.can_bus_id : stored;
}

VelaSerialHub::RestartHold VelaSerialHub::hold_restart(const std::function<std::optional<std::uint8_t>()>& client_id) {
  RestartHold hold;
  if (!client_id()) {
    return hold;
  }
  hold.turn.emplace(*restart_turn(RestartTurnUse::restart));  // never empty for a restart: taken, or raised
  try {
    for (;;) {
      std::uint64_t stores_before = 0;
      std::optional<std::uint8_t> asked;
      {
        const auto lock = get_connect_lock();
        stores_before = stores_under_connect_lock;
        asked = client_id();
      }
      if (!asked) {
        return hold;
      }
      const std::uint8_t restart_id = pull_restart_id(*asked);
      hold.connect_lock = get_connect_lock();
      // A client pointed elsewhere while its node was asked (set_node_id takes the connect lock)
      // counts as no store: it is read again.
      if (stores_under_connect_lock == stores_before && client_id() == asked) {
        hold_restart_move(hold, *asked, restart_id);
        return hold;
      }
      hold.connect_lock.unlock();
    }
  } catch (...) {
    // Still in the turn: a call waiting for it learns of a restart the link's change kept back.
    keep_back_reader_restart();
    throw;
  }
}

void VelaSerialHub::hold_restart_move(RestartHold& hold, std::uint8_t client_id, std::uint8_t restart_id) {
  // On a lone link another client on restart_id names the same node: it is where it comes back.
  if (client_id == restart_id || (lone_link() && has_client(restart_id))) {
    return;
  }
  refuse_held_id(client_id, restart_id);
  // Its stored id is stale: the node stores the id it is on (store_node_id), or what is on the
  // stored id goes elsewhere.
  const std::string store_it = "push_node_id(" + std::to_string(client_id) + ")";
  const auto refuse = [&](std::string_view where, const std::string& settles) {
    THROW_APP_EXCEPTION(moving_node(client_id), "would restart on id", std::to_string(restart_id) + ",", where,
                        "no restart sent -", settles);
  };
  if (const std::optional<GatewayHold> held = gateway_hold_of(restart_id)) {
    refuse("the gateway's id" + (held->when.empty() ? "" : ", which " + held->when) + ":",
           store_it + " stores the id it is on, or " + held->step);
  }
  if (has_answered_from(restart_id)) {
    refuse("where another node is:",
           app_utils::make_string(store_it, "stores the id it is on, or move the other node off id", restart_id,
                                  "- or, should that node be gone, connect the link again once every node is idle"));
  }
  if (has_client(restart_id)) {
    refuse("where a client is registered:", app_utils::make_string("point that client elsewhere (set_node_id), or",
                                                                   store_it, "stores the id the node is on"));
  }
  hold.move.emplace(begin_node_move(client_id, restart_id, false));
}

bool VelaSerialHub::push_can_baudrate(CAN_Baudrate_wrapper_t::EnumType baudrate) {
  refuse_unknown_baudrate(baudrate);
  const std::array request{id_byte(PacketId::CanBaudrate), static_cast<std::byte>(baudrate)};
  if (!send_wait_ok(request, nullptr)) {
    return false;
  }
  const std::lock_guard lock(bus_mutex);
  gateway_info.baudrate = baudrate;
  return true;
}

CAN_Baudrate_wrapper_t::EnumType VelaSerialHub::pull_can_baudrate() {
  static constexpr std::array kRequest{id_byte(PacketId::PullSingleParam), kStore, kGatewayBaudrate};
  const PollingOffContext polling_off(*this);
  const auto baudrate = static_cast<CAN_Baudrate_wrapper_t::EnumType>(
      gateway_member_value(send_bytes_wait_reply(kRequest, default_reply_timeout), kGatewayBaudrate));
  refuse_unknown_baudrate(baudrate);
  const std::lock_guard lock(bus_mutex);
  gateway_info.baudrate = baudrate;
  return baudrate;
}

// ---- Names and versions --------------------------------------------------------------------

void VelaSerialHub::refuse_on_lone_link(std::string_view call, std::string_view instead) const {
  // A controller's members of the gateway's numbers are others: its answer would read as garbage,
  // its store would change another member. On the reader, refused as any reply wait is, first.
  check_reply_wait_allowed(default_reply_timeout);
  if (lone_link()) {
    THROW_APP_EXCEPTION(call, "reads or writes the gateway's configuration, and this link ends at a motor controller: "
                              "no request sent -",
                        instead);
  }
}

bool VelaSerialHub::push_name(std::string_view name) {
  refuse_on_lone_link("hub.push_name()", "a client's push_name() names the controller");
  const std::vector<std::byte> request =
      name_request({id_byte(PacketId::PushSingleParam), kStore, kGatewayName}, name);
  const PollingOffContext polling_off(*this);
  if (!send_wait_ok(request, nullptr)) {
    return false;
  }
  const std::lock_guard lock(bus_mutex);
  gateway_info.name = name;
  return true;
}

std::string VelaSerialHub::pull_name() {
  refuse_on_lone_link("hub.pull_name()", "a client's pull_name() reads the controller's name");
  static constexpr std::array kRequest{id_byte(PacketId::PullSingleParam), kStore, kGatewayName};
  const PollingOffContext polling_off(*this);
  std::string name = name_from_reply(send_bytes_wait_reply(kRequest, default_reply_timeout));
  const std::lock_guard lock(bus_mutex);
  gateway_info.name = name;
  return name;
}

bool VelaSerialHub::push_node_name(std::uint8_t node, std::string_view name, bool persistent) {
  const std::optional<ExchangeScope> turn = restart_turn(persistent ? RestartTurnUse::store : RestartTurnUse::none);
  return push_node_name_in_turn(node, name, persistent);
}

bool VelaSerialHub::push_node_name_in_turn(std::uint8_t node, std::string_view name, bool persistent) {
  std::vector<std::byte> head = make_message_buffer(node);
  head.insert(head.end(), {id_byte(PacketId::PushSingleParam), flag_byte(persistent), kNodeName});
  const std::vector<std::byte> request = name_request(std::move(head), name);
  const PollingOffContext polling_off(*this);
  if (!send_wait_ok(request, nullptr)) {
    return false;
  }
  const std::lock_guard lock(bus_mutex);
  const auto entry = std::find_if(scanned_vela_nodes.begin(), scanned_vela_nodes.end(),
                                  [node](const bus_node_info_t& candidate) { return candidate.id == node; });
  if (entry != scanned_vela_nodes.end()) {
    entry->name = name;
  }
  return true;
}

std::string VelaSerialHub::pull_node_name(std::uint8_t node, bool from_persistent_memory) {
  std::vector<std::byte> request = make_message_buffer(node);
  request.insert(request.end(), {id_byte(PacketId::PullSingleParam), flag_byte(from_persistent_memory), kNodeName});
  const PollingOffContext polling_off(*this);
  return name_from_reply(send_bytes_wait_reply(request, default_reply_timeout));
}

std::string VelaSerialHub::pull_node_version(std::uint8_t node, milliseconds timeout) {
  VELA_HUB_LOG(*this, node, timeout);
  std::vector<std::byte> request = make_message_buffer(node);
  request.push_back(id_byte(PacketId::GetVersion));
  return text_after_id(send_bytes_wait_reply(request, timeout));
}

}  // namespace vela
