// The host's asynchronous packet transport: a packet handler joined to a background reader,
// a polling thread and an auto-connect thread, through which callers send messages and wait
// for their replies on a replaceable clock. Derived classes supply the link.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app_utils/circular_vector.h"
#include "app_utils/enum_bitset.h"
#include "app_utils/link_enums.h"
#include "vela_comm/detail/connection_epoch.h"
#include "vela_comm/detail/owned_thread.h"
#include "vela_comm/detail/shared_slot.h"
#include "vela_comm/detail/spinnable_condition.h"
#include "vela_comm/detail/stoppable_recursive_mutex.h"
#include "vela_comm/packet_handler.h"
#include "vela_comm/reader_wakeup.h"
#include "vela_comm/time_source_interface.h"

namespace vela {

// Threads: the background reader reads the link, routes decoded packets and runs the
// run-in-loop function; the polling thread runs the polling function every polling period;
// the auto-connect thread reconnects a link that is down. Callers' threads send and wait.
//
// Locks, in the order in which they may be nested: connect_mutex (recursive; connect and
// the owners of get_connect_lock), then the thread locks (auto_connect_mutex, polling_mutex,
// background_mutex), then the exchange of a reply id (held by a send-and-wait from before its
// send until its waits end; see below), then send_mutex, then rx_queue_mutex. User callbacks (on_connect,
// on_disconnect, on_receive, the polling and run-in-loop functions) are called with no lock
// of this class held, except on_connect and on_disconnect when the caller itself holds the
// connect lock.
//
// Joining without deadlock: the background thread waits for no other thread (it only asks
// the others to stop, only tries the connect and polling locks, starts no auto-connect thread
// and gives up a polling call it must wait for), so any other thread may join it. The polling and auto-connect threads are joined only by threads
// outside the transport; from the transport's own threads they are only asked to stop, and a
// restart lets a predecessor that is ending finish on its own. No thread ever joins itself.
// The polling function must not take the connect lock, which callers hold while they stop
// polling (as the connection steps do).
//
// Exchanges: the send-and-wait forms run one request per reply id at a time, on any number of
// threads, so that a reply reaches the request that asked for it: a request waits (first come,
// first served) while another of its reply id awaits its reply. A request takes only packets
// that arrived after it announced its reply: those of its id that arrived before (late replies
// of a request that gave up) are dropped and counted as it waits (stale_stats).
//
// Derived destructors must call disconnect(true) first: the threads call the derived link
// operations, which are gone once this class's destructor runs.
class AsyncPacketHandler : public BufferedPacketHandler<512> {
 public:
  // Periods, time-outs and the real-time floor beyond a hundred years count as a hundred
  // years (either way), so that no time point of a clock overflows.
  using milliseconds = std::chrono::duration<std::int64_t, std::milli>;
  using time_point = TimeSourceInterface::time_point;
  using polling_func_t = std::function<void()>;
  using receive_func_t = std::function<bool(std::span<const std::byte>)>;
  using reply_collector_t = std::function<bool(std::vector<std::byte>)>;
  using verbosity_level_t = AsyncPacketHandlerVerbosityLevel_wrapper_t::EnumType;
  using verbosity_t = app_utils::EnumBitset<verbosity_level_t>;

  // A time taken on the transport's clock, with the number of that clock's install (counted
  // from 1): times of two clocks do not compare, so every time the transport keeps is kept
  // with its clock. The transport's own time line runs on across installs, on each clock
  // while it is installed; `ahead` is how far the clock reads ahead of that line, so that
  // `at - ahead` is the same instant whichever clock took it.
  struct clock_time_t {
    time_point at{};
    std::uint64_t clock = 0;
    std::chrono::nanoseconds ahead{};
  };

  // Bytes received under one reply id since the last rate reading.
  struct stat_record_t {
    clock_time_t last_reset{};  // the epoch of no clock until the first reading
    std::uint64_t bytes = 0;
  };

  // The reply time-out of operations that set none of their own.
  static constexpr milliseconds default_reply_timeout{500};
  static constexpr milliseconds default_auto_connect_period{1500};
  static constexpr milliseconds default_polling_period{20};
  // Every reply wait gives up after at least this much real time (see set_real_time_floor).
  static constexpr milliseconds default_real_time_floor{10000};
  // Silence on the link after which the reader drops a frame that is still incomplete (one
  // invalid frame in the link counters): its rest is not coming, and the next reply would be
  // taken for it. The frames that came whole after its start (the sender's next ones) are then
  // delivered. A reply wait ends by its time-out whatever the decoder holds: a reply that lay
  // behind the cut frame's head comes once the decoder decided (by this gap, or once the cut
  // frame's length has come), as a late answer. Measured on the transport's clock, as the devices
  // measure theirs (1000 ticks of 1 ms); a sender leaves no such gap inside a frame.
  static constexpr milliseconds receive_gap{1000};
  // Packets a receive queue holds at most: packets that nobody takes (a state feed nobody
  // reads, say) must not pile up for as long as the link runs.
  static constexpr std::size_t default_max_queued_packets = 1024;

  // Starts no thread. on_receive gets the packets that no caller awaits (may be empty).
  explicit AsyncPacketHandler(receive_func_t on_receive = {});
  // Stops polling, auto-connect and, as a last resort, the background reader.
  ~AsyncPacketHandler() override;

  // ---- Link operations of derived classes --------------------------------------------

  // Whether the link is up; the base has no link.
  virtual bool is_connected() const;

  // ---- Messaging: reply ids ---------------------------------------------------------

  // Refuses a message by throwing, before anything is registered or sent; the base accepts
  // everything.
  virtual void validate_message_pre_send(std::span<const std::byte> message) const;
  // Refuses, by throwing, a reply wait (a non-zero time-out) made on the background reader,
  // before anything is sent or awaited: the reader itself routes the replies, so the wait could
  // only end at the real-time floor, with the link unread meanwhile. Called on the reader only,
  // by every send-and-wait form and every wait_for_reply; the base accepts every wait.
  virtual void validate_reply_wait_on_reader(milliseconds timeout) const;
  // The reply id of a message or packet: the base takes its first byte. With strip a
  // derived rule may narrow `data` to the part that is queued. An empty span throws
  // app_utils::Exception with no message part.
  virtual int to_reply_identifier(std::span<const std::byte>& data, bool strip) const;
  virtual std::uint8_t extract_packet_id(int reply_id) const;  // bits 7..0
  virtual std::uint8_t extract_source_id(int reply_id) const;  // bits 15..8
  virtual std::string packet_id_to_str(std::uint8_t id) const;  // decimal in the base
  virtual std::string source_id_to_str(std::uint8_t id) const;  // decimal in the base

  // Raises (raise_link_error), once, the error that last ended or disturbed the background loop.
  virtual void process_background_thread_exception();

  int to_reply_identifier(std::span<const std::byte> const& data) const;
  // source × 256 + packet id.
  static int make_reply_id(std::uint8_t source, std::uint8_t packet_id);
  // "13", "13[12]" for packet 13 from source 12; ids with bits above 15 carry the packet
  // text of their third byte in front.
  std::string reply_id_to_str(int reply_id) const;

  // ---- Messaging: sending and waiting -------------------------------------------------

  // Sends one message as a packet. With a reply id, one reply with that id is announced
  // before the write, so it is queued for the caller even when it comes at once. Returns
  // the given reply id, else the message's own. Throws what validation refuses, the stored
  // background error, app_utils::Exception for an empty message or one above 65535 bytes,
  // and the error of a failed write (after disconnecting) on every thread but the transport's
  // own (on_own_thread), which do not disconnect: there a request (with a reply id) raises it,
  // and a message without one drops it. That disconnection ends auto-connect on the
  // constructing thread while the link is read (needs_background_thread), and keeps it on any
  // other caller's thread. A request whose write failed awaits no reply and owes no answer.
  int send_bytes(std::span<const std::byte> message, const int* reply_id = nullptr);

  // Where the time-out of a send-and-wait form runs from when the call it serves began before it,
  // with steps of its own (a turn of another id taken first): the call's start, on the transport's
  // clock, and from when nothing but its own thread held it (the end of its last wait for another
  // thread, its start when it waited for none). Up to its write, the stretch after free_from counts
  // as its own way, as a call's does once its turn was free (see write_deadline_t).
  struct call_start_t {
    clock_time_t at;
    clock_time_t free_from;
  };

  // Every send-and-wait form first takes the exchange of the reply id (waiting while another
  // thread's request of the id awaits its reply; with a time-out other than zero, within that
  // time-out, see Owed answers), sends, waits, dropping the packets of the id that arrived before its send, and
  // then hands the exchange on. Throws app_utils::Exception for a request of an id whose exchange
  // the calling thread holds already (from a collector), and on the background reader for an
  // exchange that another thread holds (only the reader can route that thread's reply).
  //
  // Sends and waits for one reply (empty when a non-positive time-out gave up).
  std::vector<std::byte> send_bytes_wait_reply(std::span<const std::byte> message, const int* reply_id,
                                               milliseconds timeout);
  std::vector<std::byte> send_bytes_wait_reply(std::span<const std::byte> message, milliseconds timeout);
  // What a request's call wrote, each set once written whole: a probe it asked the device past an
  // earlier answer of its id first (see Owed answers), and its own message. An error that leaves
  // with neither set came before anything reached the device; one after a probe alone, with
  // nothing of the request sent.
  struct call_writes_t {
    bool probe = false;
    bool request = false;
    bool any() const { return probe || request; }
  };
  // The same, telling what was written.
  std::vector<std::byte> send_bytes_wait_reply(std::span<const std::byte> message, const int* reply_id,
                                               milliseconds timeout, call_writes_t& written);
  // The same for a call that began at `started`, whose earlier steps count against its time-out.
  std::vector<std::byte> send_bytes_wait_reply(std::span<const std::byte> message, const int* reply_id,
                                               milliseconds timeout, call_writes_t& written,
                                               const call_start_t& started);
  // Sends (announcing one reply) and waits `count` times; one entry per wait, empty for a
  // wait that gave up (each of them when a negative time-out gave up before the turn came).
  std::vector<std::vector<std::byte>> send_bytes_wait_reply(std::span<const std::byte> message,
                                                            const int* reply_id, std::size_t count,
                                                            milliseconds timeout);
  std::vector<std::vector<std::byte>> send_bytes_wait_reply(std::span<const std::byte> message,
                                                            std::size_t count, milliseconds timeout);
  // Sends and hands replies to the collector until it returns true or a wait gives up (or
  // times out: vela::TimeoutException for a positive time-out).
  // The count and collecting forms announce one reply: once a wait has taken a reply, the
  // later waits that give up withdraw nothing. Their time-out bounds the wait for the turn, the
  // write and the first reply wait together, as a single reply's call; each further wait (the
  // next line of a console's answer, the next of `count` replies) gets the whole time-out from
  // the reply before, as an answer goes on for as long as its parts keep coming.
  void send_bytes_wait_reply(std::span<const std::byte> message, const int* reply_id,
                             const reply_collector_t& collector, milliseconds timeout);
  void send_bytes_wait_reply(std::span<const std::byte> message, const reply_collector_t& collector,
                             milliseconds timeout);
  // The same, setting `written` once the message was written whole (it asks no probe).
  void send_bytes_wait_reply(std::span<const std::byte> message, const int* reply_id,
                             const reply_collector_t& collector, milliseconds timeout, bool& written);

  // The exchange of one reply id, held for its lifetime: by every send-and-wait form (see
  // Exchanges above), and by a caller that builds a pattern of its own from send_bytes and
  // wait_for_reply (a request answered by a stream of unawaited packets), which then runs one
  // at a time per id too. Waits for its turn and is refused as the send-and-wait forms are;
  // no send-and-wait form of the same id may run inside it. Moved, the exchange goes with it.
  class ExchangeScope {
   public:
    ExchangeScope(AsyncPacketHandler& transport, int reply_id)
        : transport(&transport), reply_id(reply_id), hold(transport.begin_exchange(reply_id, std::nullopt)) {}
    // The same for a pattern whose end no thread waits for (a request sent on the reader,
    // answered by a stream of unawaited packets): the exchange lapses once a reply wait with
    // this time-out would have given up (real_time_limit, from the take), when the first thread
    // queued for the id, or the next to come, takes it over; this scope's end then hands nothing on.
    ExchangeScope(AsyncPacketHandler& transport, int reply_id, milliseconds lapse_timeout)
        : transport(&transport), reply_id(reply_id), hold(transport.begin_exchange(reply_id, lapse_timeout)) {}
    // The same for a take that ends a kept hold of the id at once (see keep()) instead of
    // waiting for it, also when the calling thread keeps it, and takes the exchange ahead of
    // the threads queued for it; it waits for other holds as usual, and ends the hold it waits
    // for once that is kept.
    struct ending_kept_t {};
    static constexpr ending_kept_t ending_kept{};
    ExchangeScope(AsyncPacketHandler& transport, int reply_id, ending_kept_t /*tag*/)
        : transport(&transport), reply_id(reply_id), hold(transport.begin_exchange(reply_id, std::nullopt, true)) {}
    ~ExchangeScope() {
      if (transport != nullptr) {
        transport->end_exchange(reply_id, hold);
      }
    }
    // The exchange when no hold has it now (a lapsed hold ends first), without waiting; empty
    // when another hold has it. For a thread that holds what that holder may wait for.
    static std::optional<ExchangeScope> try_take(AsyncPacketHandler& transport, int reply_id);
    // The exchange as the constructor takes it, waiting in turn, or empty, without it, once
    // `given_up` holds first or `timeout` (its magnitude) has passed on the transport's clock, as
    // a reply wait's time-out passes: at the reader's passes, and on a replaced clock with what was
    // left of it; a turn handed to it at a pass after that came too late, however soon it ran.
    // given_up is called with the receive lock held (it must not lock), at the start and whenever
    // the owed answers change, the exchange is handed on or time passed.
    static std::optional<ExchangeScope> take_unless(AsyncPacketHandler& transport, int reply_id, milliseconds timeout,
                                                    const clock_time_t& start, const std::function<bool()>& given_up);
    // The same for a take that ends kept holds as the ending_kept constructor does.
    static std::optional<ExchangeScope> take_unless(AsyncPacketHandler& transport, int reply_id, ending_kept_t tag,
                                                    milliseconds timeout, const clock_time_t& start,
                                                    const std::function<bool()>& given_up);
    ExchangeScope(ExchangeScope&& other) noexcept
        : transport(std::exchange(other.transport, nullptr)),
          reply_id(other.reply_id),
          hold(other.hold),
          handed_at(other.handed_at) {}
    ExchangeScope(const ExchangeScope&) = delete;
    ExchangeScope& operator=(const ExchangeScope&) = delete;
    // Marks the hold kept: its holder has gone on, and nothing of it waits for the pattern's
    // end (a lapsing hold kept past the call that took it). A take ending kept holds ends it at
    // once; this scope's end then hands nothing on. Nothing once the hold ended.
    void keep() {
      if (transport != nullptr) {
        transport->keep_exchange(reply_id, hold);
      }
    }
    // When a hold that take_unless waited for was handed to it, by the reader's passes; empty
    // for a hold taken otherwise.
    const std::optional<clock_time_t>& handed_over_at() const { return handed_at; }

   private:
    // take_unless, ending kept holds with `ends_kept`.
    static std::optional<ExchangeScope> take_bounded(AsyncPacketHandler& transport, int reply_id, milliseconds timeout,
                                                     const clock_time_t& start, const std::function<bool()>& given_up,
                                                     bool ends_kept);
    struct taken_t {};
    ExchangeScope(AsyncPacketHandler& transport, int reply_id, std::uint64_t hold, taken_t /*tag*/,
                  const std::optional<clock_time_t>& handed_at = std::nullopt)
        : transport(&transport), reply_id(reply_id), hold(hold), handed_at(handed_at) {}

    AsyncPacketHandler* transport;  // null once moved from
    int reply_id;
    std::uint64_t hold;  // the number of this hold of the exchange
    std::optional<clock_time_t> handed_at;
  };

  // Waits for the oldest queued packet of the id. Time-outs run on the time source against
  // the time the background reader last stored: above 0 the wait raises
  // vela::TimeoutException after it, at or below 0 it returns empty after its magnitude, whatever
  // bytes the decoder holds (see receive_gap).
  // Raises app_utils::Exception "connection was lost while waiting for" when the queue is
  // empty and the link is closed or its reader stops, and "failed real-time timeout
  // waiting for" when the real-time floor passes before the time source's time-out.
  // A wait that gives up or times out on the time source withdraws one outstanding
  // announcement of the id (the one its caller's send_bytes made), never going below none.
  std::vector<std::byte> wait_for_reply(int reply_id, milliseconds timeout);
  // Hands replies of the id to the collector until it returns true or a wait gives up. Only
  // a wait before the first reply withdraws an announcement.
  void wait_for_reply(const reply_collector_t& collector, int reply_id, milliseconds timeout);
  // Waits on the receive queues' condition until the predicate (called with the receive
  // lock held) holds; false when the real-time floor for the time-out passed first, or when
  // the link is closed or its reader stops.
  bool wait_for_reply(const std::function<bool()>& predicate, milliseconds timeout);
  // Wakes the reply waiters to look at the link's state, and their predicates, again: for a
  // caller that changed what a predicate reads.
  void wake_reply_waiters();

  // ---- Owed answers ----------------------------------------------------------------

  // Replies carry no request number: a request whose wait ended without its answer (a time-out,
  // a give-up, the real-time floor, an abandoned polling call, the link's loss) leaves its reply id owing that
  // answer, which may still come and would pass for a later request's. A device answers in turn,
  // so an answer is the earliest request's of its id that it can be, and once a request of a
  // device (the reply id's source) is answered, what the device was asked before it has been
  // answered or never is: those debts end. Every packet of an id that has the form of an answer
  // (pays_owed_answer) is taken once: by the request that awaits it, or else it pays the earliest
  // debt of its id, which then counts as answered (and the packet is routed as any other, but no
  // request takes it). A single-reply request of an id that owes no answer gets its own answer,
  // so its answer ends the debts of its device asked before it, whatever their ids. Connecting
  // again keeps them: a device behind the link (a node behind a gateway) still answers late on
  // the next connection.
  //
  // A single-reply request with a time-out other than zero of an owed id waits, holding its own
  // id's exchange, for the exchange of the probe's id (owed_answers_probe) or until another
  // request's answer ended its debts, within its time-out (else it raises vela::TimeoutException
  // "<id> timed out after <time-out> waiting for the turn of <probe's id>", with nothing of it
  // sent). Its time-out bounds the whole call: one deadline, taken on the transport's clock when
  // the call starts, bounds its wait for its own id's turn (else "<id> timed out after <time-out>
  // waiting for the turn of <id>, which another thread's request holds"), the probe's turn, each
  // probe's reply wait and its own; a request whose time ran out before it was sent sends nothing
  // and owes nothing (a negative time-out gives up quietly so), also when it ran out while its
  // write, or its probe's, waited for another thread's write ("<id> timed out after <time-out>
  // waiting for another thread's write to end: no request of <id> sent - ask again"). It then asks the probe in rounds until it owes
  // nothing: each answered round ends what came before the earliest request whose answer it can be,
  // and the rounds are bounded by the probes still owed. A holder of the probe's exchange takes no
  // other exchange, so no two requests wait for each other. It is refused, with nothing of it sent,
  // only when there is no probe, or none that tells its answer from a late one of the id itself
  // (owed_answers_probe_t::refused_until names what settles it); a probe that gets no answer raises
  // its time-out, naming why it was asked. With a negative time-out, which gives up quietly, such a
  // request gives up so (an empty reply) where the positive one is refused or times out, and raises
  // the link's errors (a closed port, a failed write, a lost link) as it would raise its own.
  // A request that does not wait (a time-out of zero) cannot ask the device past a late answer
  // first: of an owed id, it gives up at once (an empty reply) with nothing of it sent, as it
  // would with no answer; a request with a time-out asks the device past it.
  // The count includes the answers owed to probes.
  //
  // Which packet goes to which waiter (process_impl, under the receive lock, once per packet):
  // 1. A packet that is no answer (pays_owed_answer false) goes to no request: to on_receive, else
  //    its queue, stamped 0, which no request takes.
  // 2. An answer of an id whose request awaits it goes to that request if it has its form: a probe
  //    takes only the size of its answer (owed_answers_probe_t::answer_size), any other request
  //    every size but that. One request per id awaits at a time (its exchange), and a single-reply
  //    request of an id held to the rule was sent only once its id owed no answer of its form
  //    (settle_owed_answers), so the device, answering in turn, sent this for it; a request that
  //    takes its answer in turn (a probe, send_bytes_wait_any_answer) takes the earliest answer
  //    still owed of its form, paying it as it is routed, its own then owed in that one's place.
  // 3. Any other answer pays the earliest debt of its id of its form, a probe's form only a
  //    probe's, and then goes to on_receive or its queue stamped 0: no request takes a late answer.
  // 4. An answer that pays nothing goes to on_receive, else its queue, stamped with the id's last
  //    announcement (a collector's further replies): a later request drops it as sent before it.
  // The probe's form is told by its size, known from the probe's send on, not by a debt: a probe's
  // answer reaches no other request even once its debt has ended, and so a request's value is an
  // answer of its own form that came after its own send and before any later request of its id.
  std::size_t owed_answers(int reply_id) const;

  // ---- Receive queues -------------------------------------------------------------

  // Appends a copy of the packet to the id's queue, as arrived now, and wakes the waiters; the
  // caller holds the receive lock (get_rx_queue_lock). A full queue first drops its oldest
  // packet, which is counted in dropped_stats.
  void enqueue_message(int reply_id, std::span<const std::byte> packet);
  std::unique_lock<std::mutex> get_rx_queue_lock() const;
  // Moves the oldest packet of the id into out; false (out unchanged) when there is none.
  bool pop_received_queue(int reply_id, std::vector<std::byte>& out);
  void clear_received_queue(int reply_id);
  void clear_received_queues();
  std::size_t received_queue_size(int reply_id) const;
  std::size_t received_queues_size() const;
  // The most packets one reply id's queue holds (at least 1, else app_utils::Exception);
  // lowering it drops the oldest packets beyond it at once, counting them.
  void set_max_queued_packets(std::size_t count);
  std::size_t get_max_queued_packets() const;

  // ---- Statistics -----------------------------------------------------------------

  // Bytes per second received with the id since the previous call (from the clock's epoch
  // on the first call), the time measured on the clocks installed meanwhile, each while it
  // was installed; not finite when both readings fall in the same millisecond.
  float receive_rate_read_reset(int reply_id);
  // Copies, taken under the lock that guards their updates.
  std::unordered_map<int, unsigned long> sent_stats() const;
  std::unordered_map<int, unsigned long> received_stats() const;
  // Packets dropped per reply id from full receive queues.
  std::unordered_map<int, unsigned long> dropped_stats() const;
  // Packets dropped per reply id by a request of the id because they arrived before it was
  // sent: late replies of requests that gave up, or packets that nobody took.
  std::unordered_map<int, unsigned long> stale_stats() const;
  // Requests per reply id that waited for another request of the id to get its reply.
  std::unordered_map<int, unsigned long> waited_stats() const;
  // Writes that found another thread's write under way and waited for it to end.
  unsigned long send_lock_waits() const;
  void clear_sent_stats();
  void clear_received_stats();
  void clear_dropped_stats();
  // Reports on the standard output, whatever the verbosity, entries in reply-id order.
  void print_received_stats() const;
  void print_sent_stats() const;
  void print_comm_stats() const;

  // ---- Background thread ---------------------------------------------------------------

  // Throws "requested background thread start while it's already running" when a thread
  // object exists; with wait returns after one loop iteration (or once the loop ended).
  void start_background_thread(bool wait);
  // Joins a loop that ended by itself, then starts one when none exists and one is needed.
  void start_background_thread_if_needed(bool wait);
  // Clears the run flag and joins the thread; throws "this should not be called from the
  // thread it's trying to stop" on the background thread itself.
  void stop_background_thread();
  void stop_background_thread_if_not_needed();
  // Returns after `iterations` loop iterations that end after the call, or as soon as the
  // loop no longer runs; a reader blocked for input is woken to make them. Throws
  // "background check downcounter in use:" while another call waits.
  void wait_background_thread(std::size_t iterations);
  // A background thread object exists (running, or ended by itself and not yet joined).
  bool has_background_thread() const;
  // A run-in-loop function is set, or the link is to be read.
  bool needs_background_thread() const;
  // Runs fn on the background thread once more than `period` has passed since its last run
  // (first one period after this call), only while the link is read. An empty fn removes
  // the function and leaves the thread running.
  AsyncPacketHandler& setRunInLoop(const std::function<void()>& fn, milliseconds period);
  bool has_run_in_loop_func() const;

  // ---- Polling ----------------------------------------------------------------------

  // Installs the polling function; starts the polling thread when connected (on the
  // background reader only when the polling lock is free: a holder starts or stops polling
  // itself). An error the function raises is written to the standard output and polling goes
  // on.
  void set_polling(polling_func_t fn);
  // Removes the polling function and stops the polling thread; on the transport's own threads
  // the polling thread only idles until a function is set again (no thread per restart). A
  // function set meanwhile by another thread, whose start found the ending thread still
  // running, gets a new thread before this returns.
  void reset_polling();
  void start_polling_thread();
  // Stops the polling thread, keeping the function for the next connection. Returns after
  // the current cycle's call.
  void stop_polling_thread();
  bool has_polling() const;
  // A polling thread runs, has not been asked to stop and has a function to call.
  bool is_polling() const;
  // Whether polling runs, as the calling thread can act on it: the function is installed and,
  // while connected, a polling thread calls it (is_polling); while not connected the function
  // waits for the next connection. On the reader and the polling thread the installed function
  // counts: they never wait to start a polling thread in place of one that another thread is
  // ending, and that thread judges again once the old one has ended.
  bool polling_runs() const;
  void set_polling_period(milliseconds period);
  milliseconds get_polling_period() const;
  // Called on the background reader before it waits for the current polling call to end (a
  // client dropped in its own fault callback waits for its refresh): that call's reply waits
  // give up with "polling call abandoned while waiting for" instead of waiting for the reader.
  // Does nothing on other threads, for which the reader routes the call's replies.
  void abandon_polling_call();
  // Mean duration of the last (up to) 10 polling calls; 0 before the first.
  std::chrono::microseconds get_polling_acquisition_time() const;

  // ---- Connection ------------------------------------------------------------------

  // connect_impl under the connect lock, then polling and the background reader; then the
  // on-connect callback, without the lock. An error that the reader stored for an earlier
  // connection is set aside meanwhile, so that no request of this one (its version check
  // included) raises it, and dropped once this one is made (left for the next send when not).
  // False when connect_impl fails (nothing else happens). Throws "background thread not started" when the link is up but neither
  // readable nor given a run-in-loop function, and "the link was disconnected on another
  // thread while connecting - connect again" (with no on-connect call) when another thread's
  // disconnect ran while it connected. When connect_impl raises after the reader stopped on its
  // own error meanwhile (its version check then ends with "connection was lost while waiting
  // for"), it raises "the link's reader stopped on its error while connecting: <the error's last
  // line> - connect again" instead, taking that error, which no later send raises then; only an
  // error of a reader's pass that began once this connect had, and only when a wait of this
  // thread ended on the lost link (another error stays for the next send). A connect that raises
  // once its reader met such an error closes the link (disconnect), which the reader's error path
  // leaves to it. It waits
  // for the reader's pass that stores the error no longer than the real-time floor (a pass on a
  // clock that stands still does not end), and with no error stored by then raises "the link was
  // lost while connecting (<what connect_impl's wait met>) and its reader told no cause within
  // <the floor> of real time - connect again". On the background thread it gives up (false)
  // when the connect lock is taken; on the auto-connect thread when it is told to stop or
  // finds the link already up.
  bool connect();
  // Stops auto-connect (when asked, or when it is off), polling and the background reader,
  // calls disconnect_impl, wakes the reply waiters and calls the on-disconnect callback.
  // Safe from any thread, including the transport's own.
  void disconnect(bool stop_auto_connect);
  // Switches reconnection on or off; off joins the auto-connect thread (at once, unless a
  // connection attempt is in progress) and restores the 1500 ms period.
  void set_auto_connect(bool on, milliseconds period = default_auto_connect_period);
  bool get_auto_connect() const;
  milliseconds get_auto_connect_period() const;
  bool has_auto_connect_thread() const;
  // Looks at is_connected every period until true, or false once the time-out (when given)
  // has passed on the clocks installed meanwhile, each counting while it was installed, or
  // once the real-time floor for the time-out has passed (as for a reply wait); on the wall
  // clock a successful connect() ends the wait at once.
  bool wait_until_connected(milliseconds period, const milliseconds* timeout = nullptr) const;
  // The recursive connect lock, taken blocking or, with try_only, tried once.
  std::unique_lock<detail::StoppableRecursiveMutex> get_connect_lock(bool try_only = false) const;
  // Whether the calling thread holds the connect lock (a connection's step or on_connect).
  bool holds_connect_lock() const;

  // Callbacks: an empty function removes one. Replacing one while a thread calls it is safe.
  AsyncPacketHandler& setOnConnect(std::function<void()> fn);
  AsyncPacketHandler& setOnDisconnect(std::function<void()> fn);
  AsyncPacketHandler& setOnReceive(receive_func_t fn);

  // ---- Verbosity -----------------------------------------------------------------

  void set_verbose(bool on);
  void set_verbosity_level(const verbosity_t& level);
  verbosity_t get_verbosity_level() const;
  // Whether the calling thread logs: on the constructing thread when any bit is set, on
  // every other thread when BACKGROUND_THREAD is set.
  bool get_verbose() const;
  bool is_on_main_thread() const;

  // ---- Clock -------------------------------------------------------------------------

  // Installs a clock (not null) and restarts time_start from it. Every sleep on the old clock
  // (pauses of the polling and auto-connect threads, the reader's idle step, the steps of
  // wait_until_connected and wait_background_thread) ends. Every time kept from the old clock
  // is carried over to the new one by the offset between the two at the install, so that
  // what it measures goes on with the time that had passed on the old clock: a reply wait's
  // time-out, the run-in-loop function's period, the silence before a partial frame is
  // dropped, a wait_until_connected time-out, a receive rate and the loop time. A reader pass
  // that began on the old clock judges no wait.
  void set_time_source(std::shared_ptr<const TimeSourceInterface> source);
  std::shared_ptr<const TimeSourceInterface> get_time_source() const;
  time_point time_now() const;
  // The clock's time now, with its install: a time that keeps its meaning across installs.
  clock_time_t clock_time_now() const;
  // The time from `earlier` until `later` (clock_time_now readings of one transport) on the
  // clocks installed in between, each counting while it was installed.
  static std::chrono::nanoseconds time_between(const clock_time_t& earlier, const clock_time_t& later);
  // Whole microseconds on the clock since it was installed or reset_time_start.
  std::chrono::microseconds time_since_start() const;
  // The clock time at which the reader's last finished pass began to read (carried over to
  // a new clock, or the first clock's install): every byte the link held by then has been
  // routed. Reply waits are judged by it.
  time_point last_pass_time() const;
  // On a clock other than the wall clock (a simulation's), the clock time at which the reader,
  // idle since its last pass, passes again; time_point::min() while it passes, and always on
  // the wall clock. A caller that holds the simulation still sees when the reader is done with
  // the present moment (a time after it), and can end a step there so that the reader passes
  // at that very time.
  time_point reader_idle_until() const;
  void reset_time_start();

  // The least real time after which a reply wait gives up whatever its clock does: a wait
  // ends after max(|time-out|, floor) plus a tenth of the floor. Lowered by tests and raised
  // for slow simulations.
  void set_real_time_floor(milliseconds floor);
  milliseconds get_real_time_floor() const;

  // One read of the link by the background reader: the bytes read go to process_bytes. True
  // when bytes were read.
  bool read_once();

  // In-process links call this, from any thread, each time after they made bytes ready for
  // read_once_impl (and whenever do_read may have changed): a reader blocked for input looks
  // at once. Cheap while a call is pending. See notifies_input.
  void notify_input() noexcept;

  // Routes one decoded packet: to its queue when awaited, else to the on-receive callback,
  // and to the queue when the callback does not consume it.
  void process_impl(const std::byte* data, std::size_t size) override;

 protected:
  // Opens the link; false when it cannot. Runs under the connect lock.
  virtual bool connect_impl();
  // Closes the link. Runs on callers' threads and, after an error, on the background reader.
  virtual void disconnect_impl();
  // Fills bytes with what the link has ready; the background reader's only read.
  virtual bool read_once_impl(std::vector<std::byte>& bytes) = 0;
  // Whether the link is to be read now.
  virtual bool do_read() const = 0;

  // How the background reader learns, on the wall clock, that the link has bytes, so that it
  // blocks between reads instead of looking again every idle step (on a simulation's clock it
  // steps through simulated time as before):
  // - a link that calls notify_input() each time after it made bytes ready (an in-process
  //   link: a loopback, a simulated port) returns true here; the base returns false;
  // - a link with a descriptor that polls readable when bytes are ready (a serial port)
  //   returns it from input_descriptor, asked afresh before each wait; the base has none
  //   (-1). A link that closes or replaces the descriptor calls notify_input() afterwards, so
  //   that a reader polling the old one looks again.
  // A link with neither is looked at again after each idle step (1 ms), as is every link
  // while it is not read.
  virtual bool notifies_input() const;
  virtual int input_descriptor() const;

  // Whether a reply id is held to the owed-answer rule (see owed_answers); the base holds every
  // id. Called with the receive lock held: it must not lock.
  virtual bool keeps_owed_answers(int reply_id) const;
  // Whether a packet of a reply id can be an answer to a request of the id: only such a packet
  // is handed to a request that waits for the id, or, when none waits, pays the debt of an
  // earlier one; the base takes every packet. Called with the receive lock held: it must not lock.
  virtual bool pays_owed_answer(int reply_id, std::span<const std::byte> packet) const;
  // The request that settles the answers owed under reply_id (see owed_answers): one per
  // device, whatever the owed id, so that the requests that wait for its exchange wait for no
  // other.
  struct owed_answers_probe_t {
    std::vector<std::byte> request;  // empty: none, so a request of an owed id is refused
    // Not 0: the probe's answer is the one reply of its id of exactly this size, which no other
    // request of the id gets, so that its debts are owed apart and no other debt of the id
    // passes for it. 0: its answer has the form of every answer of its id, so it
    // cannot settle that id's own debts.
    std::size_t answer_size = 0;
    // What settles the debts when no probe can be asked, ending a refusal.
    std::string_view refused_until = "ask again once the device answered";
  };
  // The base has none.
  virtual owed_answers_probe_t owed_answers_probe(int reply_id) const;
  // Ends the debts of every id from that source: a device that answered, in turn, a request
  // asked after them.
  void forget_owed_answers(std::uint8_t source);
  // A request whose caller takes any answer of its id alike, its own or a late one of an earlier
  // request (a device's version, which a connection checks): sent past the id's debts with no
  // probe, in the id's exchange. The answer taken is, in turn, the one owed to the earliest such
  // request, which it pays, or else its own: the device (the id's source) answered what it was
  // asked before that request, and those debts end; this request's own answer is then owed in
  // the earlier one's place. Empty when a non-positive time-out gave up.
  std::vector<std::byte> send_bytes_wait_any_answer(std::span<const std::byte> message, milliseconds timeout);
  // The same for a caller that takes any answer alike only from the requests of the id asked
  // after the announcement numbered `asked_after` (announcement_count() then): while the id owes
  // the answer of a request asked by then, which may tell what the device was before, it goes as
  // send_bytes_wait_reply does, past the debts or refused. Where a device's only probe is the
  // owed request itself (the gateway's version), a check asked after the device restarted goes so
  // past the late answers of the checks before it, which tell the firmware it restarted on alike.
  std::vector<std::byte> send_bytes_wait_any_answer(std::span<const std::byte> message, milliseconds timeout,
                                                    std::uint64_t asked_after);
  // The number of the last announcement made: every request announced later has a greater one.
  std::uint64_t announcement_count() const;
  // Whether the calling thread is one of the transport's own: the background reader, the
  // polling thread or the auto-connect thread (or a retired one of them).
  bool on_own_thread() const;
  // A mark of the link's connection now, and whether a disconnect ran at that mark or began
  // since (from its start, before it stops the reader or wakes the reply waiters).
  detail::ConnectionEpoch::mark_t connection_mark() const { return connection_epoch.mark(); }
  bool disconnected_since(detail::ConnectionEpoch::mark_t mark) const {
    return connection_epoch.disconnected_since(mark);
  }

  // A call's exchange of its reply id for a pattern of a derived class's own around one request
  // (steps of its own in the exchange before the write, or after the answer), bounded by the
  // call's time-out as the collecting send_bytes_wait_reply is: its turn taken within the
  // time-out, its write under the same deadline, and its first reply wait given what is left.
  // Held for its lifetime; not for the background reader, which cannot wait for a turn.
  class TimedExchange {
   public:
    // Takes the exchange of the id for a call that starts now, within `timeout`, which must be
    // positive (else app_utils::Exception). Raises vela::TimeoutException with the turn's text
    // when it did not come in time, and what the send-and-wait forms raise for the turn.
    TimedExchange(AsyncPacketHandler& transport, int reply_id, milliseconds timeout);
    // The same for a call that began at `started`, whose earlier steps count against its time-out.
    TimedExchange(AsyncPacketHandler& transport, int reply_id, milliseconds timeout, const call_start_t& started);
    // Writes the message, announcing one reply, and hands replies to the collector as the
    // collecting send_bytes_wait_reply does; sets `written` once the message was written whole.
    void send_and_collect(std::span<const std::byte> message, const reply_collector_t& collector, bool& written);

   private:
    AsyncPacketHandler& transport;
    int reply_id;
    milliseconds timeout;
    clock_time_t start;
    std::optional<ExchangeScope> exchange;  // set by the constructor
    std::optional<clock_time_t> free_from;  // as detail::call_turn_t's
  };

  // Called on the background reader once it has handled an error of its loop and given the
  // connect lock back (or found it taken), before it reads on or ends: from then on other
  // threads connect again. The base does nothing; test links act at that moment.
  virtual void reader_error_handled();

  // Called by reset_polling off the transport's threads, after the function's removal and
  // before the polling thread is asked to end: a switch on of another thread may come in
  // between. The base does nothing; test links hold the switch off there.
  virtual void polling_function_removed();

  // Raises an error to the caller that meets it: one the background loop stored, or the caller's
  // own failed write's, which never passes through the stored one where another caller could take
  // it. The base rethrows it; a derived class may drop some kinds. A failed write's error is raised
  // also while another error unwinds (a scope's end that writes takes what its calls raise): a
  // write dropped there would return as sent, and a request would wait for an answer to nothing.
  virtual void raise_link_error(const std::exception_ptr& error);

 private:
  // The connect lock as connect takes it on the calling thread: blocking on callers'
  // threads; by one try on the background thread (a holder may be waiting for its loop);
  // blocking until told to stop or auto-connect is off on the auto-connect thread (a holder
  // may be joining it). It may not own the lock.
  std::unique_lock<detail::StoppableRecursiveMutex> lock_for_connect() const;
  // The calling thread is one of this transport's threads.
  bool on_transport_thread() const;
  // start_background_thread with background_mutex held by `lock`, which it releases.
  void start_background_thread(bool wait, std::unique_lock<std::mutex>& lock);
  // Stops the background reader from any thread; on the reader itself only asks it to stop.
  void halt_background_thread();
  // disconnect's steps once the disconnect is marked in `disconnecting` (empty for a holder of
  // the connect lock, under which no other thread connects); the mark ends once the link closed.
  void close_connection(bool stop_auto_connect, std::optional<detail::ConnectionEpoch::InProgress>& disconnecting);
  // Returns true once the background loop's pass in progress (an idle one is woken) has ended,
  // with its error path when it failed, or at once when no loop runs or on the reader itself. A
  // pass on a simulation's clock ends with its idle step on that clock, which a clock that stands
  // still (a paused simulation's) holds: the wait gives up (false) at the real-time floor of a
  // reply wait without a time-out (real_time_limit), as a reply wait does.
  bool await_reader_pass_end();
  // Takes the error the background loop stored last and no caller took yet (null: none). While a
  // connect runs, an error of a pass that began before it (of an earlier connection, stored late)
  // is left where it is: no request of the connection being made meets it.
  std::exception_ptr take_background_exception();
  // Drops a stored error of a pass that began before `began` (an earlier connection's).
  void drop_background_exception_before(detail::ConnectionEpoch::mark_t began);
  // Inside a connect: the reader stored an error of a pass that began once the connect had begun.
  bool reader_failed_while_connecting() const;
  // A failed connect's close of the link it leaves open (disconnect, keeping auto-connect as it is).
  void close_failed_connection();
  // A caller's failed write's disconnect: closes the link only while it has the connection
  // written on, that look and the disconnect's mark made in one step.
  void disconnect_written_connection(detail::ConnectionEpoch::mark_t written_on, bool stop_auto_connect);
  // Stops the polling thread from any thread; on the polling thread only asks it to stop.
  void end_polling_thread();
  void background_loop(std::stop_token stop);
  // A clock with the time and number of its install, replaced whole: a time taken on it is
  // always paired with the right number.
  struct installed_clock_t {
    std::shared_ptr<const TimeSourceInterface> source;
    clock_time_t installed;  // its time at its install, the install's number, how far ahead it reads
  };
  // The reader's wait when a pass found nothing to read (`link_read` false: the link is not
  // read): on the wall clock until input, a signal or the next deadline (a run-in-loop call,
  // a waiter's time-out, at most kLongestIdle), else one idle step on the clock, which ends
  // early once idle_over() holds (the reader is told to stop, or the clock is replaced). With
  // `expect_input` (the pass before read bytes), an in-process link's input is first spun
  // for a short while (kReaderSpin).
  void idle_until_input(const installed_clock_t& installed_clock, const std::function<bool()>& idle_over,
                        bool link_read, bool expect_input);
  // Ends the reader's hold on the clock it last idled on, if any (see idle_until_input).
  void release_clock_hold();
  // Asks the reader to pass once the clock reads t or later: reply waits are judged by the
  // time of the reader's passes, which a blocked reader makes only when something happens.
  void request_pass_at(time_point t);
  // Drops a partial frame once the link has been silent for longer than the receive gap from
  // the last input to `silent_until`, a time no later than a read that found nothing.
  void drop_stale_partial_frame(time_point silent_until);
  // Ends a pass of the reader: stores its time (taken before its read) as `loop_time`, with
  // whether the decoder began or ceased to hold a partial frame (frame_held_after), serves the
  // waits that asked for a pass by then, and wakes the reply waiters, and the waits of
  // await_frame_ahead_of_debts when the frame ceased. A pass whose clock was replaced meanwhile
  // stores no time: its time does not compare with the new clock's.
  void publish_pass(const clock_time_t& pass);
  // Wakes wait_background_thread to look at the count of passes again.
  void wake_pass_waiter();
  // The error path of the loop, inside its handler; loop_name heads its log lines, and
  // `pass_began` is the connection mark taken as the failed pass began, stored with the error.
  void handle_background_error(const std::exception& error, const std::string& loop_name,
                               detail::ConnectionEpoch::mark_t pass_began);
  void polling_loop(std::stop_token stop);
  // Marks the start of a polling call on the polling thread, for polling_call_abandoned.
  void begin_polling_call();
  // The calling thread runs a polling call of this transport that abandon_polling_call gave up.
  bool polling_call_abandoned() const;
  void wake_polling_thread();
  void auto_connect_loop(std::stop_token stop);
  // Pauses until the clock reads t, ending early once over() is true (it is once the clock
  // is replaced) or `token` is asked to stop. On the wall clock it blocks on `changed`, which
  // the threads that make over() true notify under `mutex`; on a simulation's clock it sleeps
  // on that clock in short slices, with over() as the wake predicate.
  void pause_until(const installed_clock_t& clock, time_point t, const std::function<bool()>& over,
                   std::stop_token token, std::mutex& mutex, std::condition_variable_any& changed) const;
  // The clock has been replaced since its install: a sleep on it is over (set_time_source
  // wakes its sleepers).
  bool replaced(const installed_clock_t& clock) const;
  // Carries a time kept from an earlier clock over to the install of a later one
  // (`installed`), by the offset between the two clocks: what it measures (a time-out, a
  // period, a silence) goes on with the time that had passed on the earlier clocks.
  static void carry_over(clock_time_t& kept, const clock_time_t& installed);
  // Wake the auto-connect thread to look at the link's state again.
  void wake_auto_connect_thread();
  // A thread queued for an exchange; lives on its stack, linked into the id's queue.
  struct exchange_waiter_t {
    std::thread::id thread;
    exchange_waiter_t* next = nullptr;
    bool granted = false;
    clock_time_t granted_at{};  // the clock when it was handed the exchange
  };
  struct exchange_t {
    bool busy = false;
    std::thread::id holder;
    exchange_waiter_t* first = nullptr;  // first come, first served
    exchange_waiter_t* last = nullptr;
    // The holds taken so far, the current one's number last: the end of a hold that lapsed
    // and was taken over must not end its successor's.
    std::uint64_t holds = 0;
    // When the current hold lapses (max: it does not).
    std::chrono::steady_clock::time_point lapses_at = std::chrono::steady_clock::time_point::max();
    // The current hold is kept (ExchangeScope::keep): a take ending kept holds ends it.
    bool kept = false;
  };
  // Returns once the calling thread holds the exchange of the id, with the number of its hold,
  // which lapses as ExchangeScope tells when a lapse time-out is given; `ends_kept`, a kept
  // hold of the id ends at once, now or once the hold it waits for is kept, and the exchange
  // goes to this take ahead of the threads queued for it. A polling call that is abandoned
  // meanwhile gives up ("polling call abandoned while waiting for").
  std::uint64_t begin_exchange(int reply_id, std::optional<milliseconds> lapse_timeout, bool ends_kept = false);
  // What ends a wait in turn for an exchange before the exchange comes (see
  // ExchangeScope::take_unless): `given_up` holding, or `timeout` passing from `start`.
  struct turn_bound_t {
    const std::function<bool()>& given_up;
    milliseconds timeout;
    clock_time_t start;
    std::optional<clock_time_t> handed_at{};  // set once the exchange was handed to the waiter in time
  };
  // begin_exchange with no lapse, giving up (empty, out of the queue) once the bound ends the wait;
  // sets `handed_at` to the waiter's granted_at (not before `start`) when the exchange was handed
  // to it in turn; `ends_kept` as begin_exchange's.
  std::optional<std::uint64_t> begin_exchange_unless(int reply_id, milliseconds timeout, const clock_time_t& start,
                                                     const std::function<bool()>& given_up,
                                                     std::optional<clock_time_t>& handed_at, bool ends_kept);
  // The wait of begin_exchange, with `lock` on rx_queue_mutex; empty once the bound (may be null)
  // ends it.
  std::optional<std::uint64_t> take_exchange_locked(std::unique_lock<std::mutex>& lock, int reply_id,
                                                    bool ends_kept, turn_bound_t* bound);
  // Whether the bound ends the wait now; else asks the reader for a pass once its time-out is
  // over, which wakes the waiter. rx_queue_mutex held.
  bool turn_bound_over_locked(turn_bound_t& bound);
  // The number of the calling thread's hold of the exchange of the id, when it was free (or its
  // hold lapsed, with nobody queued); empty, without waiting, when another hold has it.
  std::optional<std::uint64_t> try_begin_exchange(int reply_id);
  // Marks the hold with that number kept, waking the takes that end kept holds. Nothing once
  // it ended.
  void keep_exchange(int reply_id, std::uint64_t hold);
  // Ends the hold with that number: hands the exchange to the first thread queued for it, or
  // frees it. Nothing once the hold lapsed and was taken over.
  void end_exchange(int reply_id, std::uint64_t hold) noexcept;
  // Hands the exchange on as end_exchange does; rx_queue_mutex held. True when a waiter got it.
  bool hand_on_locked(exchange_t& exchange);
  // Ends the current hold, if any, and gives the exchange to `taker`, whoever is queued;
  // rx_queue_mutex held.
  static void take_over_locked(exchange_t& exchange, std::thread::id taker);
  // Unlinks a queued waiter that did not get the exchange; rx_queue_mutex held.
  static void leave_queue_locked(exchange_t& exchange, exchange_waiter_t& waiter);
  // validate_reply_wait_on_reader when the calling thread is the background reader.
  void check_reply_wait(milliseconds timeout) const;
  // A call's deadline as its write meets it. A write that waited for another thread's write (the
  // send lock held) and got the lock once the call's time-out (not zero) was over, sends and
  // announces nothing: sent then, its answer would be owed with nobody waiting for it. The time-out
  // runs from `start`, the call's start; with `free_from` (its turn free or handed to it then, and
  // nothing owed; or the end of the debts it asked past), the stretch from then to the wait for the
  // lock is its own thread's way and does not count (deadline_start).
  struct write_deadline_t {
    write_deadline_t(milliseconds timeout, clock_time_t start, std::optional<clock_time_t> free_from)
        : timeout(timeout), start(start), free_from(free_from) {}
    milliseconds timeout;
    clock_time_t start;
    std::optional<clock_time_t> free_from;
    // Set by the write: when it began to wait for the send lock (empty: the lock was free), and
    // whether it gave up so, unsent.
    std::optional<clock_time_t> lock_waited_from;
    bool lapsed = false;
  };
  // send_bytes that also tells the number of the reply's announcement (see announcements_t) and,
  // with `written`, whether the message was written whole. answer_size (not 0) announces a probe's
  // answer, taken only in that size (owed_answers_probe_t); in_turn one taken in turn
  // (announcements_t::in_turn), as a probe's of that size always is. With `deadline`, the write
  // sends nothing once the call's time is over as it gets the send lock.
  int send_message(std::span<const std::byte> message, const int* reply_id, std::uint64_t* announcement,
                   bool* written = nullptr, std::size_t answer_size = 0, bool in_turn = false,
                   write_deadline_t* deadline = nullptr);
  // The call of the id whose write lapsed at the send lock (write_deadline_t::lapsed): raises
  // vela::TimeoutException ("<id> timed out after <timeout> waiting for another thread's write to
  // end: no request of <id> sent - ask again").
  [[noreturn]] void raise_write_wait_over(int reply_id, milliseconds timeout) const;
  // Whether the call of the id gives up, quietly (a negative time-out), as its write lapsed at the
  // send lock; raises raise_write_wait_over's text for a call that raises.
  bool gave_up_at_the_send_lock(const write_deadline_t& deadline, int reply_id) const;
  // The write of a call that holds its id's exchange, announcing its reply, under its deadline:
  // send_message with `deadline`. Returns where the call's reply wait's time-out runs from
  // (deadline_start), or none when the write lapsed at the send lock and the call gives up
  // quietly; raises as gave_up_at_the_send_lock does for a call that raises.
  std::optional<clock_time_t> write_by_deadline(std::span<const std::byte> message, int reply_id,
                                                write_deadline_t deadline, std::uint64_t& announcement,
                                                bool* written = nullptr, bool in_turn = false);
  // enqueue_message of a packet that arrived after `announcements` announcements of its id.
  void enqueue_packet(int reply_id, std::span<const std::byte> packet, std::uint64_t announcements);
  // The collecting form once the calling thread holds the exchange of its id, taken for a call
  // that began at `start`; free_from as detail::call_turn_t's.
  void send_and_collect_in_exchange(std::span<const std::byte> message, int reply_id,
                                    const reply_collector_t& collector, milliseconds timeout,
                                    const clock_time_t& start, const std::optional<clock_time_t>& free_from,
                                    bool& written);
  // Hands replies to the collector as wait_for_reply does, skipping the packets that arrived
  // before the announcement numbered `announcement` (0: none). The first wait's time-out runs
  // from `first_wait_start`, each later one's from the reply before.
  void collect_replies(const reply_collector_t& collector, int reply_id, milliseconds timeout,
                       std::uint64_t announcement, const clock_time_t& first_wait_start);
  // One reply wait. `announced` tells whether one announcement of the id made for this
  // wait is still outstanding: only then does a wait that gives up withdraw one. Taking a
  // reply or withdrawing clears it, so a series of waits after a single announcement
  // withdraws at most once and never another caller's announcement. Packets of the id that
  // arrived before the announcement numbered `announcement` are dropped (0: none is).
  std::vector<std::byte> wait_for_announced_reply(int reply_id, milliseconds timeout, bool& announced,
                                                  std::uint64_t announcement);
  // The same for a wait whose time-out runs from `start` (a call's deadline), not from now.
  std::vector<std::byte> wait_for_announced_reply(int reply_id, milliseconds timeout, clock_time_t start,
                                                  bool& announced, std::uint64_t announcement);
  // wait_for_reply(predicate, timeout) with the time-out running from `start`.
  bool wait_for_reply(const std::function<bool()>& predicate, milliseconds timeout, clock_time_t start);
  // Whether a call's time-out (its magnitude), running from `start`, is over by the reader's last
  // pass, on the current clock: a step not begun by then is not begun.
  bool call_time_over(clock_time_t start, milliseconds timeout) const;
  // call_time_over with rx_queue_mutex held.
  bool call_time_over_locked(clock_time_t start, milliseconds timeout) const;
  // The reply predicate of wait_for_announced_reply, called with rx_queue_mutex held; `now`
  // is the time at which expiry is judged, on the current clock, to which it carries `start`.
  // Sets `taken` when it moved a reply into result.
  bool take_reply_or_expire(int reply_id, milliseconds timeout, clock_time_t& start, time_point now,
                            std::vector<std::byte>& result, bool& taken, bool& announced,
                            std::uint64_t announcement);
  // Lowers the id's awaited count by one unless it is already 0; rx_queue_mutex held. With
  // answer_may_come (the request was written), the id owes the answer it withdrew, to the
  // request of that announcement (0: the id's last); a probe's apart.
  void withdraw_announcement(int reply_id, bool answer_may_come, std::uint64_t announcement = 0);
  // Routes an answer of the id that the request awaiting it does not take (none awaits, or it is
  // of another form): it pays the earliest debt of the id it can pay, which then counts as
  // answered. False when the id owes none it can pay. On the reader, while it routes;
  // rx_queue_mutex held.
  bool pay_owed_answer_locked(int reply_id, std::span<const std::byte> packet);
  // The request of `announcement` took an answer: in turn the earliest of `earlier` (the debts of
  // the id of the same form, oldest first), which it pays, this request's own answer then owed
  // in its place; with none, its own. What the device was asked before the request answered ends.
  // On the reader, while it routes; rx_queue_mutex held.
  void answered_in_turn_locked(int reply_id, std::uint64_t announcement, std::deque<std::uint64_t>& earlier);
  // Ends the debts of the source's ids owed to requests announced before `announcement`: the
  // device answered, in turn, a request of that announcement or a later one, as told at `told`
  // (owed_t::settled_at); rx_queue_mutex held.
  void forget_owed_answers_locked(std::uint8_t source, std::uint64_t announcement, const clock_time_t& told);
  // When the id's last debt that would pass for its own ended during a call that began at
  // `start`, with time left of its time-out then (else none); rx_queue_mutex held.
  std::optional<clock_time_t> debts_settled_in_time_locked(int reply_id, const clock_time_t& start,
                                                           milliseconds timeout) const;
  // Whether the id's last debt that would pass for its own ended during a call that began at
  // `start` once its time-out was over, stamped by the reader's pass that ended it (which may not
  // have published its time yet); rx_queue_mutex held.
  bool debts_settled_past_time_locked(int reply_id, const clock_time_t& start, milliseconds timeout) const;
  // The time from `start` to when the id's last debt that would pass for its own ended, when it
  // owes none now; rx_queue_mutex held.
  std::optional<std::chrono::nanoseconds> debts_settled_into_call_locked(int reply_id,
                                                                         const clock_time_t& start) const;
  // The answers owed to the id that any answer of it could pay (not those of a probe of its own
  // form); rx_queue_mutex held.
  std::size_t owed_plain_answers_locked(int reply_id) const;
  // The single-reply request once the calling thread holds the exchange of its id; free_from
  // (see detail::call_turn_t): from when nothing but the calling thread kept the call from its
  // write, when known.
  std::vector<std::byte> send_and_wait_in_exchange(std::span<const std::byte> message, int reply_id,
                                                   milliseconds timeout, const clock_time_t& start,
                                                   call_writes_t& written,
                                                   const std::optional<clock_time_t>& free_from);
  // Where a call's time-out runs from at its write: its start, or, when it waited for nothing
  // after `free_from`, its start moved later by the stretch from there to its write, or to the wait
  // for another thread's write under way when it met one.
  clock_time_t deadline_start(const write_deadline_t& deadline) const;
  // Before a request of an id that owes answers which would pass for its own: waits for the
  // probe's exchange unless another request's answer ends them first, then asks the probe in
  // rounds until the id owes none. Returns the refusal's text, with nothing sent, when no probe
  // can settle them (owed_answers); raises the probe's and the link's errors. `written` tells
  // whether a probe was written.
  std::optional<std::string> settle_owed_answers(int reply_id, milliseconds timeout, const clock_time_t& start,
                                                 bool& written);
  // Before a probe of an id that owes answers, while an answer owed to any request (a probe
  // included) lies behind the frame that the decoder holds (its head came before that request
  // was announced): waits, sending nothing, until the decoder no longer holds it or the id owes
  // none, within the time-out (else raises vela::TimeoutException). A probe's answer would lie
  // behind that frame too, and the device's answers, a few bytes each, would keep the link from
  // falling silent for the receive gap, so that the decoder decided only once the frame's
  // announced length had come. A probe that got no answer behind the head counts as much as the
  // id's own request: the debts asked before the head alone would let a probe go after each call.
  void await_frame_ahead_of_debts(int reply_id, milliseconds timeout, const clock_time_t& start);
  // Whether a request asked after the head of the frame that the decoder holds still owes its
  // answer (rx_queue_mutex).
  bool answer_behind_held_frame_locked() const;
  // One round: asks the probe in its id's exchange, which the caller holds, and ends the debts
  // its answer settles. `count` is what the request's id owes, for the texts.
  void probe_owed_answers(int reply_id, const owed_answers_probe_t& probe, int probe_id, std::size_t count,
                          milliseconds timeout, const clock_time_t& start, bool& written);
  // "<id> still owes <n> answer(s) to earlier requests that got none in time".
  std::string owed_answers_text(int reply_id, std::size_t count) const;
  // The reader stopped or is handling an error, so no reply can come.
  bool reader_lost() const;
  // The real time after which a reply wait with this time-out gives up.
  std::chrono::steady_clock::duration real_time_limit(milliseconds timeout) const;

  // Replaced under rx_queue_mutex, together with current_clock, installs, loop_time and
  // next_pass_at.
  detail::SharedSlot<const installed_clock_t> time_source;
  // The number of the current install, as in time_source: read by the wake predicates of the
  // sleeps on a clock, which must neither lock nor release the last hold on a clock.
  std::atomic<std::uint64_t> installs{0};
  const std::thread::id main_thread_id;
  std::atomic<time_point> time_start{};
  // The install of the current clock, as in time_source, for the waits.
  clock_time_t current_clock{};  // rx_queue_mutex
  // A time of current_clock. Written by the background loop under rx_queue_mutex, so a waiter
  // cannot miss it.
  std::atomic<time_point> loop_time{};
  std::atomic<bool> auto_connect{false};
  std::atomic<verbosity_t> verbosity_level{};
  std::atomic<milliseconds> auto_connect_period{default_auto_connect_period};
  std::atomic<milliseconds> real_time_floor{default_real_time_floor};
  std::atomic<std::size_t> max_queued_packets{default_max_queued_packets};

  // The auto-connect thread sleeps on this while the link is up, and pauses on it between
  // attempts.
  mutable std::mutex auto_connect_wait_mutex;
  mutable std::condition_variable_any auto_connect_cv;
  // The auto-connect thread waits for it until told to stop, never past that: a holder may be
  // joining the thread.
  mutable detail::StoppableRecursiveMutex connect_mutex;
  // Marked by connect and disconnect: a caller's failed write closes only the connection it
  // was written on, and a connect tells a connection that another thread closed meanwhile.
  detail::ConnectionEpoch connection_epoch;
  // Guards auto_connect_thread; held while it is joined (the thread never takes it).
  mutable std::mutex auto_connect_mutex;
  detail::OwnedThread auto_connect_thread;

  // Guards background_thread; held while it is joined (the thread never takes it).
  mutable std::mutex background_mutex;
  detail::OwnedThread background_thread;
  std::atomic<std::size_t> background_countdown{0};
  // wait_background_thread sleeps on this until the loop has counted its passes down, and
  // await_reader_pass_end until the loop has ended a pass.
  std::mutex background_pass_mutex;
  std::condition_variable background_pass_cv;
  // The passes the loop ended, an error's included, and the threads in await_reader_pass_end.
  std::atomic<std::uint64_t> reader_pass_ends{0};
  std::atomic<int> pass_end_waiters{0};
  // The reader blocks on this while the link has nothing (see idle_until_input).
  ReaderWakeup reader_wakeup;
  // The earliest clock time at which a waiter needs a pass (max: none), and the time until
  // which the reader is blocked (min: it is not), so that only an earlier need signals it.
  std::atomic<time_point> next_pass_at{time_point::max()};
  std::atomic<time_point> reader_blocked_until{time_point::min()};
  // The end of the reader's idle step on a clock other than the wall clock (min: it passes); see
  // reader_idle_until.
  std::atomic<time_point> reader_idle_end{time_point::min()};
  // The clock that the reader's idle steps hold (a simulation's), null when none; the reader's own.
  std::shared_ptr<const TimeSourceInterface> held_clock;
  // The time of the reader's last pass that read bytes; the reader's own.
  clock_time_t last_input{};
  // The time of the reader's pass under way, taken before its read: when what it routes was
  // known to have come. The reader's own.
  clock_time_t routing_pass{};
  std::atomic<bool> background_running{true};
  std::atomic<bool> background_loop_active{false};
  // Set while the loop handles an error: waiters with nothing queued give up at once. Cleared
  // before the loop hands the connect lock back, so that it ends no wait of the next link.
  std::atomic<bool> reader_failing{false};
  mutable std::mutex background_exception_mutex;
  std::exception_ptr background_exception;
  // The connection mark taken as the pass that stored background_exception began: which
  // connection the error belongs to.
  detail::ConnectionEpoch::mark_t background_exception_pass = 0;
  // The mark of the connect running (0: none), under whose lock it changes: errors of passes
  // that began before it are an earlier connection's.
  std::atomic<detail::ConnectionEpoch::mark_t> connect_began{0};
  // Reply waits of this thread that ended on a lost link: a connect tells its reader's error only
  // when its own wait ended so.
  static thread_local std::uint64_t lost_link_waits;

  // Guards polling_thread; held while it is joined (the thread never takes it).
  mutable std::mutex polling_mutex;
  detail::SharedSlot<polling_func_t> polling_func;
  detail::OwnedThread polling_thread;
  std::atomic<milliseconds> polling_period{default_polling_period};
  // The polling thread idles on this while it has no function, and pauses on it between
  // calls.
  std::mutex polling_wait_mutex;
  std::condition_variable_any polling_cv;
  // Changed under rx_queue_mutex, so that a reply waiter cannot miss it.
  std::atomic<std::uint64_t> polling_calls_abandoned{0};

  mutable std::mutex send_mutex;
  std::atomic<unsigned long> send_lock_waited{0};  // counted before the wait for send_mutex
  mutable std::mutex rx_queue_mutex;
  // Reply waiters spin for its next notification a short while (kReplySpin) before they block.
  detail::SpinnableCondition rx_queue_cv;
  // Per reply id: the announced replies still outstanding, and the number of its last
  // announcement, with which each packet of the id is stamped as it arrives: a request takes only
  // packets stamped with its own announcement's number or a later one. Announcements are numbered
  // across ids, in the order of their writes, so that debts of a device's ids compare.
  std::uint64_t announcements_made = 0;  // rx_queue_mutex
  // announcements_made when the decoder began to hold the partial frame it holds, none when it
  // holds none (rx_queue_mutex): a request announced later is answered behind that frame.
  static constexpr std::uint64_t kNoFrameHeld = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t frame_held_after = kNoFrameHeld;
  bool frame_held = false;  // the reader's own mirror of frame_held_after != kNoFrameHeld
  struct announcements_t {
    int outstanding = 0;
    std::uint64_t made = 0;
    // Of the probe whose answer is outstanding: the only size it takes (0: any).
    std::size_t answer_size = 0;
    // Of the request whose answer is outstanding: it takes, in turn, the answer owed to the
    // earliest request of its form (a probe, or a request that takes any answer of its id), which
    // is settled as it is routed, before a later answer can end or pay that debt.
    bool in_turn = false;
    // The time of the reader's pass that routed the last answer a waiter of the id took.
    clock_time_t answered_at{};
  };
  struct queued_packet_t {
    std::vector<std::byte> bytes;
    std::uint64_t announcements = 0;  // of its id, made before it arrived
  };
  std::unordered_map<int, announcements_t> awaited_replies;         // rx_queue_mutex
  std::unordered_map<int, stat_record_t> receive_rates;             // rx_queue_mutex
  std::unordered_map<int, unsigned long> sent_counts;               // send_mutex
  std::unordered_map<int, unsigned long> received_counts;           // rx_queue_mutex
  std::unordered_map<int, std::deque<queued_packet_t>> received_queues;  // rx_queue_mutex
  std::unordered_map<int, unsigned long> dropped_counts;            // rx_queue_mutex
  std::unordered_map<int, unsigned long> stale_counts;              // rx_queue_mutex
  std::unordered_map<int, unsigned long> waited_counts;             // rx_queue_mutex
  // The answers an id owes, each as the announcement of its request, oldest first (a device
  // answers in turn, so a late answer pays the oldest): those of probes apart, as only a reply of
  // their size pays them.
  struct owed_t {
    std::deque<std::uint64_t> answers;
    std::deque<std::uint64_t> probes;
    // The size of the id's probe answers (0: no probe of the id was asked), set when a probe is
    // announced, before any of its answers can come: only a probe takes an answer of that size.
    std::size_t probe_size = 0;
    // When the last of `answers` ended: the time of the reader's pass that routed the answer that
    // ended it, or of the call that did; later, when the answer of the probe that asked past them
    // was routed after it (copied by the probing call). A call that asked the device past them is
    // held from there by nothing but its own thread until its write.
    clock_time_t settled_at{};
  };
  std::unordered_map<int, owed_t> owed;                             // rx_queue_mutex; see owed_answers
  // Entries stay once made, so that an exchange allocates nothing after the first of its id.
  std::unordered_map<int, exchange_t> exchanges;                    // rx_queue_mutex
  // Threads queued for an exchange wait on this with rx_queue_mutex: it is notified when an
  // exchange is handed on, when owed answers end, when a polling call is abandoned, and for the
  // waits bounded by a time-out, when a pass that a waiter asked for came and when a clock is
  // installed.
  std::condition_variable exchange_cv;

  detail::SharedSlot<std::function<void()>> on_connect;
  detail::SharedSlot<std::function<void()>> on_disconnect;
  detail::SharedSlot<receive_func_t> on_receive;
  // The run-in-loop function with its period and the time of its last run, which only the
  // background thread writes once the entry is stored.
  struct RunInLoop {
    std::function<void()> fn;
    milliseconds period;
    clock_time_t last;
  };
  detail::SharedSlot<RunInLoop> run_in_loop_func;

  mutable std::mutex polling_times_mutex;
  circular_vector_t<std::chrono::microseconds> polling_acquisition_times{10};  // polling_times_mutex
};

}  // namespace vela
