// The shared connection to one serial port at whose end is a motor controller or a gateway
// with motor controllers on its CAN bus: the device protocol's packet rules, the registry of
// the port's clients, heartbeat, state polling, the CAN bus scan, node ids, names, versions
// and the firmware updater of the device on the port.
#pragma once

#include <atomic>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_utils/exception.h"
#include "app_utils/record_enums.h"
#include "app_utils/units.h"
#include "app_utils/vela_packet_id.h"
#include "bootlink/boot_flag.h"
#include "common/version_info.h"
#include "vela/client_registry.h"
#include "vela/node_id_set.h"
#include "vela/port_info.h"
#include "vela/serial_hub_client.h"
#include "vela/serial_packet_handler.h"
#include "vela/suspendable_setting.h"
#include "vela/task_threads.h"
#include "vela/vela_app_updater.h"

namespace vela {

// Every message for a node behind the gateway travels as [GatewayWrap (34), node id, packet]
// and its answer comes back so; reply ids are node id × 256 + packet id, or the packet id alone
// for unwrapped packets (source 0). A received packet that no caller awaits goes to the client
// registered under its source (packet_reception_filter), and a packet of source 0 to the first
// client when none has id 0.
//
// Threads: callers run the operations; the transport's background reader routes packets and
// sends the heartbeat; its polling thread runs state polling. The registry, the scan and the
// node-id moves hold the transport's connect lock; the gateway record and the scan result are
// also guarded by a lock of their own and are returned as copies.
//
// Errors are app_utils::Exception unless said otherwise; a missing reply within a positive
// time-out raises vela::TimeoutException.
class VelaSerialHub : public SerialPacketHandler {
 public:
  // The gateway's CAN id and baud rate before they were read or written (no CAN node has id 0).
  static constexpr std::uint8_t unknown_node_id = 0;
  static constexpr auto unknown_baudrate = static_cast<CAN_Baudrate_wrapper_t::EnumType>(-1);
  // The longest message the devices' receive buffers take, gateway wrap included.
  static constexpr std::size_t max_message_size = 506;
  // Names travel as exactly this many bytes, zero-filled.
  static constexpr std::size_t name_size = 32;
  static constexpr milliseconds heartbeat_period{100};

  // One node on the CAN bus behind the gateway, or the gateway itself.
  struct bus_node_info_t {
    std::uint8_t id = 0;
    std::string name;
    version_info_t version;
    CAN_Baudrate_wrapper_t::EnumType baudrate = unknown_baudrate;
  };
  using bus_state_t = std::vector<bus_node_info_t>;

  // Suspends state polling for its lifetime. Scopes of any thread may overlap, and the user
  // may switch polling on or off meanwhile: polling stays off while any scope lives, and when
  // the last ends it runs as the user has it set then, whether the scope ends normally or by
  // a propagating error. The last scope to end, when it ends inside the handler of a caught
  // error, leaves polling off, as if the user switched it off; one that ends so while another
  // scope lives changes nothing of the user's setting, which the last scope's end gives back.
  // A failure to switch it on again is written to the standard output.
  class PollingOffContext {
   public:
    explicit PollingOffContext(VelaSerialHub& hub);
    ~PollingOffContext();
    PollingOffContext(const PollingOffContext&) = delete;
    PollingOffContext& operator=(const PollingOffContext&) = delete;

   private:
    VelaSerialHub& hub;
  };

  // The same for the heartbeat.
  class HeartbeatOffContext {
   public:
    explicit HeartbeatOffContext(VelaSerialHub& hub);
    ~HeartbeatOffContext();
    HeartbeatOffContext(const HeartbeatOffContext&) = delete;
    HeartbeatOffContext& operator=(const HeartbeatOffContext&) = delete;

   private:
    VelaSerialHub& hub;
  };

  // Marks a call of several requests on the calling thread for its lifetime. A restart asked in a
  // packet filter or fault callback goes from a thread of its own; when the link's connection
  // changed before it went, it is not sent, and the user's next call raises so, naming the call
  // that asks it again: as the outermost such mark begins on a caller's thread, before anything is
  // sent, or at the send of a call outside any mark; never between the requests of a marked call,
  // which would leave it half done (report_unsent_restarts).
  class Operation {
   public:
    explicit Operation(VelaSerialHub& hub);
    ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;
  };

  // The port name may be empty: connecting then takes the first listed port whose device
  // passes the version check. Starts disconnected, without heartbeat, polling or clients.
  explicit VelaSerialHub(const std::string& port_name);
  ~VelaSerialHub() override;

  // The listed ports with the devices' USB vendor id, and every mock port.
  static std::vector<PortInfo> list_vela_ports();

  // ---- Registry ---------------------------------------------------------------------------

  // Files the client under its node id, with state polling suspended and under the connect
  // lock. Throws, behind a gateway, for one of the gateway's ids as refuse_gateway_id raises (a
  // client made before the link read the gateway's id is filed), as refuse_held_id raises for a
  // kept move's, and "client already registered for <id>" when the id is taken.
  void register_client(SerialHubClient* client);
  // Erases the client's entry (found by pointer, under whatever id it now has), then waits
  // until neither hub thread is inside a call to the client. Callers holding the Python
  // interpreter lock must release it first: a fault callback on the reader takes it.
  void unregister_client(SerialHubClient* client);
  bool has_client(std::uint8_t node_id) const;
  std::size_t num_registered_clients() const;
  // Whether the calling thread is one of the hub's threads inside a call to a client (its
  // packet filter, its fault callback, its state refresh).
  bool is_calling_a_client() const;
  // Refuses a reply wait (a non-zero time-out) on the hub's reader inside a client's packet
  // filter or fault callback: the reader itself takes in the reply, so the wait could only end
  // by the real-time limit, with the port, heartbeat included, stalled meanwhile.
  void check_reply_wait_allowed(milliseconds timeout) const;
  // The same for a wait for a task that awaits replies of this hub (the result of an
  // asynchronous call not yet there), which only the reader routes.
  void check_task_wait_allowed() const;
  // Whether the calling thread may await a reply (or anything a reply wait holds): not the
  // hub's reader inside a client's packet filter or fault callback.
  bool may_await_replies() const;
  // Moves the client registered under old_id to new_id and gives it that id; nothing when no
  // client is under old_id. Throws, changing nothing, for one of the gateway's ids as a node's move
  // is refused ("id <new_id> is already assigned to the gateway, the id it ... - <step>",
  // refuse_gateway_id; never for old_id itself), "id <new_id> is held for node <n>, which may still
  // move there - ..." when another node's kept move holds the id (refuse_held_id), and
  // "client already registered for <new_id>" when another client is registered there or a node
  // move in progress holds the id. A kept move of the node on old_id stays kept, its new id held:
  // moved away, the client no longer follows it. Holds the connect lock.
  void reassign_client_id(std::uint8_t old_id, std::uint8_t new_id);
  // Gives this client a new node id and moves its entry with it; refused, and a kept move left,
  // as above. Holds the connect lock.
  void reassign_client(SerialHubClient& client, std::uint8_t new_id);

  // ---- Packets ----------------------------------------------------------------------------

  // [34, n, p, ...] (at least three bytes) has reply id n × 256 + p and, with strip, is
  // narrowed to [p, ...]; any other packet has its first byte as reply id and stays whole.
  // An empty packet throws.
  int to_reply_identifier(std::span<const std::byte>& packet, bool strip) const override;
  using SerialPacketHandler::to_reply_identifier;
  // Throws "message (size: <n>) would overflow the rx buffer of size. It must not exceed 506"
  // for a message above 506 bytes, and, connected to a gateway, refuses a wrap for node id 255
  // or 0 as make_message_buffer does: every road to a node, the console's among them, passes here.
  // A message to a node's id ends what left_ids says of that id.
  void validate_message_pre_send(std::span<const std::byte> message) const override;
  // Every wait of the hub's and its clients' calls passes here on the reader: inside a client's
  // packet filter or fault callback it is refused as check_reply_wait_allowed refuses it.
  void validate_reply_wait_on_reader(milliseconds timeout) const override;
  std::string packet_id_to_str(std::uint8_t id) const override;

  // The beginning of a message for the node: [34, node_id] behind a gateway, empty on a direct
  // controller link (lone_link: also while unlinked from one). Connected to a gateway, node ids
  // 255 (a client's before it has a node) and 0 are refused (refuse_wrap_to_no_node).
  std::vector<std::byte> make_message_buffer(std::uint8_t node_id) const;
  // Connected to a gateway, throws for the node ids that are no node's: "no packet goes to node
  // id 255, which addresses every node behind the gateway: connect the client first", as the
  // gateway would hand the packet to every node; and "no packet goes to node id 0 behind the
  // gateway, which is no node's id (a node's id is 1 to 254): point the client at a node's id
  // with set_node_id", as no node answers there and the answers awaited would be the gateway's
  // own. On a lone link id 0 addresses the controller, as any id does.
  void refuse_wrap_to_no_node(std::uint8_t node_id) const;
  // Sends the packet to the node (wrapped behind a gateway) and waits for the reply, which
  // comes without the wrap. Without reply_id, the reply id follows the message. Refused inside
  // a fault callback unless the time-out is 0 (check_reply_wait_allowed).
  std::vector<std::byte> send_packet_wait_reply(std::uint8_t node_id, std::span<const std::byte> packet,
                                                const int* reply_id, milliseconds timeout);
  std::vector<std::byte> send_packet_wait_reply(std::uint8_t node_id, std::span<const std::byte> packet,
                                                milliseconds timeout);
  // The same, telling what was written, as send_bytes_wait_reply does: with nothing, the error came
  // before anything reached the device (a closed port, a refused message).
  std::vector<std::byte> send_packet_wait_reply(std::uint8_t node_id, std::span<const std::byte> packet,
                                                const int* reply_id, milliseconds timeout,
                                                call_writes_t& written);
  // Sends the packet to the node as above, but first drops the replies already queued under
  // its reply id, and hands each reply to the collector until it returns true (the collecting
  // send_bytes_wait_reply). Refused inside a fault callback unless the time-out is 0.
  void send_packet_collect_replies(std::uint8_t node_id, std::span<const std::byte> packet,
                                   const reply_collector_t& collector, milliseconds timeout);
  // send_bytes_wait_reply in two halves, for a caller that holds a lock around the write alone:
  // drops the replies queued under the message's reply id, announces one and writes the message
  // now, and returns the wait for it, which holds the exchange of the id until it ends. Refused
  // inside a fault callback as a reply wait is, and, without waiting, while another request of
  // the id holds the exchange ("another request of <id> awaits its answer, which would pass for
  // this one's: not sent - send it again once that request has its answer or gave up").
  VelaAppUpdater::await_reply_fn send_then_await(std::vector<std::byte> message);
  // The queue size of the packet id from source 0.
  std::size_t received_queue_size(VelaPacketID_wrapper_t::EnumType id) const;
  using SerialPacketHandler::received_queue_size;

  // A console command: node < 0 addresses the device on the port, node >= 0 that node behind
  // the gateway. State polling is suspended meanwhile. Refused inside a fault callback unless
  // the time-out is 0 (check_reply_wait_allowed).
  std::vector<std::string> send_ascii_command(std::string_view text, milliseconds timeout, int node);
  using SerialPacketHandler::send_ascii_command;
  // The queued console lines of the device on the port.
  std::vector<std::string> pop_ascii_command_replies();
  using SerialPacketHandler::pop_ascii_command_replies;

  // ---- Heartbeat --------------------------------------------------------------------------

  // Whether clients start the heartbeat at their first motion command; the hub never starts
  // it by itself.
  void set_auto_heartbeat(bool on);
  bool get_auto_heartbeat() const;
  // Sends [HeartbeatPulse] every 100 ms from the background reader, replacing the function it
  // ran before; stop removes it. While a heartbeat-off scope lives, the setting is kept and
  // the heartbeat starts when the last scope ends.
  void start_heartbeat();
  void stop_heartbeat();
  // Whether the heartbeat runs now (not while a scope suspends it).
  bool has_heartbeat() const;
  void send_one_heartbeat();
  HeartbeatOffContext make_heartbeat_off_context();

  // ---- State polling ----------------------------------------------------------------------

  // Calls every client's refresh_state once per polling period (the given one, else the
  // current one) on the polling thread, which runs while connected. While a polling-off scope
  // lives, the setting is kept and polling starts when the last scope ends.
  void activate_state_polling(const units::time::millisecond_t* period);
  void deactivate_state_polling();
  // Whether polling runs now (not while a scope suspends it): judged on the polling thread
  // while connected, not on the installed function, which a thread being ended may leave.
  bool has_state_polling() const;
  // Whole milliseconds, truncated; throws for a negative or non-finite period.
  void set_polling_period(units::time::millisecond_t period);
  using SerialPacketHandler::set_polling_period;
  PollingOffContext make_polling_off_context();

  // ---- Versions and connection ------------------------------------------------------------

  // "vela_mc|vela_gw|vela_gateway".
  std::string_view get_app_version_prefix() const override;
  // The version text of the device on the port (empty when a non-positive time-out gave up),
  // also kept parsed in the gateway record when it parses.
  std::string pull_version(milliseconds timeout) override;
  using SerialPacketHandler::pull_version;
  // The same for a connection's check: a lone controller is asked past the answer it owes to an
  // earlier version request; a gateway's check takes such a late answer as well (check_version).
  std::string check_version(milliseconds timeout) override;
  // The port ends at a motor controller, not at a gateway.
  bool has_direct_vela_mc_connection() const;
  // The same, or, without a device version (unlinked, or after a connection that failed its
  // check), whether the last connection was to a motor controller: requests and reply ids take
  // that link's form, and refusals name what settles them there.
  bool lone_link() const;
  version_info_t get_connected_app_info() const;
  // Versions from 1.0.0 on are compatible; below, false, or with throw_if_not the error
  // "Vela client version requires velamc >= 1.0.0 - please update from <version>".
  static bool is_vela_mc_version_compatible(std::string_view version, bool throw_if_not);
  bool is_connected_version_compatible(bool throw_if_not) const;

  bus_node_info_t get_gateway_info() const;
  std::uint8_t get_node_id() const;
  CAN_Baudrate_wrapper_t::EnumType get_node_baudrate() const;

  // ---- CAN bus scan and node ids ----------------------------------------------------------

  // The reply id of the node's samples, whose exchange (AsyncPacketHandler::ExchangeScope) the
  // node's sample collections hold from their request to their end, and the moves of its id
  // from their first packet to their end: a node has one sampler, which a new request
  // restarts, its samples carry no sign of the request they answer, and a node that moves
  // sends them from its new id before its client follows it there.
  int samples_exchange_id(std::uint8_t node) const;

  // Collects the answers of the nodes behind the gateway until 500 ms pass without one, moves
  // a node that has one of the gateway's ids, the one it runs on or the one it takes at its next
  // start, to the smallest id that no node found, no client, no node that answered since the link
  // came up and neither gateway id has (when auto mapping is on), and returns the
  // nodes sorted by id, with names and versions when asked. Empty on a direct controller
  // link. Holds the connect lock. An error leaves the list as far as it was built. Behind a
  // gateway, refused inside a client's packet filter or fault callback
  // (check_reply_wait_allowed) before it takes the lock; then one call of several requests
  // (Operation), a restart kept back reported before the scan is sent.
  bus_state_t scan_vela_can(bool with_name, bool with_version);
  bus_state_t get_scanned_vela_nodes() const;
  void reset_scanned_vela_nodes();
  void set_id_auto_mapping(bool on);
  bool get_id_auto_mapping() const;

  // Moves the node behind the gateway from old_id to new_id (new style, falling back on the
  // old style) and the client registered under old_id with it. Refused before sending when
  // new_id is 0 or the broadcast id 255, the gateway's, one another node answered from since the
  // link came up, a registered client's id, or held by another move, or when a move of the node
  // may still come (begin_node_move); on the
  // reader, before anything is asked. On a lone controller link, which takes a move only from the
  // node's own id, the node is asked its id first (find_lone_node): the client is pointed there,
  // and the move starts there; a node that answers no id is not moved. A node on new_id already
  // is asked to store it (store_node_id): true means it comes back there.
  // A move that fails or raises leaves the client where it was, but for one: when the node does
  // not confirm in time (a busy node takes the request once it is free), in either style, the
  // move is kept (keep_unconfirmed_move), behind a gateway only where a node answered from old_id
  // since the link came up; a request that was never written is never kept. The
  // same new-style move asked again goes on as the kept one, which holds its id: confirmed, the
  // client follows; timed out after its request was written, it stays kept; failed before
  // anything was written (a closed port), it leaves the kept move as it was. Holds the node's
  // sample turn (samples_exchange_id) once the id is held, ending a collection that nothing
  // waits for (VelaClient::collect_samples_async) at once.
  // Holds the restart turn (restart_turn) meanwhile, as every move of a node's id does.
  bool push_can_id(std::uint8_t old_id, std::uint8_t new_id);
  // push_can_id without taking the restart turn, for a caller that holds it already (a client
  // that reads its node's id in the turn).
  bool move_node_id(std::uint8_t old_id, std::uint8_t new_id);
  // What a take of the restart turn is for: nothing that changes where a node comes back (no
  // turn), a request that does (a store, a pushed id, a move of a node's id), or a restart.
  enum class RestartTurnUse { none, store, restart };
  // The restart turn: a restart that asks its node where it comes back (pull_restart_id) holds it
  // from that question until its request was sent and its client followed; every request that may
  // change where a node comes back (a stored configuration, a pushed can_bus_id, a cleared store, a
  // move of a node's id) holds it around its own, so that none comes between the node's answer and
  // the restart. One for the hub: on a lone link every id names the same node. Taken before the
  // connect lock, never under it, since its holder may wait for that lock: under it a store takes
  // none, and is counted instead, for hold_restart; a restart takes it only when it is
  // free, else raises "the restart turn is held by another thread, which may wait for the connect
  // lock that this thread holds: no restart sent - restart once the lock is released". Empty for
  // none, and for a store under the connect lock. Refused on the reader as a reply wait is
  // (check_reply_wait_allowed) before it is waited for.
  std::optional<ExchangeScope> restart_turn(RestartTurnUse use = RestartTurnUse::store);
  // Sets the gateway's own CAN id; refused for the broadcast id 255, for an id a node answered
  // from since the link came up as refuse_answered_id raises, for an id a kept move holds, its new
  // one or its node's old one, as refuse_held_id raises, and for a registered client's id ("id <id>
  // is already assigned - a client is registered for it: point that client elsewhere (set_node_id)")
  // or one held for a node's move ("... - a move onto it holds it: ask again once that move ended").
  // The id is held meanwhile, so that a node's move onto it is refused. The gateway stores it and
  // takes it at its next start: from then on both its ids, the one it runs on and the stored one,
  // are held against nodes' moves, pushes and restarts (refuse_gateway_id) until the hub restarts
  // it (reboot), with each id a connection read meanwhile (read_gateway_id). Pushed after that restart, before a read of its id, it first reads the id the
  // gateway came back on (pull_can_id): the restart alone does not tell it. Holds the gateway's id
  // turn (gateway_id_turn) from that read to its record of the id. A push written but unanswered
  // (a time-out, a lost link) is recorded as one that may have been stored (note_gateway_id_push),
  // and raises its error with "- the gateway may have stored id <id>, to take at its next start, or
  // kept the id stored before: each stays held as its own - hub.pull_can_id() reads the id it
  // stored; hub.reboot() and then hub.pull_can_id() read the id it runs on"; one that raised before
  // its write records nothing. After such a push it also reads the gateway's id first, whose
  // answer comes after that push's late one: a late answer would pass for this push's.
  bool push_can_id(std::uint8_t id);
  // Raises "can_bus_id 0 is no node's id: a node's id is 1 to 254" for 0, and the broadcast id's
  // refusal for 255: no node takes either as its own, whatever id its client has.
  static void refuse_no_node_id(std::uint8_t id);
  // A move of a node to another id, from before its first packet to its end. new_id is held in
  // the registry for the node and for the client under old_id, so a client registered or
  // moved onto new_id meanwhile, or another move onto it, is refused ("client already
  // registered for <id>") and the move's outcome is whole: the node and its client move
  // together, or neither. Ends without follow() (a refusal, a time-out): nothing moves on the
  // host, and the id is free again.
  class NodeMove {
   public:
    NodeMove(NodeMove&&) noexcept = default;
    NodeMove& operator=(NodeMove&&) = delete;
    // The node acknowledged: its entry of the last scan and the client under old_id, if it is
    // still there, take new_id.
    void follow();

   private:
    friend class VelaSerialHub;
    NodeMove(VelaSerialHub& hub, std::uint8_t old_id, std::uint8_t new_id, ClientRegistry::Reservation reservation)
        : hub(&hub), old_id(old_id), new_id(new_id), reservation(std::move(reservation)) {}

    VelaSerialHub* hub;
    std::uint8_t old_id;
    std::uint8_t new_id;
    ClientRegistry::Reservation reservation;
  };
  // Raises, in this order, "can_bus_id 0 is no node's id: a node's id is 1 to 254" (or the
  // broadcast id's refusal); when a node moved to new_id would share it with another node this
  // hub knows on the bus: the gateway's running or next id as refuse_gateway_id raises
  // (compare_gateway, behind a gateway), as refuse_answered_id raises for an id another node
  // answered from since the link came up (the node's own old_id is never refused), "A client
  // already exists for node id <id> - point that client elsewhere (set_node_id), then ask again"
  // for a registered client, a kept move's new or old id as refuse_held_id
  // raises; then as refuse_while_moving does. Then holds new_id for the move ("client already
  // registered for <id>" when another move, or the gateway taking it, holds it); a node that
  // answered that it took the kept move raises "node <old_id> moved to <id> before this move: its
  // client followed it there - ask again, and the move goes from id <id>", since the request would
  // name the id it left. Checked and held
  // under the connect lock, which a scan holds from emptying its list to refilling it, and
  // registrations too.
  NodeMove begin_node_move(std::uint8_t old_id, std::uint8_t new_id, bool compare_gateway);
  // Before a move or a restart of the node on old_id, while an unconfirmed move of it is kept:
  // the node takes the requests in turn, and the answer to the first would pass for the
  // second's, or move the client after the restart. On a lone controller link (lone_link), where
  // the node answers whatever its id, the node is asked its id first ([ScanBus], 500 ms), which
  // settles every kept move (settle_late_moves_by_answer). A move still kept then raises as
  // refuse_kept_move does, sending nothing else. Returns the id the node answered when its
  // client followed it there, so that the caller's request names the node's id. Without a kept move it asks and locks nothing; with one it is refused
  // on the reader as a reply wait is, and holds the connect lock.
  std::optional<std::uint8_t> refuse_while_moving(std::uint8_t old_id);
  // How a node answers a move it took: under reply_id, with [ScanBus, new id] (names_new_id: a
  // new-style move), or with a status, 0 when it moved (an old-style move, a pushed
  // configuration).
  struct MoveConfirmation {
    int reply_id = 0;
    bool names_new_id = false;
  };
  // For a move whose wait for the node's confirmation failed after its request was written (its
  // time-out, its real-time floor, a lost link): the request may still reach the node, a busy
  // one takes it once it is free. A request that was never written is never kept. Behind a gateway
  // a move from an id that no node answered from since the link came up is not kept either: it
  // ends, holding nothing, and raises as raise_unanswered does.
  // Keeps the move, new_id held, until the node's late answer reaches the reader unawaited (the
  // client under old_id follows it, or, for a refusal, the id is free again), or until a scan or
  // connection that finds the node on either id (follow_late_moves) or the lone node's answer to
  // the question of its id (on a connection too) settles it. A client pointed elsewhere meanwhile
  // no longer follows it; the id stays held. Raises as raise_unconfirmed does.
  [[noreturn]] void keep_unconfirmed_move(NodeMove move, MoveConfirmation confirmation,
                                          const app_utils::Exception& error);
  // Reads the gateway's id, the one it takes at its next start, as read_gateway_id does for a pull.
  std::uint8_t pull_can_id();
  // Where the node on node_id comes back when it restarts, which it does on its stored
  // configuration: its stored can_bus_id, read from the node ([PullSingleParam, 1, can_bus_id],
  // 100 ms; a lone controller answers whatever its id). A cleared store reads as the default
  // record, as the node starts with it; a stored broadcast id counts as the default id, which the
  // node starts on instead. A missing reply (a node busy with a console routine, say) raises
  // vela::TimeoutException with "- the node did not tell where it comes back: no restart sent"
  // added.
  std::uint8_t pull_restart_id(std::uint8_t node_id);
  // What a restart of a node with a client holds from the question of where the node comes back
  // (pull_restart_id) until its request was written: the restart turn (restart_turn), the connect
  // lock, which the caller releases before any reply wait, and the client's move there
  // (hold_restart_move), for the caller to follow once the restart went.
  struct RestartHold {
    std::optional<ExchangeScope> turn;
    std::unique_lock<detail::StoppableRecursiveMutex> connect_lock;
    std::optional<NodeMove> move;
  };
  // Holds a restart of the node of client_id's client (read under the connect lock; empty: no
  // client to take along, and nothing is taken or asked); client_id may raise instead. A store or
  // move under the connect lock takes no turn (a connection's on_connect, the scan's move of a node
  // off the gateway's id): when one came since the question, or client_id reads otherwise once
  // the lock is taken again (a client pointed elsewhere, a client registered), the client is read
  // and its node asked again. The lock is not held while the reader routes the answer, which it
  // only tries to take.
  RestartHold hold_restart(const std::function<std::optional<std::uint8_t>()>& client_id);
  bool push_can_baudrate(CAN_Baudrate_wrapper_t::EnumType baudrate);
  CAN_Baudrate_wrapper_t::EnumType pull_can_baudrate();

  // ---- Names and versions -----------------------------------------------------------------

  // Names have at most 32 characters ("name cannot exceed 32 characters: ..."). The gateway's name:
  // refused on a link to a lone controller (refuse_on_lone_link), whose name its client reads and
  // writes.
  bool push_name(std::string_view name);
  std::string pull_name();
  // A persistent name is stored in the restart turn (restart_turn).
  bool push_node_name(std::uint8_t node, std::string_view name, bool persistent);
  // push_node_name for a caller that holds the restart turn already (a client that reads its
  // node's id in the turn).
  bool push_node_name_in_turn(std::uint8_t node, std::string_view name, bool persistent);
  std::string pull_node_name(std::uint8_t node, bool from_persistent_memory);
  std::string pull_node_version(std::uint8_t node, milliseconds timeout);

  // ---- Device operations of the updater ---------------------------------------------------

  // On a direct controller link the device is the clients' node: a restart (a reboot, a jump to
  // the bootloader with system_bootloader or update_app, an update's install) takes a client with
  // an id where the node comes back (hold_restart), refused as a node move is before the
  // request is sent; while a move of the node may still come, refused as refuse_while_moving
  // refuses. With no client that has an id, nothing is asked. In a client's packet filter or fault
  // callback, with a client that has an id, the restart runs on a thread of its own, as a
  // client's does (VelaClient::reboot), and the call returns at once; an update's result cannot
  // be awaited there (check_task_wait_allowed). Behind a gateway these restart the gateway, which
  // then runs on its stored id: the earlier one it ran on after a push of its id is free again.
  // They wait for the gateway's id turn (gateway_id_turn), so as not to come between a push of its
  // id and its record; in a client's callback they run on a thread of its own and return at once.
  void reboot();
  void jump_to_bootloader(bootlink::BootKey key);
  // The work of a restart asked on the reader (in a packet filter or fault callback), made there
  // for a thread of its own; `device` names what it restarts ("the gateway", "node 2") and `user`
  // what the user calls it on ("hub", "client"). follow gets a request whose write, under the
  // connect lock, is refused once the link's connection changed since the bytes the reader read
  // last (any open or close of the port, or a disconnect begun): the device it was asked of may be
  // gone, and a later connection is none of its. A restart
  // not sent is logged with its error; one that such a change kept back is also kept for the
  // user's next call (report_unsent_restarts), every one of them.
  std::function<void()> restart_asked_on_reader(std::string device, std::string_view user,
                                                VelaAppUpdater::restart_request_t request,
                                                std::function<void(const VelaAppUpdater::restart_request_t&)> follow);
  // On a caller's thread outside the connect lock (which a connection's own requests hold) and
  // outside an exception in flight, raises the restarts kept back by a change of the connection,
  // once: "restart of <device> not sent, asked in a packet filter or fault callback: the link's
  // connection changed before it went - restart it again (<user>.<call>)", one such sentence for
  // each, joined by "; ". Nothing elsewhere, nor when none is kept.
  void report_unsent_restarts();
  // On a thread that runs a restart asked on the reader, keeps it back when the link's connection
  // changed since it was asked; nothing elsewhere. Called where the restart fails while it holds
  // its turn, before the turn goes: a call that waits for the turn then finds the report.
  void keep_back_reader_restart();
  // Reports the kept-back restarts outside any Operation, then as the serial transport does.
  void process_background_thread_exception() override;
  // A file with a NUL byte raises app_utils::InvalidPathError before the device is asked.
  bool update_firmware(std::string_view file, bool install_app, bool with_bootloader, bool check_version);

 protected:
  // The serial transport's connection; behind a gateway then the gateway's CAN id and a scan
  // without names and versions, whose errors leave connect. Then every kept node move is settled
  // (settle_late_moves_on_connect): unlinked, the hub heard no late answer. What the device on the
  // port owed ends as far as its answers prove: the version check's answer, in turn the earliest
  // version request's still owed, ends what came before that request; behind a gateway the CAN id
  // pull, asked past the gateway's debts, gets its own answer, which ends every debt of the
  // gateway asked before it. A node's debts stay until its own answers end them.
  bool connect_impl() override;
  // Closes the port, then drops state polling, the heartbeat and the scan result.
  void disconnect_impl() override;
  // The questions whose answers the hub and its clients act on are held to the owed-answer rule
  // (AsyncPacketHandler::owed_answers): pulls of parameters, configurations, versions, faults,
  // gains and current limits. Scan answers (reply id 0) come from every node and are settled by
  // the scan and move code; a state answer is the form of every state-feed packet, so no feed
  // packet could be told from a late one, and states stay out.
  bool keeps_owed_answers(int reply_id) const override;
  // A node's fault report is no answer to its fault query: it goes to the node's client even
  // while a query waits, and pays no debt of one.
  bool pays_owed_answer(int reply_id, std::span<const std::byte> packet) const override;
  // One request per device that it answers with nothing it acts on. A motor controller's (a
  // lone one, or a node behind the gateway): a pull of no member, answered by the packet id alone,
  // which no other pull gets. The gateway's: its version; it has no member 129 and no answer of
  // its own size, so a request of its version that owes is refused until another of its
  // requests was answered or the link is connected again (whose version check and CAN id pull
  // end what the gateway owed before them); after an update's version check that took a late
  // answer, the hub reads the gateway's id itself (check_version_since).
  owed_answers_probe_t owed_answers_probe(int reply_id) const override;

 private:
  // The version text of a version answer, kept parsed as pull_version tells.
  std::string take_version(std::span<const std::byte> reply);
  // The updater's version check after the device on the port restarted: any answer of a version
  // request asked after the announcement `asked_after` (send_bytes_wait_any_answer). On a gateway
  // that then still owes a check's answer, the id it came back on is read (pull_can_id), whose
  // answer ends what the gateway was asked before it.
  std::vector<std::byte> check_version_since(std::span<const std::byte> request, milliseconds timeout,
                                             std::uint64_t asked_after);
  // Hands an unawaited packet to the client of its source; false when none takes it. A packet
  // whose filter fails is dropped, the error written, and the link stays up; the error of a
  // client's callback (ClientCallbackError) leaves for the reader's loop, which gives the link
  // up and holds the callback's error for the next send.
  bool route_packet(std::span<const std::byte> packet);
  // Notes the id a packet answers from (note_answer), and a packet that a move's watch waits for
  // (move_watch), before it is routed.
  void process_impl(const std::byte* data, std::size_t size) override;
  // Calls visit with each registered client in id order, pinned for that call only.
  void visit_clients(const std::function<void(const ClientRegistry::Pin& client)>& visit);
  // The polling function: every client's refresh_state, errors written and passed over.
  void poll_clients();
  // The updater's restart of the device on the port (VelaAppUpdater::restart_fn). On the reader,
  // behind a gateway or with a client that has an id, it runs on a thread of its own
  // (restarts_off_reader). A lone
  // controller's restart that went ends what it cut for each client (SerialHubClient::restarted).
  void follow_device_restart(const VelaAppUpdater::restart_request_t& request);
  // The id of the first client in id order that has one.
  std::optional<std::uint8_t> first_client_with_id();
  // Install or remove the polling function and the heartbeat, as their settings decide.
  void switch_polling(bool on);
  void switch_heartbeat(bool on);
  // Sends a request to the device on the port or to a node and checks the status rule.
  bool send_wait_ok(std::span<const std::byte> message, const int* reply_id);
  // The same, telling what was written (send_bytes_wait_reply).
  bool send_wait_ok(std::span<const std::byte> message, const int* reply_id, call_writes_t& written);
  // The request with a name in its last 32 bytes, after the length check.
  static std::vector<std::byte> name_request(std::vector<std::byte> head, std::string_view name);
  // push_can_id onto the id the node is on: its stored can_bus_id becomes that id ([PushSingleParam,
  // store, can_bus_id, id], 500 ms), so that it comes back there; true when the node stored it.
  // Refused as refuse_while_moving refuses while a move of the node is kept.
  bool store_node_id(std::uint8_t node_id);
  // The requests of a node's move, new style then old style (await_move_confirmation); its client
  // follows when the node took it. Without move, the move goes on as the kept one. The wait for the
  // node's sample turn counts against the first request's 500 ms (take_move_samples_turn).
  bool send_node_move(std::uint8_t old_id, std::uint8_t new_id, std::optional<NodeMove>& move);
  // On a lone link: asks the node its id ([ScanBus], 500 ms), settles the kept move by the answer
  // (settle_late_moves_by_answer) and points the client at the answered id, which it returns.
  // A node that answers nothing is not moved: refused as refuse_kept_move refuses while a move of
  // it is kept, else with "the node answered no id, and a lone node takes a move only from its
  // own id: no move sent - try again once the node answers".
  std::uint8_t find_lone_node(std::uint8_t client_id);
  // Raises "node <old_id> may still move to <id> - no other move until it confirms or a scan
  // finds it" (behind a gateway) or "the node may still move to <id> - no other move until it
  // confirms or answers its id" (on a lone link) while a move of the node on old_id is kept.
  void refuse_kept_move(std::uint8_t old_id) const;
  // The wait's error with "- node <old_id> may still move to <new_id> - its client follows it when
  // it confirms" ("- the node ..." on a lone link) added, as a TimeoutException when it was one.
  [[noreturn]] void raise_unconfirmed(const app_utils::Exception& error, std::uint8_t old_id,
                                      std::uint8_t new_id) const;
  // How the errors of a kept move name the node on old_id: "node <old_id>", or on a lone link,
  // whose node takes requests whatever the client's id, "the node".
  std::string moving_node(std::uint8_t old_id) const;
  // On connecting to a lone node with kept moves: it is asked its id, and settles them by its
  // answer (settle_late_moves_by_answer); a node that answers nothing keeps them (behind a gateway
  // the connection's scan settles them).
  void settle_late_moves_on_connect();
  // Settles the unconfirmed moves that an unawaited packet answers: followed when the node took
  // the move, ended when it refused it.
  void settle_late_moves(int reply_id, std::span<const std::byte> packet);
  // Settles every kept move by a scan's answers: followed when the node answered from the new id
  // and none from the old one, ended when one answered from the old id, and kept when none
  // answered from either (a busy node answers nothing, and takes the move once it is free).
  void follow_late_moves(const std::vector<std::uint8_t>& scanned_ids);
  // Sends a move's request and returns the node's answer (500 ms a wait, the first counting the
  // wait for its turn at the answer's id, and what the move waited for from `started` before),
  // setting `written` as send_bytes_wait_reply does.
  // Behind a gateway a scan answer that names neither id is another node's late answer to a scan
  // it missed, passed over; after one naming old_id the node tells where it is
  // (where_a_moving_node_is).
  std::vector<std::byte> send_move_request(std::span<const std::byte> message, MoveConfirmation confirmation,
                                           std::uint8_t old_id, std::uint8_t new_id, call_writes_t& written,
                                           const call_start_t& started);
  // After a scan answer naming old_id, in the move's exchange: the move's answer [0, new_id] when
  // it is queued, else the node is asked its live can_bus_id on old_id ([PullSingleParam, 0,
  // can_bus_id]) and whichever comes first within 500 ms tells: [0, new_id] is the move's answer
  // (the question's answer is then owed, not awaited); an answer from old_id, or none, leaves the
  // node on old_id (old firmware, a refused store), and the scan answer is returned. The 500 ms
  // count from the question's wait for its turn (another thread's pull of the parameter may hold
  // it): a turn that comes later leaves the question unasked, as told nothing in time. A question
  // that the owed-answer rule refuses raises, with nothing asked. its_nodes(packet) passes over
  // (and settles) the scan answers of other nodes.
  std::vector<std::byte> where_a_moving_node_is(MoveConfirmation confirmation, std::uint8_t old_id,
                                                std::uint8_t new_id, std::vector<std::byte> scan_answer,
                                                const std::function<bool(const std::vector<std::byte>&)>& its_nodes);
  // Sends a move's request and awaits the node's confirmation (500 ms). A wait that fails once
  // the request was written keeps the move (keep_unconfirmed_move), or without move keeps the kept
  // one on, completed by the answer to this request, and raises so; an error before the write
  // leaves as it came, and nothing kept changes.
  std::vector<std::byte> await_move_confirmation(std::optional<NodeMove>& move, std::uint8_t old_id,
                                                 std::uint8_t new_id, std::span<const std::byte> message,
                                                 MoveConfirmation confirmation, const call_start_t& started);
  // The node's sample turn for its move, ending a collection that nothing waits for at once; it
  // must come within the move's first 500 ms from `start`, else vela::TimeoutException ("<samples'
  // id> timed out after 500ms waiting for the turn of <samples' id>, which a collection of node
  // <old_id>'s samples holds: no move sent - ask again once it ended").
  ExchangeScope take_move_samples_turn(std::uint8_t old_id, const clock_time_t& start);
  // The ids a scan's nodes answered, sorted, and whether they name an id twice or both ids of a
  // move kept as the scan began.
  struct ScanAnswers {
    std::vector<std::uint8_t> ids;
    bool ambiguous = false;
  };
  // Sends a scan request and collects the answers until 500 ms pass quietly, less one of the two
  // answers of a node that confirms its kept move during the scan.
  ScanAnswers collect_scan_answers();
  struct KeptMoveIds {
    std::uint8_t old_id;
    std::uint8_t new_id;
    bool confirmed_by_scan_answer;  // a new-style move
  };
  // What ends a kept move, as its refusals end: behind a gateway "until it confirms, or a scan
  // finds it on id <old> or <new> - should node <old> be gone, only a new hub object ends its
  // move" (a reconnection keeps it); on a lone link "until it confirms or answers its id".
  std::string kept_move_settles(const KeptMoveIds& kept) const;
  // The ids of the moves kept now.
  std::vector<KeptMoveIds> kept_move_ids() const;
  // The unconfirmed move of the node on old_id, when one is kept.
  std::optional<KeptMoveIds> kept_move_of(std::uint8_t old_id) const;
  // The lone controller's answer to [ScanBus], its id; empty when it gave none within 500 ms.
  std::optional<std::uint8_t> ask_node_its_id();
  // Settles every kept move by the id the lone controller answered: its client follows when it is
  // the move's new id, and the move ends otherwise. True when the move of the node on old_id was
  // followed.
  bool settle_late_moves_by_answer(std::uint8_t answered_id, std::uint8_t old_id);
  // Steps of the scan after the answers were collected.
  void check_scanned_ids_unique();
  // The kept move that holds new_id against a move from old_id: one of a node other than the one
  // on old_id going to new_id; for a node's move (moves_a_node: old_id unknown_node_id for the
  // gateway) behind a gateway, also another one coming from new_id. None when no kept move does.
  std::optional<KeptMoveIds> kept_move_holding(std::uint8_t old_id, std::uint8_t new_id, bool moves_a_node) const;
  // Raises "id <id> is held for node <n>, which may still move there - no other node goes there "
  // + kept_move_settles() when kept_move_holding finds a move going to new_id, "... which may still
  // be there - ..." when it finds one coming from it.
  void refuse_held_id(std::uint8_t old_id, std::uint8_t new_id, bool moves_a_node = false) const;
  // Refuses a client's pointing from old_id to new_id: onto one of the gateway's ids as
  // refuse_gateway_id raises (nothing when new_id is old_id), then as refuse_held_id raises.
  void refuse_pointing(std::uint8_t old_id, std::uint8_t new_id) const;
  void complete_scanned_nodes(bool with_name, bool with_version);
  // Holds the move of the client on client_id to restart_id, where its node comes back, as
  // begin_node_move does (refusing so), when the client is not there: the client follows the node
  // wherever it was, a user's id that named no node included; nothing for a client without an id
  // (on a lone controller, which it reaches all the same), nor on a lone link where another client
  // is on restart_id already. Another node on restart_id (one that answered from it since the link
  // came up) raises "node <client_id> would restart on id <restart_id>, where another node is: no
  // restart sent - push_node_id(<client_id>) stores the id it is on, or move the other node off id
  // <restart_id> - or, should that node be gone, connect the link again once every node is idle";
  // a client's, "... where a client is registered: ..."; the gateway's running or next id, "node
  // <client_id> would restart on id <restart_id>, the gateway's id[, which <when>]: no restart sent -
  // push_node_id(<client_id>) stores the id it is on, or <step>" (gateway_hold_of).
  void hold_restart_move(RestartHold& hold, std::uint8_t client_id, std::uint8_t restart_id);
  // The gateway's ids as the hub knows them: the one it runs on, or the ones it may run on (a push
  // of its id until its restart, and the ids connections read meanwhile: GatewayIdNotes), and the
  // one it takes at its next start (gateway_info.id), which it runs on once a hub restarted it.
  struct GatewayIds {
    std::bitset<256> may_run_on;  // never empty
    std::uint8_t next;
    bool restart_unread;  // a hub restarted it and read no id since (GatewayIdNotes)
    bool holds(std::uint8_t id) const { return id == next || may_run_on.test(id); }
  };
  GatewayIds gateway_ids() const;
  // How a push of the gateway's id ended: stored (answered), or written with no answer, which the
  // gateway may have stored or never got.
  enum class GatewayIdPush { stored, unanswered };
  // Records a push of the gateway's id as the one it takes at its next start, the id it ran on
  // held as one it may run on until its restart. Unanswered, the id it stored before is held so
  // too, as it may take that one instead, until the hub's restart of it and then a read tell.
  void note_gateway_id_push(std::uint8_t id, GatewayIdPush push);
  // Whether the last push of the gateway's id got no answer and no read of its id was answered
  // since: an answer that comes may be that push's, late.
  bool gateway_push_answer_owed() const;
  // How the gateway holds an id against a node's move, push or restart: what it does with it (empty
  // when it runs on it and keeps it, else "it runs on until its restart" or "it takes at its next
  // start") and the step that frees it.
  struct GatewayHold {
    std::string when;
    std::string step;
  };
  // Behind a gateway, how it holds the id, when it runs on it or takes it at its next start; nothing
  // before the hub's link read the gateway's id.
  std::optional<GatewayHold> gateway_hold_of(std::uint8_t id) const;
  // Raises "id <id> is already assigned to the gateway" with gateway_hold_of's words when it holds
  // the id: "- hub.push_can_id(<another id>), then hub.reboot() and hub.pull_can_id() move the
  // gateway off it" for the id it runs on and keeps (the id it stored, too, once a hub restarted it,
  // though no read of its id followed yet; ", the id it may run on until its restart and takes at
  // its next start" before that step while it may run on several), ", the id it runs on until its
  // restart - hub.reboot() restarts the gateway on id <next> and hub.pull_can_id() then reads the
  // id it runs on" (", the id it may run on ..." while it may run on several), or ", the id it
  // takes at its next start - hub.push_can_id(<running>) keeps the gateway on id <running>" (while
  // it may run on several, "- hub.push_can_id(<another id>) stores another id in its place"). While
  // the link is down the id it takes next is refused with the step that moves the gateway off it:
  // the connection any step needs reads the id again, holding it as one the gateway may run on.
  void refuse_gateway_id(std::uint8_t id) const;
  // The gateway's id turn: a push of its id holds it from its read of a restart that no hub read
  // to its record of the pushed id, and a restart behind a gateway around its request and its note
  // (note_gateway_restart). A restart sent between that read and the push's request would bring the
  // gateway back on the id it stored before, which the next read of its id would take for the
  // pushed one, freeing the id it runs on. Taken before the connect lock, which a push waits for in
  // the turn: under it, only when free, else it raises, for a restart, "a push of the gateway's id
  // or a restart of it on another thread holds their turn, and a push may wait in it for the
  // connect lock that this thread holds: no restart sent - restart once the lock is released"
  // (which of the two holds it cannot be told), and for a push (use store) the same ending "no id
  // sent - push it once the lock is released". Refused on the reader as a reply wait is
  // (check_reply_wait_allowed).
  ExchangeScope gateway_id_turn(RestartTurnUse use);
  // How a read of the gateway's id came: a pull of it, or a connection's, which the gateway may
  // answer after a restart by other means, or another device on the port.
  enum class GatewayIdRead { pull, connection };
  // Reads the gateway's id and keeps it as the one it takes at its next start. After a hub's
  // restart of the gateway it is the one it runs on, and ends the record of the ones it ran on
  // before; a connection's read while that record lasts adds the id to it (GatewayIdNotes).
  std::uint8_t read_gateway_id(GatewayIdRead read);
  // The gateway restarted, by a hub's own restart of it (this hub object's or another's of this
  // process on the port): the next read of its id (pull_can_id, a connection's too) is the id it
  // runs on.
  void note_gateway_restart();
  // Whether a hub restarted the gateway and no hub has read its id since.
  bool gateway_restart_unread() const;
  // Refuses a call that reads or writes the gateway's own configuration on a link to a lone
  // controller, whose members of those numbers are others: "<call> reads or writes the gateway's
  // configuration, and this link ends at a motor controller: no request sent - <instead>". On the
  // reader inside a client's callback it is refused as a reply wait is (check_reply_wait_allowed).
  void refuse_on_lone_link(std::string_view call, std::string_view instead) const;
  // Behind a gateway, whether a node answered from the id since the link came up (answered_ids);
  // false on a lone link, which has one node whatever its ids.
  bool has_answered_from(std::uint8_t id) const;
  // Raises "id <id> is already assigned: node <id> answered from it since the link came up - it
  // stays taken until a move of that node by this hub is confirmed, or until the link is connected
  // again once every node is idle, which ends it for a node moved by other means too" when
  // has_answered_from(id).
  void refuse_answered_id(std::uint8_t id) const;
  // Notes the id that the packet, just received, comes from: a node's wrapped packet, or a scan
  // answer (a new-style move's confirmation among them). On the reader, for every packet; no lock.
  void note_answer(std::span<const std::byte> packet);
  // For a move from an id that no node answered from since the link came up: its wait's error,
  // a time-out as "no node answered from id <old> since the link came up, nor the move from id
  // <old> to <new> in time: the move is not kept, and holds no id" (a TimeoutException), any
  // other error with that added.
  [[noreturn]] void raise_unanswered(const app_utils::Exception& error, std::uint8_t old_id,
                                     std::uint8_t new_id) const;

  // The user's settings of polling and of the heartbeat, which the scopes suspend. Polling is
  // judged on its thread: another thread's switch off may end the thread that a switch on
  // found running. The heartbeat runs on the reader, which an installed function keeps and no
  // switch ends, so its function tells.
  SuspendableSetting polling_setting{[this](bool on) { switch_polling(on); }, [this] { return polling_runs(); }};
  SuspendableSetting heartbeat_setting{[this](bool on) { switch_heartbeat(on); },
                                       [this] { return has_run_in_loop_func(); }};
  std::atomic<bool> auto_heartbeat{true};
  std::atomic<bool> id_auto_mapping{true};
  // The stores and moves made under the connect lock, which take no restart turn; changed and read
  // under that lock.
  std::uint64_t stores_under_connect_lock = 0;
  // Whether the last connection was to a lone controller (lone_link).
  std::atomic<bool> last_link_lone{false};
  // Guards the gateway record and the scan result.
  mutable std::mutex bus_mutex;
  // The ids the gateway may still run on after a hub of this process pushed it another, and whether
  // a hub restarted it since, are kept by port for every hub object (GatewayIdNotes): a second hub
  // may connect before the gateway's next start. Only a hub's own restart of the gateway, then a
  // read of its id, ends their hold: the gateway answers its live configuration, which after a
  // start is what it runs on. A reconnection may come without a restart, or after one by other
  // means, or with another device on the port: its read adds the id it answers to them. The hub
  // cannot know that the gateway runs on another than the id it reads (pull_can_id) when the push
  // came from another program, or while the gateway was on another port.
  bus_node_info_t gateway_info;       // bus_mutex
  bool push_answer_owed = false;      // bus_mutex (gateway_push_answer_owed)
  bus_state_t scanned_vela_nodes;     // bus_mutex
  // Behind a gateway, the ids that a node answered from since the link came up: a scan answer, a
  // packet from the node, a move's confirmation. Each is held against other nodes' moves, the
  // gateway's id and other nodes' restarts until its node confirms a move away (its old id leaves,
  // its new one comes) or the link is connected again, whose scan starts it afresh. A missed
  // answer frees nothing: a busy node misses scans. Marked by the reader as packets arrive.
  NodeIdSet answered_ids;
  // The ids a node left by a move the hub followed, to which nothing was sent since: a packet from
  // one is that node's, sent before it moved, and read late (note_answer). Mutable: every message
  // passes the const validate_message_pre_send, the one place that sees them all.
  mutable NodeIdSet left_ids;
  ClientRegistry clients;
  // A move whose node did not confirm in time, with the answer that completes it.
  struct LateMove {
    NodeMove move;
    MoveConfirmation confirmation;
  };
  // The moves kept, each holding its new id in the registry: after the registry, so that they
  // end before it. At most one per node (old id).
  mutable std::mutex late_moves_mutex;
  std::list<LateMove> late_moves;     // late_moves_mutex
  // Takes the kept moves that picks(move) picks out of the list, for the caller to follow or end
  // without the list's lock: following takes the scan's and the registry's locks, and so does
  // letting go of a held id.
  template <class Picks>
  std::list<LateMove> take_late_moves(const Picks& picks);
  // What a move behind the gateway waits for, from its request on (send_move_request): the scan
  // answer (reply id `confirmation`) [0, new_id], or once its node answered from its old id the
  // answer of reply id `question` (where_a_moving_node_is). The first that the reader routes is
  // noted in `seen` before it is queued, for a wait on both. At most one at a time: the move holds
  // the scan answers' exchange.
  struct MoveWatch {
    enum Seen : int { none, question_answered, moved };
    std::atomic<int> confirmation{-1};  // -1: no watch
    std::atomic<int> question{-1};      // -1: none asked
    std::atomic<int> new_id{-1};
    std::atomic<int> seen{none};
  };
  MoveWatch move_watch;
  std::unique_ptr<VelaAppUpdater> updater;
  // The restarts of the device on the port asked on the reader (follow_device_restart).
  TaskThreads restarts_off_reader;
  // The sentences of the restarts asked on the reader that a change of the connection kept back,
  // for the user's next call; the flag lets every send look without the lock.
  std::mutex unsent_restarts_mutex;
  std::vector<std::string> unsent_restarts;  // unsent_restarts_mutex
  std::atomic<bool> has_unsent_restarts{false};
};

}  // namespace vela
