// The host-side object of one actuator node, reached directly on a serial port or behind a
// gateway: connection, the request paths every operation sends through, motion commands, the
// live data (state feed, states, samples, faults), the configuration transfer with its
// caches and files, single-parameter shortcuts, and the operations that forward to the
// serial hub and to the node's firmware updater.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "app_utils/circular_vector.h"
#include "app_utils/record_enums.h"
#include "app_utils/reflexio_view.h"
#include "app_utils/units.h"
#include "app_utils/vela_packet_id.h"
#include "bootlink/boot_flag.h"
#include "common/version_info.h"
#include "vela/callback_slot.h"
#include "vela/hfi_l_sample.h"
#include "vela/serial_hub_client.h"
#include "vela/vela_app_updater.h"
#include "vela/vela_serial_hub.h"
#include "vela_mc/feed_state.h"
#include "vela_mc/mc_sample.h"
#include "vela_mc/vela_mc_conf.h"

namespace vela {

// Held through a shared pointer by its users; never copied. Several clients share one hub, one
// per node behind a gateway. The client owns no thread: its operations run on the caller's
// thread, while the hub's background reader hands it the node's unawaited packets
// (packet_reception_filter) and the hub's polling thread calls refresh_state.
//
// Time-outs are milliseconds: 0 sends without waiting; a positive one raises
// vela::TimeoutException when the reply does not come; a negative one waits its magnitude and
// then gives an empty reply (false for commands).
//
// Every operation may run on several threads at once. Requests and their replies are
// matched by the hub's transport, which runs one exchange per reply id at a time. Two more
// kinds of call run one at a time per client, as exchanges of the node's ids: sample
// collections and id moves (their samples carry nothing to match them by), and a push of the
// configuration beside the node's configuration pulls and console commands (the node cannot
// take a whole configuration while it sends such an answer). The members
// that operations write are guarded by two locks, and getters return copies:
// - live_mutex: the live data, which the hub's threads write (the states, samples, inductance
//   samples, sensor words and the fault members) and the editor configuration, whose
//   hfi_samples the reader uses;
// - conf_mutex: the connected version, the last pulled name, the stale masks, the
//   configuration caches and their history.
// Neither is held while a call into the hub or the transport is made or while the other is
// taken, and the fault callback is called without them.
class VelaClient final : public SerialHubClient, public std::enable_shared_from_this<VelaClient> {
 public:
  using milliseconds = std::chrono::milliseconds;
  using config_mask_t = vela_mc_conf_t::mask_type;
  // An exclusion mask over the members of feed_state_t: a set bit leaves the member out.
  using feed_mask_t = feed_state_t::mask_type;
  using fault_t = FaultType_wrapper_t::EnumType;
  using fault_callback_t = std::function<void(fault_t)>;

  // One entry of the state history: seconds since the hub transport's start, and the state.
  struct timed_state_t {
    units::time::second_t time{0.0F};
    feed_state_t state;
  };
  // One fault change: the hub transport's clock when it was seen, and the new fault.
  struct fault_history_entry_t {
    AsyncPacketHandler::time_point time;
    fault_t fault = FaultType_wrapper_t::NoFault;
  };
  // One pull into a configuration cache: the hub transport's clock, the cache pulled into
  // (the cache itself, not a copy), the storage (true: flash) and a text (empty).
  struct history_entry_t {
    AsyncPacketHandler::time_point time;
    std::shared_ptr<vela_mc_conf_t> configuration;
    bool stored = false;
    std::string text;
  };

  // The feed carries board_temp, input_current, dutycycle, speed, input_voltage, fault,
  // position, input_power and timestamp unless told otherwise (02 BF 1F on the wire).
  static constexpr feed_mask_t default_feed_mask{0x1F'BF'02ULL};
  // The reply time-out of the client's short exchanges: state requests, the feed
  // configuration, persisting the configuration.
  static constexpr milliseconds default_reply_timeout{100};
  // The feed frequency a client starts with, until a configured one is acknowledged.
  static constexpr units::frequency::hertz_t default_state_feed_freq{50.0F};
  static constexpr std::size_t default_sample_capacity = 2000;
  static constexpr std::size_t default_hfi_sample_capacity = 1000;

  // Suspends the node's state feed and the hub's state polling for its lifetime. Scopes of any
  // thread may overlap: the node's feed stays off while any of them lives. The first to begin
  // stops a feed that may run: one the user started, or, before the user set the feed, one
  // whose states come, once their time stamps show its rate (it waits for them while they
  // come, a few feed periods at most) or its configured rate is known; a feed of neither stays
  // on, as nothing could give it back as it was. When the last ends, whether normally or by an
  // error, the node gets the feed as the user has it set then: nothing when the user turned it
  // off, else the feed's mask and frequency when the feed was stopped or the user started it
  // meanwhile: the kept frequency for the user's feed, and for a feed the node ran by itself
  // the rate its states' time stamps showed (else its configured rate); a pushed
  // state_feed_freq of 0 the node took ends that feed. An error of that resend
  // propagates, unless the scope ends while an error is propagating; polling then
  // resumes as the user has it set. On the hub's reader (a fault callback) the scope waits for
  // nothing: it sends without waiting, or leaves the packets to the thread that is switching
  // the feed. Used around exchanges that state packets must not disturb. Another thread's start
  // of the feed waits for the last scope's end as for a lock: a scope's holder must not wait
  // for such a thread, as it would wait for itself. The scope is one call of several requests
  // (VelaSerialHub::Operation) for its whole life: a restart kept back is reported as it begins,
  // before the feed stops, never at the feed's return after the scope's own exchanges went.
  class FeedOffContext {
   public:
    explicit FeedOffContext(VelaClient& client);
    ~FeedOffContext() noexcept(false);
    FeedOffContext(const FeedOffContext&) = delete;
    FeedOffContext& operator=(const FeedOffContext&) = delete;

   private:
    VelaSerialHub::Operation operation;  // first: nothing is sent before its report
    VelaSerialHub::PollingOffContext polling_off;
    VelaClient& client;
    int errors_in_flight;  // at construction, to tell an ending by error
  };

  // Takes over the hub, or makes one of its own for the empty port name (connecting then takes
  // the first listed port whose device passes the version check), and registers with it under
  // node_id (255: none assigned yet). Throws "client already registered for <id>" when the
  // hub has a client for that id.
  VelaClient(std::shared_ptr<VelaSerialHub> hub, std::uint8_t node_id);
  explicit VelaClient(std::uint8_t node_id);
  // Unregisters first, so that no hub thread is inside a call to this client once its members
  // go. Python callers release the interpreter lock around the destruction. Destroyed inside
  // a call of the hub's own threads (its fault callback), it leaves its hub reference to
  // another thread, so that a hub it alone held does not end under that hub's thread.
  ~VelaClient();

  // ---- Identity ---------------------------------------------------------------------------

  // Changes the node id and moves the client's registration with it. Throws "client already
  // registered for <id>", changing nothing, when another client of the hub has that id, and,
  // behind a gateway, for one of the gateway's ids as VelaSerialHub::reassign_client refuses. The
  // new node's state_feed_freq counts as unknown, and no console routine of the client's as
  // running there. A kept move of the node it left stays kept, its id held, and the client no
  // longer follows it (VelaSerialHub::reassign_client).
  void set_node_id(std::uint8_t node_id);
  std::shared_ptr<VelaSerialHub> get_serial_hub() const { return serial_hub; }
  VelaSerialHub& get_vela_hub() const { return hub; }
  bool has_direct_vela_mc_connection() const;
  // The hub's verbosity, shared by every client of the hub.
  bool get_verbose() const;
  void set_verbose(bool on);

  // ---- Connection -------------------------------------------------------------------------

  // Connects the hub when it is not connected (false when that fails); after such a connection
  // the node's state_feed_freq counts as unknown, and its console routines as ended. Behind a
  // gateway an unassigned client takes the first scanned node without a client ("no vela
  // instance found" for an empty scan, "no available vela instance" when every node has one),
  // then the node's version is read (100 ms). The version text ends at its first NUL
  // character; an empty one raises "node <id> answered its version request without a version".
  // A feed that a suspension's end failed to give back (a disconnect in a transfer, say) is
  // then sent again (100 ms per packet), unless the user stopped it meanwhile. One call of
  // several requests (VelaSerialHub::Operation): a restart kept back is reported before the hub
  // connects.
  bool connect();
  // Disconnects the hub, and so every client on it.
  void disconnect(bool stop_auto_connect);
  bool is_connected() const;
  std::string get_connected_version() const;
  version_info_t get_connected_app_info() const;

  // ---- Request paths (payloads start with the packet id) ----------------------------------

  // Time-out 0: sends without waiting and returns true. Otherwise send_bytes_wait_ok.
  bool send_bytes(std::span<const std::byte> payload, milliseconds timeout);
  // The node's reply without the gateway wrap; without reply_id the reply id follows the
  // payload's packet id and the node.
  std::vector<std::byte> send_bytes_wait_reply(std::span<const std::byte> payload, const int* reply_id,
                                               milliseconds timeout);
  std::vector<std::byte> send_bytes_wait_reply(std::span<const std::byte> payload, milliseconds timeout);
  // True when the reply has at least two bytes and the second (the status) is 0.
  bool send_bytes_wait_ok(std::span<const std::byte> payload, const int* reply_id, milliseconds timeout);
  bool send_bytes_wait_ok(std::span<const std::byte> payload, milliseconds timeout);
  // node × 256 + id behind a gateway, id alone on a direct controller link.
  int make_reply_id(std::uint8_t node, VelaPacketID_wrapper_t::EnumType id) const;
  int make_reply_id(VelaPacketID_wrapper_t::EnumType id) const;
  // Starts the hub's heartbeat when none runs and its automatic heartbeat is on.
  void start_heartbeat_if_needed();

  // ---- Forwarding operations --------------------------------------------------------------

  bool push_name(std::string_view name, bool persistent);
  // The node's name, also kept as the last pulled name.
  std::string pull_name(bool from_persistent_memory);
  // The last pulled name (empty before the first pull); nothing is sent.
  std::string get_name() const;
  std::string pull_version(milliseconds timeout);
  std::vector<std::string> send_ascii_command(std::string_view text, milliseconds timeout);
  std::vector<std::string> pop_ascii_command_replies();
  // After a restart the cached live configuration no longer holds: reboot and update_firmware
  // mark it stale. A path with a NUL byte raises app_utils::InvalidPathError before either.
  // The node restarts on its stored CAN id: reboot, a jump to the bootloader (system_bootloader,
  // update_app) and an update's install first ask the node its stored id (100 ms; a missing
  // answer raises vela::TimeoutException, nothing restarted), and when it comes back on another
  // id than the client's, move the client there with it, refused as a node move is before the
  // restart's request is sent (VelaSerialHub::hold_restart). A lone client without an id
  // asks nothing.
  // In a packet filter or fault callback, on the reader that routes the answer, a client with an
  // id restarts on a thread of its own, which holds a share of the client (a client not owned by a
  // std::shared_ptr is refused there), and the call returns at once: the node is asked there as on
  // any other thread, and the restart goes once it answered, the client following it then. Until
  // then the node is where the client is. A refusal, a node that answers nothing, or a client
  // pointed at another node meanwhile (set_node_id, as on any thread: "the client was pointed at
  // node <id> before its node was asked") sends no restart; the error is written to the hub's log. An
  // update, whose result it would be, is refused there (VelaSerialHub::check_task_wait_allowed).
  // While a move of the node may still come, each waits until the node shows where it went, as
  // another move does (VelaSerialHub::refuse_while_moving): its confirmation after the restart
  // would take the client away from where the node restarted.
  // From the question until the client followed, the hub's restart turn is held
  // (VelaSerialHub::restart_turn): a store, a pushed id, a clear or an id move on another thread
  // waits for it, and comes wholly before the question or wholly after the restart; one under the
  // connect lock (on_connect, a scan's move off the gateway's id) takes no turn, and the node is
  // asked again when one came since the question (VelaSerialHub::hold_restart). A restart
  // under the connect lock takes the turn only when it is free, and is refused while another
  // thread holds it (VelaSerialHub::restart_turn). The connect lock is held while the node's answer
  // is read again and the request written, never across a reply wait: set_node_id, registrations
  // and scans go while an install awaits the node's refusal. A restart that went ends the
  // collection of samples it cut.
  void reboot();
  void jump_to_bootloader(bootlink::BootKey key);
  // Restarts the node in its system bootloader, reached through the node's own USB port.
  void reboot_in_dfu();
  bool update_firmware(std::string_view path, bool install_app, bool with_bootloader, bool check_version);

  // ---- Motion commands --------------------------------------------------------------------

  // Each sends [packet id, value as float, 1] with a non-zero time-out (the 1 asks for an
  // acknowledgement, true when it reports success) or [packet id, value] with 0 (true once
  // handed to the transport). All but release_motor start the heartbeat when needed. A value
  // that is not finite raises "the <argument> must be finite, not <value>" before anything is
  // sent.
  bool command_position(units::angle::degree_t position, milliseconds timeout);
  bool set_torque(units::torque::newton_meter_t torque, milliseconds timeout);
  bool command_speed(units::angular_velocity::rpm_t speed, milliseconds timeout);
  bool command_dutycycle(units::dutycycle_dim::dutycycle_t dutycycle, milliseconds timeout);
  bool command_current(units::current::ampere_t current, milliseconds timeout);
  bool command_brake_current(units::current::ampere_t current, milliseconds timeout);
  bool release_motor(milliseconds timeout);
  // command_current(0 A, timeout).
  bool stop(milliseconds timeout);

  // ---- State feed -------------------------------------------------------------------------

  // With a mask: installs it on the node (which stops the feed) and keeps it once
  // acknowledged. Then sends the frequency: the given one, or, when it is negative or NaN and
  // the feed may run (node_feed_may_run), the kept one (a negative frequency leaves the
  // node's feed off). A frequency above 0 is kept once acknowledged. False at the first packet
  // not acknowledged (100 ms each). State polling is suspended meanwhile. While a feed-off
  // scope holds the node's feed off, a stop and a mask go to the node at once, and a
  // frequency above 0 is kept: the call waits until the last scope ends and answers with the
  // node's acknowledgement of the feed that end starts; made inside a scope of the calling
  // thread's own, it returns true at once, and the scopes' end starts the feed and raises that
  // start's error. Refused on the hub's reader.
  bool configure_state_feed(units::frequency::hertz_t frequency, const feed_mask_t* mask);
  // Changes the mask, leaving the feed running (at the kept frequency) or stopped.
  bool configure_state_feed(const feed_mask_t& mask);
  // Resends the kept mask and frequency.
  bool configure_state_feed();
  // Sends frequency 0; the kept frequency stays for the next configure_state_feed().
  bool stop_state_feed();
  // Asks the node for its feed configuration (100 ms) and writes the mask on the standard
  // output as 22 digits, index 21 first. A reply of the id and three mask bytes carries no
  // frequency: it is then NaN. Other reply lengths below 8 raise app_utils::Exception.
  void pull_feed_state_conf(units::frequency::hertz_t& frequency, feed_mask_t& mask);
  // Whether the latest fed state is at most one feed period (at least 100 ms) old; also
  // within the first such window after the transport's start.
  bool is_state_feed_active() const;
  // The kept frequency: the default, then the user's last one above 0, or a pushed
  // state_feed_freq above 0 that the node acted on (its configured rate was known to differ)
  // once acknowledged, whichever came later.
  units::frequency::hertz_t get_state_feed_freq() const;
  FeedOffContext make_feed_off_context();

  // ---- States -----------------------------------------------------------------------------

  // Requests one state (100 ms) and reads the members the view carries into its record. The
  // node answers with its own feed mask, which the view's mask must equal. Raises the record
  // reader's errors for a reply that is too short, and reflexio::DeserializationException,
  // before any member is read, for one that is longer than the view's members.
  void pull_state(reflexio::reflexio_view<feed_state_t>& view);
  // The same into a view of its own, with the given mask or the feed mask.
  reflexio::reflexio_fat_view<feed_state_t> pull_state(const feed_mask_t* mask);
  // The newest state filed, or the default record (floats NaN) when there is none.
  feed_state_t get_latest_state() const;
  units::time::second_t get_latest_state_time() const;
  circular_vector_t<timed_state_t> collected_states() const;
  // Seconds of states the history holds at the feed frequency.
  units::time::second_t feed_state_history() const;
  // Room for `duration` of states at the feed frequency; a duration giving no entry only
  // empties the history. A negative or non-finite duration, or one beyond 10 million
  // entries, raises app_utils::Exception.
  void set_feed_state_history(units::time::second_t duration);
  // Empties the history; a non-zero count also becomes its capacity.
  void reset_states(std::size_t entries);

  // ---- Samples ----------------------------------------------------------------------------

  // Sends the sample request with the feed off; the samples then arrive as packets, and the
  // first of them empties the collected ones when `clear`. Waits first while another thread
  // collects samples of the node or moves its id (the node's sample turn). On the hub's
  // reader, which cannot wait for them, it takes the turn only when it is free, and raises
  // app_utils::Exception, sending nothing, while another thread holds it ("a request of
  // <samples' id> cannot wait on the reader for the one of another thread to get its reply - send
  // it again once that request has its reply or gave up, or from another thread").
  // The client then holds the turn until num_samples samples of its request came, or for as
  // long as collect_samples would have waited for them: another thread's collection waits for
  // them meanwhile, a second collect_samples_async of another thread too. The next collection
  // of the calling thread ends that hold, as do a move of the node's id (of any thread; it
  // leaves at once), disconnect, reboot and the client's end.
  void collect_samples_async(const mc_sample_spec_t& spec, bool clear);
  // The same, then waits until num_samples samples of this request have arrived (those
  // collected before it do not count) or at most about 10 s of real time; returns the
  // collected samples either way, with `clear` none of those collected before it; a restart of
  // the node that went meanwhile (reboot, a jump to the bootloader, an install) ends the wait
  // with what came: the node's sampler stopped. Holds the
  // node's sample turn from before its request to its end: collections of one client, and
  // moves of its node's id, run one at a time, first come, first served, but for a move that
  // ends a kept collection (VelaSerialHub::samples_exchange_id). The turn must come within the
  // reply time-out (500 ms on the hub's clock) from the call's start, else the call raises
  // vela::TimeoutException (raise_samples_turn_over's text) with nothing sent. Refused on the
  // hub's reader.
  circular_vector_t<mc_sample_t> collect_samples(const mc_sample_spec_t& spec, bool clear);
  // Immediate sampling of num_samples samples, one every step + 1 control cycles (step 0:
  // every cycle), sent as soon as taken; the earlier samples are cleared. Values that do not
  // fit the request's 16-bit count or 8-bit step raise app_utils::Exception.
  circular_vector_t<mc_sample_t> collect_samples(int num_samples, int step);
  circular_vector_t<mc_sample_t> collected_samples() const;
  void clear_collected_samples();
  circular_vector_t<hfi_l_sample_t> get_hfi_samples() const;
  // Empties the inductance samples with room for `capacity` (at least 1).
  void clear_hfi_samples(std::size_t capacity);

  // ---- Faults -----------------------------------------------------------------------------

  // Asks the node for its fault (20, 3) and files it. A reply that is not exactly three
  // bytes raises app_utils::Exception "<length> != 3".
  fault_t pull_fault_state(milliseconds timeout);
  // A fault other than NoFault that differs from the current one is appended to the history.
  void set_current_fault(fault_t fault);
  fault_t get_current_fault() const;
  bool is_in_fault_state() const;
  // The newest fault of the history, NoFault when it is empty.
  fault_t get_latest_fault() const;
  std::vector<fault_history_entry_t> get_fault_history() const;
  // Empties the history; the current fault stays.
  void reset_fault_history();
  // Called on the hub's background reader for every fault report and every fed state that
  // carries the fault, with no lock of the client held; an empty function removes it. It may
  // destroy the client, and send with a time-out of 0, but not wait for a reply: the reader
  // it runs on receives the replies (such a request raises app_utils::Exception). An error it
  // raises gives the hub's link up: the transport holds the error and raises it at the next
  // send. Returns once no other thread is inside the replaced callback, which is then never
  // called again (a callback that replaces itself does not wait for itself); the caller must
  // hold nothing the callback needs. A replaced callback is destroyed with no lock of the
  // client held.
  void set_on_fault_callback(const fault_callback_t& callback);

  // ---- Configuration transfer -------------------------------------------------------------
  //
  // `stored` and `store_it` name the node's configuration in flash (true) or its live one in
  // RAM (false). Masks are exclusion masks over the 129 members: a set bit leaves the member
  // out. Transfers run with the state feed and state polling suspended; a missing reply
  // within 200 ms raises vela::TimeoutException.

  // Writes the members the mask does not exclude (applied, and stored in flash with
  // store_it); true once acknowledged. Marks them stale in that storage's cache before
  // sending. When can_bus_id is included, the reply is awaited from that id, and on success
  // the client's node id and its registration with the hub move to it; an id of another node
  // the hub knows (behind a gateway the gateway's, a node's of the last scan, another client's,
  // one held by another move, or while another move of the node may still come) is refused
  // before anything is sent, and the id is held until the push ends
  // (VelaSerialHub::begin_node_move). A push that fails or raises leaves the client on its old
  // id; one whose acknowledgement did not come (a time-out: a busy node takes the push once it is
  // free) keeps the move, its error saying that the node may still move, and the client follows
  // the node when its late acknowledgement comes, a scan finds it moved, or a lone node answers its
  // id (VelaSerialHub::keep_unconfirmed_move, refuse_while_moving); one that never left (a closed
  // port) keeps nothing and raises the send's own error. A member the controller cannot run
  // with is refused before sending too ("the configuration member <name> must be finite, not
  // <value>", "... must not be 0" or, for can_bus_id 255, "... must not be 255, the CAN id that
  // addresses every node", vela_mc/runnable_configuration.h). The push leaves once the node
  // answered this client's configuration pulls and console commands in flight, which wait for
  // its end in turn (their exchanges are held); a push that moves the node holds its sample
  // turn too (collect_samples). One that stores or includes can_bus_id changes where the node
  // comes back: it runs in the hub's restart turn (VelaSerialHub::restart_turn), as persisting,
  // clearing, push_node_id and every store of a shortcut do.
  bool push_configuration(const vela_mc_conf_t& configuration, bool store_it, const config_mask_t& mask);
  // Reads the members the mask does not exclude into the record and marks them fresh; the
  // others keep their values. Raises the record reader's errors for a short reply, and
  // reflexio::DeserializationException, before any member is read, for a reply longer than the
  // requested members.
  void pull_configuration(vela_mc_conf_t& configuration, bool stored, const config_mask_t& mask);
  // The same into a record that starts with the defaults; the caches are not touched.
  vela_mc_conf_t pull_configuration(bool stored, const config_mask_t& mask);
  // Pulls into that storage's cache (made on first use) and notes the pull in the history.
  // A reply cut short between members keeps what came, marks every requested member fresh
  // and raises "configuration was only partially deserialized ...".
  void pull_vela_configuration(bool stored, const config_mask_t& mask);
  // Pushes the whole cache of that storage back to it ("on-board configuration has not been
  // loaded" before a pull).
  bool push_vela_configuration(bool store_it);
  // The cache of that storage, null before its first pull. Each pull of that storage writes
  // into this record under the client's lock: on another thread, read it while no such pull
  // runs.
  std::shared_ptr<const vela_mc_conf_t> vela_configuration(bool stored) const;
  bool did_load_vela_configuration(bool stored) const;
  std::vector<history_entry_t> get_configuration_history() const;

  // ---- Configuration caches ---------------------------------------------------------------

  // Which members of the cached configuration are stale (a set bit), in RAM (false) or flash.
  config_mask_t get_stale_mc_configuration_mask(bool stored) const;
  // Whether a member the mask does not exclude is stale.
  bool has_stale_mc_configuration(bool stored, const config_mask_t& mask) const;
  // Marks every member of that cache stale; for the configuration in RAM, the node's
  // state_feed_freq counts as unknown too, and its console routines as ended.
  void invalidate_config_params(bool stored);

  // ---- Editor configuration ---------------------------------------------------------------

  // The configuration edited locally, starting with the defaults. Its hfi_samples tells the
  // angle of inductance samples, which the background reader files: change it while none
  // arrive and no other thread uses it (the operations below replace it as a whole, safely).
  vela_mc_conf_t& editor_configuration() { return editor_conf; }
  // Reads a YAML configuration file into it (members the file does not name keep their
  // values); the file reader's errors (vela_mc/configuration_utils.h) propagate and leave it
  // unchanged.
  void load_editor_config(std::string_view path);
  // Copies the members the mask does not exclude from that storage's cache ("on-board
  // configuration has not been loaded" before a pull).
  void rebase_editor_configuration(bool stored, const config_mask_t& mask);
  bool push_editor_configuration(bool store_it);

  // ---- Storage of the node's configuration ------------------------------------------------

  // Stores the live configuration in flash (100 ms).
  bool persist_vela_local_configuration();
  // Clears the stored configuration (2 s), marking the flash cache stale first. The node runs
  // on with its live configuration; at its next restart it comes back with the default one, its
  // id among them, where a restart of the client takes the client (reboot).
  bool clear_configuration();
  // Whether the live configuration holds changes not stored. False, with two lines on the
  // standard error stream, when the node is silent for 100 ms or the port fails.
  bool vela_has_volatile_changes();
  // Writes the members the view carries as a YAML file with two "# " header lines: the local
  // time stamp and the connected version. A path longer than 4 characters ending in ".yaml"
  // is the file's name; any other gets ".<%Y%m%d_%H%M%S>.yaml" appended. Returns the name.
  // Raises app_utils::Exception naming the file when it cannot be written; a file that was
  // there is then left as it was (app_utils/file_replacement.h). A path with a NUL byte raises
  // app_utils::InvalidPathError before anything is opened.
  std::string save_config(const reflexio::reflexio_view<const vela_mc_conf_t>& view, std::string_view path) const;

  // ---- Single parameters, always on the live configuration --------------------------------

  std::tuple<float, units::frequency::hertz_t, units::time::second_t> pull_speed_pid();
  bool push_speed_pid(float kp, units::frequency::hertz_t ki, units::time::second_t kd);
  std::tuple<float, units::frequency::hertz_t, units::time::second_t> pull_position_pid();
  bool push_position_pid(float kp, units::frequency::hertz_t ki, units::time::second_t kd);
  units::current::ampere_t pull_max_current();
  bool push_max_current(units::current::ampere_t current);
  units::current::ampere_t pull_max_supply_current();
  bool push_max_supply_current(units::current::ampere_t current);
  // Moves the node to a new CAN id through the hub, and this client's registration with it; on a
  // lone link a client without an id asks the node its id first (VelaSerialHub::push_can_id).
  bool push_node_id(std::uint8_t new_id);
  // The current output position becomes the zero (100 ms).
  bool reset_position_zero(bool store_to_flash);
  // The zero becomes the given angle (100 ms); one that is not finite raises "the
  // zero_position must be finite, not <value>" before anything is sent.
  bool push_position_zero(units::angle::degree_t zero_position, bool store_to_flash);
  // Whether the node tracks the position beyond one turn. A reply shorter than 2 bytes raises.
  bool pull_multi_turn_position(bool stored);
  bool push_multi_turn_position(bool use_multi_turn, bool store_to_flash);
  // Runs "track_hfi 100 1" on the node's console, which measures and sets the encoder
  // offset; true when a line came back, or without waiting (time-out 0).
  bool run_encoder_offset_detection(milliseconds timeout);
  // Not provided by this build: always raises.
  [[noreturn]] void calibrate_icmu_encoder(float num_rotations, bool manual, bool debug);

  // ---- Calls of the hub's threads ---------------------------------------------------------

  // Files the node's samples (19), fault reports (20, 5), fed states (235, unless state
  // polling is on: then they are left for the polling requests) and raw sensor words (248),
  // and files inductance samples (76) while leaving them queued. Errors of short or
  // malformed packets propagate (the hub writes them and drops the packet), except for fed
  // states (a state cut short is filed as far as it came, a member cut in the middle drops
  // the state).
  bool packet_reception_filter(std::span<const std::byte> packet) override;
  // Requests one state (waiting at most 100 ms, quietly) and files it with the time.
  void refresh_state() override;
  // Ends the collection that the hub's restart of the node cut (end_cut_collection).
  void restarted() override;

 private:
  // Holds the sample turn of the node the client is on once the turn comes (a move may take it
  // elsewhere meanwhile). With `waited_from` (a collect_samples call's start), the turn must come
  // within the reply time-out from then, else vela::TimeoutException (raise_samples_turn_over);
  // without, it is waited for as long as it takes and lapses as collect_samples' wait gives up.
  void take_samples_turn(std::optional<AsyncPacketHandler::ExchangeScope>& turn,
                         const std::optional<AsyncPacketHandler::clock_time_t>& waited_from);
  // "<samples' id> timed out after 500ms waiting for the turn of <samples' id>, which another
  // collection of node <node> or a move of its id holds: no sample request sent - ask again once
  // that ended".
  [[noreturn]] void raise_samples_turn_over(std::uint8_t node) const;
  // Moves the sample turn that the client keeps for a collection, if any, into `taken`, which
  // the caller ends once it let go of live_mutex (the transport's receive lock is never taken
  // under it). The caller holds live_mutex.
  void take_kept_collection_turn_locked(std::optional<AsyncPacketHandler::ExchangeScope>& taken);
  // Ends the sample turn kept for a collection, with `only_this_threads` only when the calling
  // thread started that collection. Not under live_mutex.
  void end_kept_collection(bool only_this_threads);
  // collect_samples_async, with the sample turn taken into `turn` within the reply time-out from
  // `waited_from` (take_samples_turn); without it, the turn is kept by the client once the request
  // left (a lapsing turn), as nothing waits for the samples.
  void collect_samples_async(const mc_sample_spec_t& spec, bool clear,
                             std::optional<AsyncPacketHandler::ExchangeScope>& turn,
                             const std::optional<AsyncPacketHandler::clock_time_t>& waited_from);
  // Sends a motion payload: the packet id, the value and, with a time-out, the request for an
  // acknowledgement.
  bool send_command(VelaPacketID_wrapper_t::EnumType id, float value, milliseconds timeout);
  // Sets the current fault and files a change seen at `seen`; the caller holds live_mutex.
  void set_fault_locked(fault_t fault, AsyncPacketHandler::time_point seen);
  // The handlers of packet_reception_filter, one per packet kind.
  bool file_sample(std::span<const std::byte> packet);
  bool file_fault_report(std::span<const std::byte> packet);
  void file_inductance_sample(std::span<const std::byte> packet);
  bool file_fed_state(std::span<const std::byte> packet);
  void file_sensor_words(std::span<const std::byte> packet);
  units::time::second_t feed_state_history_locked() const;
  // Whether the node's periodic feed may run, as a mask change judges it: when the user
  // started it (held off for suspensions, their end starts it again), or, before the user set
  // it, when the feed is active (is_state_feed_active) by states that no console routine fed.
  // The node also feeds its state while a procedure holds its inputs, with or without its
  // periodic feed, so states alone do not tell once the user set the feed. The caller holds
  // feed_switch_mutex.
  bool node_feed_may_run() const;
  // Whether a fed state came within the feed's window; before any came, within the first
  // window after the transport's start when `before_any_state`. `without_routines` leaves out
  // the states that came while a console routine of this client's ran.
  bool fed_recently(bool before_any_state, bool without_routines) const;
  // Forgets what the client knew of its node's feed: its configured rate, and the console
  // routines the client awaits, whose answers will not come once the node restarted or the
  // link or the node changed. The caller holds live_mutex.
  void forget_node_feed_locked();
  // A feed-off scope's start and end; the caller holds polling off.
  void begin_feed_suspension();
  void end_feed_suspension();
  class FeedSwitch;
  // Run by the holder of feed_switch_mutex: stops the node's feed when the first suspension
  // began and gives the user's setting back when the last ended, until nothing is left to do;
  // with `release`, lets go of the switch then, under live_mutex. Without `can_wait` (the
  // hub's reader), sends without waiting, and leaves a start to a user's call that awaits it.
  void settle_feed(std::unique_lock<std::mutex>& switching, bool can_wait, bool release = true);
  void stop_feed_for_suspension(bool can_wait);
  void resume_feed_after_suspension(const feed_mask_t& mask, units::frequency::hertz_t frequency, bool can_wait);
  // Tells the user's starts made during the suspensions how the node answered the resume;
  // the caller holds live_mutex.
  void publish_feed_resume(bool acknowledged, std::exception_ptr error);
  // A user's start made while the feed was held off: lets go of the switch and returns the
  // outcome of the resume published after resumes_before (its error raised).
  bool await_feed_resume(FeedSwitch& switching, std::uint64_t resumes_before);
  // The frequency packet, and the mask packet (which stops the feed), with nothing kept but
  // the mask and the end of a delivering feed once acknowledged.
  bool send_feed_frequency(units::frequency::hertz_t frequency);
  bool send_feed_mask(const feed_mask_t& mask);
  // The node acknowledged a packet that stopped its feed, after every state it fed: a state
  // that came just before no longer shows a delivering feed (fed_recently), whether or not a
  // console routine ran. The caller holds live_mutex.
  void feed_stopped_locked();
  // Whether the node will act on a pushed state_feed_freq: it changes its feed only when the
  // rate differs from its configured one, which the client may not know. Unknown, the push
  // changes nothing of the user's setting. The node may act before it acknowledges, so a rate
  // above 0 it acts on starts the user's feed at once; its configured rate is unknown until
  // the push is acknowledged (note_pushed_feed_frequency). `user_settings` gets the count of
  // the user's feed settings made before the push leaves.
  enum class FeedRatePush { keeps, changes, unknown };
  FeedRatePush begin_feed_frequency_push(units::frequency::hertz_t rate, std::uint64_t& user_settings);
  // The node's configured state_feed_freq as read.
  void note_feed_frequency(units::frequency::hertz_t rate);
  // The same as acknowledged after a push. A rate above 0 the node acted on becomes the kept
  // frequency, which a suspension's end gives back. A rate of 0 it acted on stopped its feed
  // when it took the push: the user's setting becomes off, unless the user set the feed after
  // `user_settings_at_push`; the suspension's end then starts nothing. Where the node may have
  // taken a rate of 0 (known to differ, or unknown), states it fed before show no feed.
  void note_pushed_feed_frequency(units::frequency::hertz_t rate, FeedRatePush push,
                                  std::uint64_t user_settings_at_push);
  // Gives the node back the feed that a suspension's end failed to resend (the link went
  // down, say), once the client is connected again.
  void give_back_lost_resume();
  // Calls the fault callback, with no lock of the client held; its error leaves as a
  // ClientCallbackError. The callback may destroy this client.
  void call_fault_callback(fault_t fault) const;
  // Marks the members set in `members` stale in that storage's cache.
  void mark_stale(bool stored, const config_mask_t& members);
  // Keeps stale only the members that the exclusion mask leaves out of a transfer.
  void mark_fresh(bool stored, const config_mask_t& excluded);
  // A copy of that storage's cache ("on-board configuration has not been loaded" before a
  // pull).
  vela_mc_conf_t cached_configuration(bool stored) const;
  // Runs the request after which the node may restart, taking the client to the id the node
  // restarts on, which the node is asked first (VelaSerialHub::pull_restart_id,
  // hold_restart): held before the request as a node move is, refused so before anything is
  // sent; the hub's restart turn held from the question until the client followed. The request is
  // written under the connect lock, taken again once the node answered, and no longer: whether the
  // node restarts (an install's refusal) is awaited without it. A restart ends the collection of
  // samples it cuts (end_cut_collection). pointings_at_ask is the count of set_node_id's changes when the
  // restart was asked, read before the id: a client pointed at another node since sends none ("the
  // client was pointed at node <id> before its node was asked"), one that followed its node there
  // restarts it there. On the reader a client with an id runs it on a thread of its own
  // (restart_off_reader), which writes its error to the hub's log.
  void follow_node_restart(const VelaAppUpdater::restart_request_t& request, std::uint64_t pointings_at_ask);
  void restart_off_reader(const VelaAppUpdater::restart_request_t& request, std::uint64_t pointings_at_ask);
  // A restart that went cuts the node's sampler: the collection waiting for its samples ends with
  // what came, and a kept one ends.
  void end_cut_collection();

  std::shared_ptr<VelaSerialHub> serial_hub;
  VelaSerialHub& hub;
  // set_node_id's changes of the node id, counted under the connect lock after the change: a
  // restart tells a client pointed elsewhere from one that followed its node.
  std::atomic<std::uint64_t> pointings{0};
  mutable std::mutex conf_mutex;
  std::string connected_version;                                   // conf_mutex
  std::string name;                                                // conf_mutex
  // Index 0 for the configuration in RAM, 1 for the one in flash.
  std::array<config_mask_t, 2> stale_masks;                        // conf_mutex
  // The records too.
  std::array<std::shared_ptr<vela_mc_conf_t>, 2> configurations;   // conf_mutex
  // Written under live_mutex, whose holders read hfi_samples; read by the operations under it.
  vela_mc_conf_t editor_conf;

  mutable std::mutex live_mutex;
  bool clear_samples_on_next = true;                                          // live_mutex
  // Samples filed since the latest request, which a collection waits for.
  std::uint64_t samples_since_request = 0;                                    // live_mutex
  // A restart went since the latest request: its samples stop coming.
  bool collection_cut = false;                                                // live_mutex
  circular_vector_t<mc_sample_t> samples{default_sample_capacity};            // live_mutex
  // The sample turn of a collection that nothing waits for (collect_samples_async): held until
  // kept_collection_wanted samples of its request were filed (or it lapses). Ended outside
  // live_mutex.
  std::optional<AsyncPacketHandler::ExchangeScope> kept_collection_turn;      // live_mutex
  std::uint64_t kept_collection_wanted = 0;                                   // live_mutex
  std::thread::id kept_collection_thread;  // the thread that started it; live_mutex
  units::frequency::hertz_t state_feed_freq = default_state_feed_freq;        // live_mutex
  feed_mask_t feed_mask = default_feed_mask;                                  // live_mutex
  units::time::second_t latest_state_time{0.0F};                              // live_mutex
  // When the latest state was stored and the latest state-feed packet came, on the hub's
  // clocks, so that their ages stay right when the hub installs another clock (a scan does);
  // latest_state_time restarts with the transport's start. latest_feed_at is kept exact (the
  // feed's activity is judged against windows of a few milliseconds); of clock 0 before the
  // first packet, when the feed counts as active within the first window after the
  // transport's start; empty once the node acknowledged a stop.
  AsyncPacketHandler::clock_time_t latest_state_at{};                         // live_mutex
  std::optional<AsyncPacketHandler::clock_time_t> latest_feed_at{AsyncPacketHandler::clock_time_t{}};  // live_mutex
  // The same for the states that came while no console command of this client awaited the
  // node's text: a routine (measure_flux_linkage, say) feeds states while it holds the node's
  // inputs, with or without its periodic feed, and answers when it ends. Counted by
  // send_ascii_command; an answer the filter sees ends them all, and so does forgetting the
  // node (forget_node_feed_locked).
  std::optional<AsyncPacketHandler::clock_time_t> latest_free_feed_at{AsyncPacketHandler::clock_time_t{}};  // live_mutex
  int console_commands_unanswered = 0;                                        // live_mutex
  // The user's feed setting, with state_feed_freq and feed_mask: only the user's feed calls
  // and a pushed state_feed_freq the node is known to act on change it. Off once the node
  // acknowledged a frequency of 0, or a mask (which stops the feed) that left the feed
  // stopped; on from the moment a frequency above 0 leaves. Unset until either: the feed is
  // then judged by its states. What the node does without this client, such as a restart
  // into its stored feed, does not show here.
  enum class FeedSetting { unset, off, on };
  FeedSetting feed_setting = FeedSetting::unset;                              // live_mutex
  // The settings the user's feed calls made, counted: set_users_feed, under live_mutex.
  std::uint64_t user_feed_settings = 0;                                       // live_mutex
  void set_users_feed(FeedSetting setting);
  // The feed-off scopes alive, on any thread; whether the node's feed is held off for them
  // (from the switch holder's settling of the first one's begin to that of the last one's
  // end); and whether the end gives the node the user's setting: the first stopped a feed
  // that may run, or the user started the feed while they lived.
  int feed_suspensions = 0;                                                   // live_mutex
  bool feed_held = false;                                                     // live_mutex
  bool feed_resume_owed = false;                                              // live_mutex
  // The resumes settled so far and the latest one's outcome, for the user's starts made
  // while the feed was held off, which wait for it (feed_start_waiters of them).
  std::uint64_t feed_resumes = 0;                                             // live_mutex
  bool feed_resume_acknowledged = false;                                      // live_mutex
  std::exception_ptr feed_resume_error;                                       // live_mutex
  int feed_start_waiters = 0;                                                 // live_mutex
  std::condition_variable feed_resumed;
  // The state_feed_freq of the node's live configuration, when known.
  std::optional<units::frequency::hertz_t> node_feed_frequency;               // live_mutex
  // A suspension's end did not get the feed back to the node (its packets failed or were not
  // acknowledged): the next connect gives it back.
  bool feed_resume_lost = false;                                              // live_mutex
  // Held while a feed call or a suspension's settling decides what the node's feed becomes
  // and tells the node: packets leave in the order of the decisions. Taken before live_mutex;
  // the hub's reader only tries it (FeedSwitch).
  mutable std::mutex feed_switch_mutex;
  // 10 s of states at the initial feed frequency.
  circular_vector_t<timed_state_t> states{500};                               // live_mutex
  std::vector<history_entry_t> conf_history;                                  // conf_mutex
  std::vector<std::uint16_t> icmu_raw_a;                                      // live_mutex
  std::vector<std::uint16_t> icmu_raw_b;                                      // live_mutex
  circular_vector_t<hfi_l_sample_t> hfi_l_samples{default_hfi_sample_capacity};  // live_mutex
  std::unique_ptr<VelaAppUpdater> updater;
  fault_t current_fault = FaultType_wrapper_t::NoFault;                       // live_mutex
  std::vector<fault_history_entry_t> fault_history;                           // live_mutex
  CallbackSlot<fault_t> on_fault_callback;
};

}  // namespace vela
