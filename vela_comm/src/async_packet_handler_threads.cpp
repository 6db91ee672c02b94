// The lifecycle half of the packet transport: construction and destruction, the background
// reader, the polling and auto-connect threads, connecting and disconnecting, verbosity and
// the clock.
#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "app_utils/forced_unwind.h"
#include "app_utils/exception.h"
#include "transport_log.h"
#include "vela_comm/async_packet_handler.h"
#include "vela_comm/time_source.h"
#include "wait_bounds.h"

namespace vela {
namespace {

using namespace std::chrono_literals;

// Idle step of the background loop on a simulation's clock, and on the wall clock while the
// link is not read or tells nothing of its input: a reply that arrives meanwhile is read
// within about this much time, and a link that is down is looked at (and auto-connect woken)
// as often.
constexpr std::chrono::microseconds kLoopIdleStep = 1000us;
// Longest block of the reader on the wall clock with nothing due: a safety net, so that the
// time of its passes, by which reply waits are judged, is never older than this.
constexpr std::chrono::milliseconds kLongestIdle = 100ms;
// How long the reader spins for an in-process link's input after a pass that read bytes,
// before it blocks: a request's reply usually follows that soon when a caller sends one
// request after another (the next request comes within microseconds of its predecessor's
// reply), while waking a blocked reader on an idle core costs tens of microseconds on a
// virtual machine. At most this much of a core is spent per pass that read something.
constexpr std::chrono::microseconds kReaderSpin = 50us;
// Longest single sleep of a pause (polling cycle, auto-connect period) on a simulation's
// clock: the changes that end a pause early, other than a stop or a new clock, notify the
// pause's condition and not the clock (a link connected by another thread), so the pause
// looks at them again at least this often in the clock's time.
constexpr std::chrono::milliseconds kPauseSlice = 10ms;

// A connection that another thread's disconnect (after a failed write there, say) closed while it
// was made: not one that failed (false), which would send its caller to look for the device.
[[noreturn]] void raise_disconnected_while_connecting() {
  THROW_APP_EXCEPTION("the link was disconnected on another thread while connecting - connect again");
}

// The part of an error text after its last line end: the message without the back trace.
std::string last_line(std::string_view text) {
  const std::size_t line_end = text.rfind('\n');
  return std::string(line_end == std::string_view::npos ? text : text.substr(line_end + 1));
}

// The last line of an error's text, without leading blanks ("an error of unknown kind" for one
// that is no std::exception).
std::string last_line_of(const std::exception_ptr& error) {
  std::string line = "an error of unknown kind";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    line = last_line(caught.what());
    line.erase(0, std::min(line.size(), line.find_first_not_of(' ')));
  } catch (...) {
  }
  return line;
}

// A connection whose own reader stopped on an error while it was made (the device gone as its
// version was asked, say): that error is the cause, not the wait of the connection that it ended
// ("connection was lost while waiting for" its version).
[[noreturn]] void raise_reader_failed_while_connecting(const std::exception_ptr& error) {
  THROW_APP_EXCEPTION("the link's reader stopped on its error while connecting:", last_line_of(error),
                      "- connect again");
}

// A connection whose own wait lost the link, while the reader's pass that would tell why did not
// end within the real-time bound (held by a clock that stands still, say): what the wait met, and
// that the reader told no cause.
[[noreturn]] void raise_reader_held_while_connecting(const std::exception_ptr& error,
                                                     std::chrono::steady_clock::duration waited) {
  THROW_APP_EXCEPTION("the link was lost while connecting (", last_line_of(error),
                      ") and its reader told no cause within",
                      std::chrono::duration_cast<std::chrono::milliseconds>(waited), "of real time - connect again");
}

// The polling call running on this thread, if it is a polling thread: its transport, and the
// count of abandoned polling calls when it began.
struct PollingCall {
  const AsyncPacketHandler* transport = nullptr;
  std::uint64_t abandoned_before = 0;
};
thread_local PollingCall current_polling_call;

}  // namespace

thread_local std::uint64_t AsyncPacketHandler::lost_link_waits = 0;

AsyncPacketHandler::AsyncPacketHandler(receive_func_t on_receive_fn)
    : main_thread_id(std::this_thread::get_id()) {
  if (on_receive_fn) {
    on_receive.store(std::make_shared<receive_func_t>(std::move(on_receive_fn)));
  }
  set_time_source(std::make_shared<TimeSource>());
}

AsyncPacketHandler::~AsyncPacketHandler() {
  on_receive.store(nullptr);
  reset_polling();
  if (has_auto_connect_thread()) {
    set_auto_connect(false, default_auto_connect_period);
  }
  // Derived destructors stop the reader through disconnect(true) while the link still
  // exists; this only keeps a forgotten reader from outliving the object.
  halt_background_thread();
}

bool AsyncPacketHandler::is_connected() const { return false; }

bool AsyncPacketHandler::connect_impl() { return false; }

bool AsyncPacketHandler::notifies_input() const { return false; }

int AsyncPacketHandler::input_descriptor() const { return -1; }

void AsyncPacketHandler::reader_error_handled() {}

void AsyncPacketHandler::polling_function_removed() {}

void AsyncPacketHandler::notify_input() noexcept { reader_wakeup.signal(); }

void AsyncPacketHandler::disconnect_impl() {}

// ---- Background thread -------------------------------------------------------------------

void AsyncPacketHandler::start_background_thread(bool wait) {
  if (background_thread.is_current()) {
    VELA_TRANSPORT_LOG();
    THROW_APP_EXCEPTION("requested background thread start while it's already running");
  }
  std::unique_lock lock(background_mutex);
  start_background_thread(wait, lock);
}

void AsyncPacketHandler::start_background_thread(bool wait, std::unique_lock<std::mutex>& lock) {
  VELA_TRANSPORT_LOG();
  if (background_thread.held()) {
    THROW_APP_EXCEPTION("requested background thread start while it's already running");
  }
  background_running.store(true);
  background_loop_active.store(true);
  background_thread.start([this](std::stop_token stop) { background_loop(stop); });
  lock.unlock();
  if (wait) {
    wait_background_thread(1);
  }
}

void AsyncPacketHandler::start_background_thread_if_needed(bool wait) {
  if (background_thread.is_current()) {
    return;  // the caller is the running loop
  }
  std::unique_lock lock(background_mutex);
  if (background_thread.held() && (!background_running.load() || !background_thread.active())) {
    // The loop ended by itself after an error, or was asked to stop by one of the
    // transport's threads: reap it (it waits for no other thread).
    background_thread.stop_and_join();
  }
  if (!background_thread.held() && needs_background_thread()) {
    start_background_thread(wait, lock);
  }
}

void AsyncPacketHandler::stop_background_thread() {
  VELA_TRANSPORT_LOG();
  background_running.store(false);
  if (background_thread.is_current()) {
    THROW_APP_EXCEPTION("this should not be called from the thread it's trying to stop");
  }
  {
    // Any other thread may join the loop: it never waits for them.
    const std::lock_guard lock(background_mutex);
    if (background_thread.held()) {
      // A loop sleeping on a simulated clock sees the stop only when the clock wakes it.
      get_time_source()->notify_waiting_threads();
      reader_wakeup.signal();
      background_thread.stop_and_join();
    }
  }
  wake_reply_waiters();
}

void AsyncPacketHandler::halt_background_thread() {
  if (background_thread.is_current()) {
    // A callback of the loop stops it: the loop ends when the callback returns.
    background_running.store(false);
    background_thread.request_stop();
    wake_reply_waiters();
  } else {
    stop_background_thread();
  }
}

void AsyncPacketHandler::stop_background_thread_if_not_needed() {
  if (has_background_thread() && !needs_background_thread()) {
    halt_background_thread();
  }
}

void AsyncPacketHandler::wait_background_thread(std::size_t iterations) {
  std::size_t in_use = 0;
  if (!background_countdown.compare_exchange_strong(in_use, iterations)) {
    THROW_APP_EXCEPTION("background check downcounter in use:", in_use);
  }
  // A reader blocked for input passes at once.
  reader_wakeup.signal();
  std::unique_lock lock(background_pass_mutex);
  while (background_countdown.load() != 0) {
    // A loop that no longer runs never counts down; nor does one waited for by itself.
    if (!background_loop_active.load() || background_thread.is_current()) {
      background_countdown.store(0);
      return;
    }
    const auto clock = time_source.load();
    if (dynamic_cast<const TimeSource*>(clock->source.get()) != nullptr) {
      background_pass_cv.wait(lock);
    } else {
      // On a simulation's clock the reader steps through simulated time, and so does this
      // wait, as it always did.
      lock.unlock();
      clock->source->sleep_for(kLoopIdleStep, [this, &clock] { return replaced(*clock); });
      lock.lock();
    }
  }
}

bool AsyncPacketHandler::has_background_thread() const { return background_thread.held(); }

bool AsyncPacketHandler::on_transport_thread() const {
  return background_thread.started_this_thread() || polling_thread.started_this_thread() ||
         auto_connect_thread.started_this_thread();
}

bool AsyncPacketHandler::needs_background_thread() const { return has_run_in_loop_func() || do_read(); }

AsyncPacketHandler& AsyncPacketHandler::setRunInLoop(const std::function<void()>& fn, milliseconds period) {
  if (!fn) {
    run_in_loop_func.store(nullptr);
    return *this;
  }
  run_in_loop_func.store(std::make_shared<RunInLoop>(RunInLoop{fn, detail::bounded_wait(period), clock_time_now()}));
  // A reader blocked for input takes the new deadline.
  reader_wakeup.signal();
  start_background_thread_if_needed(true);
  return *this;
}

bool AsyncPacketHandler::has_run_in_loop_func() const { return run_in_loop_func.has_value(); }

bool AsyncPacketHandler::read_once() {
  // One buffer per thread, kept for the thread's life, so reading allocates nothing once it
  // has grown to the largest read.
  thread_local std::vector<std::byte> buffer;
  buffer.clear();
  read_once_impl(buffer);
  // A packet whose routing fails does not take the packets after it in the same read down
  // with it: the decoder takes the rest first, then raises the first error.
  process_bytes(buffer);
  return !buffer.empty();
}

void AsyncPacketHandler::background_loop(std::stop_token stop) {
  VELA_TRANSPORT_LOG("start");
  const std::function<bool()> told_to_stop = [this, &stop] {
    return !background_running.load() || stop.stop_requested();
  };
  // The clock of the current pass; an idle step on it ends once it is replaced. Made once per
  // reader: a function per pass would allocate.
  const installed_clock_t* pass_clock = nullptr;
  const std::function<bool()> idle_over = [this, &told_to_stop, &pass_clock] {
    return told_to_stop() || replaced(*pass_clock);
  };
  // Bytes that an earlier reader left belong to a link that was closed (or read by no one
  // since): they can never complete a packet, and the next link's bytes would be taken for
  // the rest of one, so that its packets wait behind it. Each reader starts afresh, and so
  // does the decoder whenever the link cannot be read.
  clear_rx_buffer();
  // However the loop ends, its hold on a simulation's clock ends with it.
  struct hold_release_t {
    AsyncPacketHandler& reader;
    ~hold_release_t() { reader.release_clock_hold(); }
  } const hold_release{*this};
  // The last pass read bytes: more may follow soon.
  bool read_before = false;
  while (background_running.load() && !stop.stop_requested()) {
    // The connection this pass reads: an error it meets is that connection's.
    const detail::ConnectionEpoch::mark_t pass_began = connection_epoch.mark();
    try {
      // Every time of this pass is taken on this clock: the clock may be replaced meanwhile (a
      // scan opens a simulated port while this reader waits in do_read for the port's lock).
      const auto clock = time_source.load();
      pass_clock = clock.get();
      const TimeSourceInterface& source = *clock->source;
      // Taken before this pass's read, which takes in every byte the link had by then: a wait
      // judged by this time has seen every reply that came by it. A time taken after the read
      // (or after an idle step) would let a reader that lost its core meanwhile, or a simulation
      // that ran on while the reader slept, time out a wait whose reply already lay on the link.
      const clock_time_t pass{source.time_now(), clock->installed.clock, clock->installed.ahead};
      carry_over(last_input, clock->installed);
      routing_pass = pass;
      const bool link_read = do_read();
      bool read_bytes = false;
      if (link_read) {
        read_bytes = read_once();
        if (read_bytes) {
          // No earlier than the read: the silence after these bytes is not overstated.
          last_input = {source.time_now(), pass.clock, pass.ahead};
        } else {
          // The link has been silent from the last input until at least this pass's time.
          drop_stale_partial_frame(pass.at);
        }
        if (const auto run = run_in_loop_func.load()) {
          // Only this thread writes `last` once the entry is stored. An entry stored after
          // this pass's clock was replaced counts on the new clock, from the next pass.
          carry_over(run->last, clock->installed);
          const time_point now = source.time_now();
          if (run->last.clock == pass.clock && now - run->last.at > run->period) {
            run->last = {now, pass.clock, pass.ahead};
            run->fn();
          }
        }
      } else {
        clear_rx_buffer();
        if (!is_connected() && auto_connect.load()) {
          // The link is down and auto-connect is on: wake its thread, and idle rather than
          // spin a core until the link is back.
          wake_auto_connect_thread();
        }
      }
      publish_pass(pass);
      if (!read_bytes) {
        idle_until_input(*clock, idle_over, link_read, link_read && read_before);
      }
      read_before = read_bytes;
    } catch (const std::exception& error) {
      handle_background_error(error, app_utils::parsePrettyFunction(__PRETTY_FUNCTION__), pass_began);
    } catch (...) {
      app_utils::pass_forced_unwind();
      handle_background_error(std::runtime_error("unknown error"), app_utils::parsePrettyFunction(__PRETTY_FUNCTION__),
                              pass_began);
    }
    std::size_t count = background_countdown.load();
    while (count > 0 && !background_countdown.compare_exchange_weak(count, count - 1)) {
    }
    if (count == 1) {
      wake_pass_waiter();
    }
    // Counted before the waiters are looked at, as they count themselves before they read it
    // (both sequentially consistent): one of the two sees the other.
    reader_pass_ends.fetch_add(1);
    if (pass_end_waiters.load() != 0) {
      wake_pass_waiter();
    }
  }
  VELA_TRANSPORT_LOG("exit");
  background_loop_active.store(false);
  wake_pass_waiter();
  wake_reply_waiters();
}

void AsyncPacketHandler::publish_pass(const clock_time_t& pass) {
  const bool frame_changed = has_partial_frame() != frame_held;
  frame_held = has_partial_frame();
  bool stored = false;
  bool came_due = false;
  {
    // Stored under the receive lock, so that a waiter cannot test the old value and then
    // miss the notification.
    const auto lock = detail::lock_spinning(rx_queue_mutex);
    // Published with the pass's time: a call that sees the frame gone judges its time-out by the
    // pass that dropped it, not by the one before, whichever of the two threads runs first.
    if (frame_changed) {
      frame_held_after = frame_held ? announcements_made : kNoFrameHeld;
    }
    // A pass whose clock was replaced meanwhile stores no time: the next pass takes its time on
    // the new one.
    stored = pass.clock == current_clock.clock;
    if (stored) {
      loop_time.store(pass.at);
      // Waits that asked for a pass by then have it; those still waiting ask again.
      if (time_point due = next_pass_at.load(); due <= pass.at) {
        next_pass_at.compare_exchange_strong(due, time_point::max());
        came_due = true;
      }
    }
  }
  if (stored) {
    rx_queue_cv.notify_all();
  }
  // The waits in turn for an exchange wake only for the passes asked for (their time-out may be
  // over, see turn_bound_over_locked) and for a frame the decoder dropped (a request that waits
  // for the decoder to decide may probe).
  if (came_due || (frame_changed && !frame_held)) {
    exchange_cv.notify_all();
  }
}

bool AsyncPacketHandler::await_reader_pass_end() {
  if (background_thread.is_current()) {
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + real_time_limit(milliseconds::zero());
  ++pass_end_waiters;
  const std::uint64_t before = reader_pass_ends.load();
  // A reader blocked for input ends its pass at once.
  reader_wakeup.signal();
  bool ended = false;
  {
    std::unique_lock lock(background_pass_mutex);
    ended = background_pass_cv.wait_until(
        lock, deadline, [&] { return reader_pass_ends.load() != before || !background_loop_active.load(); });
  }
  --pass_end_waiters;
  return ended;
}

void AsyncPacketHandler::wake_pass_waiter() {
  {
    // Taking the lock orders the count before the waiter's next test.
    const std::lock_guard lock(background_pass_mutex);
  }
  background_pass_cv.notify_all();
}

void AsyncPacketHandler::idle_until_input(const installed_clock_t& installed_clock,
                                          const std::function<bool()>& idle_over, bool link_read,
                                          bool expect_input) {
  const TimeSourceInterface& clock = *installed_clock.source;
  if (dynamic_cast<const TimeSource*>(&clock) == nullptr) {
    // A simulation's clock: the reader steps through simulated time, which its sleeps let the
    // simulation advance, and every step refreshes the time by which waits are judged. The
    // sleep holds the clock at the step's end until this reader has passed there (bounded by
    // the real-time floor): a simulation that runs free would otherwise run on while the reader
    // waits for a core, and every decision of the pass (a reply routed, a time-out judged) would
    // come that much simulated time late.
    if (held_clock != installed_clock.source) {
      release_clock_hold();
      held_clock = installed_clock.source;
    }
    const time_point until = clock.time_now() + kLoopIdleStep;
    reader_idle_end.store(until);
    clock.sleep_until_held(until, idle_over, real_time_limit(milliseconds::zero()));
    reader_idle_end.store(time_point::min());
    return;
  }
  release_clock_hold();
  const int descriptor = link_read ? input_descriptor() : -1;
  const bool told = link_read && (descriptor >= 0 || notifies_input());
  const time_point now = clock.time_now();
  time_point until = now + (told ? std::chrono::duration_cast<std::chrono::nanoseconds>(kLongestIdle)
                                 : std::chrono::duration_cast<std::chrono::nanoseconds>(kLoopIdleStep));
  // An entry stored on a clock that replaced this pass's counts from the next pass.
  if (const auto run = link_read ? run_in_loop_func.load() : nullptr;
      run && run->last.clock == installed_clock.installed.clock) {
    // It runs once more than its period has passed; one that is due at every pass (a period
    // of 0 or less) runs at every idle step, as it always did, rather than at a spin.
    const time_point due = run->last.at + run->period + 1us;
    until = std::min(until, due > now ? due : now + std::chrono::duration_cast<std::chrono::nanoseconds>(kLoopIdleStep));
  }
  if (link_read && has_partial_frame()) {
    // A pass once the silence has outlasted the receive gap drops the partial frame then.
    until = std::min(until, last_input.at + receive_gap + 1us);
  }
  until = std::min(until, next_pass_at.load());
  // Published before the need is read again: a waiter that lowers the need afterwards sees
  // that the reader blocks past it and signals (both sides are sequentially consistent).
  reader_blocked_until.store(until);
  until = std::min(until, next_pass_at.load());
  if (!idle_over() && background_countdown.load() == 0) {
    const auto steady_now = std::chrono::steady_clock::now();
    const auto deadline = steady_now + std::max(until - now, std::chrono::nanoseconds::zero());
    const auto spin_end = told && expect_input ? steady_now + kReaderSpin : steady_now;
    if (reader_wakeup.wait(descriptor, deadline, spin_end) == ReaderWakeup::Woken::HungUp) {
      // A descriptor that hung up polls ready for good: step as a link that tells nothing.
      reader_wakeup.wait(-1, std::min(deadline, std::chrono::steady_clock::now() + kLoopIdleStep));
    }
  }
  reader_blocked_until.store(time_point::min());
}

void AsyncPacketHandler::release_clock_hold() {
  if (held_clock) {
    held_clock->end_hold();
    held_clock.reset();
  }
}

void AsyncPacketHandler::request_pass_at(time_point t) {
  time_point current = next_pass_at.load();
  while (t < current && !next_pass_at.compare_exchange_weak(current, t)) {
  }
  if (t < reader_blocked_until.load()) {
    reader_wakeup.signal();
  }
}

void AsyncPacketHandler::drop_stale_partial_frame(time_point silent_until) {
  if (has_partial_frame() && silent_until - last_input.at > receive_gap) {
    VELA_TRANSPORT_LOG("dropping a partial frame after", receive_gap, "of silence");
    drop_partial_frame();
  }
}

void AsyncPacketHandler::handle_background_error(const std::exception& error, const std::string& loop_name,
                                                 detail::ConnectionEpoch::mark_t pass_began) {
  const std::exception_ptr stored = std::current_exception();
  if (get_verbose()) {
    detail::write_log_line(loop_name, "exception caught - disconnecting", error);
  }
  {
    // Waiters with nothing queued give up now instead of at their real-time floor: the
    // polling thread may be one of them, and it is joined below.
    const std::lock_guard lock(rx_queue_mutex);
    reader_failing.store(true);
  }
  rx_queue_cv.notify_all();
  {
    // Stored before the link is closed: a sender that finds the link down meets this error,
    // not a later one of its own that would take its place.
    const std::lock_guard lock(background_exception_mutex);
    background_exception = stored;
    background_exception_pass = pass_began;
  }
  // Held, when the try below takes it, until the reader has stopped failing (see there).
  std::unique_lock<detail::StoppableRecursiveMutex> connect_lock;
  try {
    if (!needs_background_thread()) {
      if (get_verbose()) {
        detail::write_log_line(loop_name, "stopping");
      }
      background_running.store(false);
      // The thread is asked to stop before the flag goes down: a caller that sees the flag
      // down and switches auto-connect on again then finds no active thread and starts one.
      // In the other order it could find the old thread still active, start none, and be
      // left with auto-connect on and no thread that reconnects.
      auto_connect_thread.request_stop();
      auto_connect.store(false);
      wake_auto_connect_thread();
    }
    if (polling_thread.held()) {
      stop_polling_thread();  // only asked to stop: this thread never waits for the others
    }
    // Only tried: a caller in connect() holds this lock while it waits for this loop.
    connect_lock = get_connect_lock(true);
    if (connect_lock.owns_lock()) {
      try {
        disconnect_impl();
      } catch (...) {
        // The link is being given up; its closing error adds nothing to the stored one.
      }
      // The link may be open again before the loop looks at it next.
      clear_rx_buffer();
    }
  } catch (...) {
    // Recovery is best effort; the loop must go on (or end) and store the error.
  }
  {
    // Before the connect lock goes: a thread that takes it next opens a new link and waits for
    // its replies (a version request), which this error must not end.
    const std::lock_guard lock(rx_queue_mutex);
    reader_failing.store(false);
  }
  rx_queue_cv.notify_all();
  if (connect_lock.owns_lock()) {
    connect_lock.unlock();
  }
  wake_auto_connect_thread();
  reader_error_handled();
}

std::exception_ptr AsyncPacketHandler::take_background_exception() {
  const std::lock_guard lock(background_exception_mutex);
  if (background_exception_pass < connect_began.load()) {
    return nullptr;
  }
  return std::exchange(background_exception, nullptr);
}

bool AsyncPacketHandler::reader_failed_while_connecting() const {
  const std::lock_guard lock(background_exception_mutex);
  return background_exception != nullptr && background_exception_pass >= connect_began.load();
}

void AsyncPacketHandler::close_failed_connection() {
  try {
    disconnect(false);
  } catch (const std::exception& error) {
    // The connect's failure is what its caller learns; closing the link adds nothing to it.
    detail::write_log_line("closing a failed connection failed:", error);
  }
}

void AsyncPacketHandler::drop_background_exception_before(detail::ConnectionEpoch::mark_t began) {
  const std::lock_guard lock(background_exception_mutex);
  if (background_exception_pass < began) {
    background_exception = nullptr;
  }
}

void AsyncPacketHandler::process_background_thread_exception() {
  if (const std::exception_ptr error = take_background_exception()) {
    raise_link_error(error);
  }
}

void AsyncPacketHandler::raise_link_error(const std::exception_ptr& error) { std::rethrow_exception(error); }

void AsyncPacketHandler::wake_reply_waiters() {
  {
    // Taking the lock orders the state change before any waiter's next test.
    const std::lock_guard lock(rx_queue_mutex);
  }
  rx_queue_cv.notify_all();
}

void AsyncPacketHandler::pause_until(const installed_clock_t& clock, time_point t, const std::function<bool()>& over,
                                     std::stop_token token, std::mutex& mutex,
                                     std::condition_variable_any& changed) const {
  const TimeSourceInterface& source = *clock.source;
  if (dynamic_cast<const TimeSource*>(&source) != nullptr) {
    // The wall clock ignores wake predicates: block on the condition instead, which every
    // change that ends a pause notifies (and a stop request, through the token).
    std::unique_lock lock(mutex);
    while (!over()) {
      const time_point now = source.time_now();
      if (now >= t) {
        return;
      }
      // The steady clock, so that a step of the system clock neither ends the pause nor
      // stretches it; the system clock decides when it is over, as on every other path.
      changed.wait_until(lock, token, std::chrono::steady_clock::now() + (t - now), over);
    }
    return;
  }
  while (!over()) {
    const time_point now = source.time_now();
    if (now >= t) {
      return;
    }
    source.sleep_until(std::min(t, now + kPauseSlice), over);
  }
}

bool AsyncPacketHandler::replaced(const installed_clock_t& clock) const {
  return installs.load() != clock.installed.clock;
}

// ---- Polling -------------------------------------------------------------------------

void AsyncPacketHandler::set_polling(polling_func_t fn) {
  VELA_TRANSPORT_LOG();
  polling_func.store(std::make_shared<polling_func_t>(std::move(fn)));
  wake_polling_thread();
  if (is_connected()) {
    start_polling_thread();
  }
}

void AsyncPacketHandler::reset_polling() {
  VELA_TRANSPORT_LOG();
  polling_func.store(nullptr);
  if (on_transport_thread()) {
    // A polling-off scope of a callback (a fault callback's console line, say): the thread
    // idles until the function is back instead of ending, so that the scope's end need not
    // start (and nobody need join) a thread per callback.
    return;
  }
  polling_function_removed();
  end_polling_thread();
  // A switch on between the removal and the thread's end found that thread still running and
  // started none: its function gets a thread of its own. A later switch on starts one itself.
  if (has_polling() && is_connected()) {
    start_polling_thread();
  }
}

void AsyncPacketHandler::start_polling_thread() {
  VELA_TRANSPORT_LOG();
  if (polling_thread.started_this_thread()) {
    return;  // the caller is the polling thread
  }
  if (polling_thread.active()) {
    return;  // running, or idling until its function is back
  }
  std::unique_lock lock(polling_mutex, std::defer_lock);
  if (background_thread.is_current()) {
    // A holder of this lock may be joining a polling call that waits for a reply only this
    // thread routes: only tried. The holder is starting or stopping polling itself.
    if (!lock.try_lock()) {
      return;
    }
  } else {
    lock.lock();
  }
  if (polling_thread.active()) {
    return;
  }
  // The transport's own threads do not wait for a polling thread that is ending.
  polling_thread.start([this](std::stop_token stop) { polling_loop(stop); },
                       on_transport_thread() ? detail::OwnedThread::Predecessor::Retire
                                             : detail::OwnedThread::Predecessor::Join);
}

void AsyncPacketHandler::stop_polling_thread() {
  VELA_TRANSPORT_LOG();
  end_polling_thread();
}

void AsyncPacketHandler::end_polling_thread() {
  const auto ask_to_stop = [this] {
    // Asked before its clock is woken: a pause on a simulation's clock tests the stop when it
    // wakes, and one woken before the request sleeps on, on a clock that stands still (a held
    // simulation's) until that clock's real-time bound.
    polling_thread.request_stop();
    get_time_source()->notify_waiting_threads();
  };
  if (on_transport_thread()) {
    // The polling thread may be waiting for the calling thread (for a reply it reads, or to
    // join it): only ask it to stop; it ends after its current call.
    ask_to_stop();
    return;
  }
  const std::lock_guard lock(polling_mutex);
  if (polling_thread.held()) {
    ask_to_stop();
    polling_thread.stop_and_join();
  }
}

bool AsyncPacketHandler::has_polling() const { return polling_func.has_value(); }

bool AsyncPacketHandler::is_polling() const { return polling_thread.active() && has_polling(); }

bool AsyncPacketHandler::polling_runs() const {
  if (!has_polling()) {
    return false;
  }
  if (background_thread.is_current() || polling_thread.started_this_thread()) {
    return true;
  }
  return is_polling() || !is_connected();
}

void AsyncPacketHandler::set_polling_period(milliseconds period) { polling_period.store(period); }

AsyncPacketHandler::milliseconds AsyncPacketHandler::get_polling_period() const { return polling_period.load(); }

std::chrono::microseconds AsyncPacketHandler::get_polling_acquisition_time() const {
  const std::lock_guard lock(polling_times_mutex);
  if (polling_acquisition_times.empty()) {
    return std::chrono::microseconds::zero();
  }
  std::uint64_t sum = 0;
  for (const std::chrono::microseconds duration : polling_acquisition_times) {
    sum += static_cast<std::uint64_t>(duration.count());
  }
  return std::chrono::microseconds(static_cast<std::int64_t>(sum / polling_acquisition_times.size()));
}

void AsyncPacketHandler::begin_polling_call() {
  current_polling_call = {this, polling_calls_abandoned.load()};
}

bool AsyncPacketHandler::polling_call_abandoned() const {
  return current_polling_call.transport == this &&
         polling_calls_abandoned.load() != current_polling_call.abandoned_before;
}

void AsyncPacketHandler::abandon_polling_call() {
  if (!background_thread.is_current()) {
    return;  // the reader routes the replies that the polling call waits for
  }
  {
    const std::lock_guard lock(rx_queue_mutex);
    polling_calls_abandoned.fetch_add(1);
  }
  rx_queue_cv.notify_all();
  exchange_cv.notify_all();
}

void AsyncPacketHandler::wake_polling_thread() {
  {
    // Taking the lock orders the function's change before the thread's next test.
    const std::lock_guard lock(polling_wait_mutex);
  }
  polling_cv.notify_all();
}

void AsyncPacketHandler::polling_loop(std::stop_token stop) {
  // The clock of the current cycle: time points of a replaced clock do not compare with the
  // pause's end, so the pause is over. Made once per thread: a function per cycle would
  // allocate.
  std::shared_ptr<const installed_clock_t> clock;
  const std::function<bool()> pause_over = [this, &stop, &clock] {
    return stop.stop_requested() || replaced(*clock);
  };
  while (!stop.stop_requested()) {
    const auto fn = polling_func.load();
    if (!fn) {
      // Removed by one of the transport's threads, which do not end this thread.
      std::unique_lock lock(polling_wait_mutex);
      polling_cv.wait(lock, stop, [this] { return has_polling(); });
      continue;
    }
    begin_polling_call();
    const milliseconds period = polling_period.load();
    // The pause after the call ends on the clock its start was taken on.
    clock = time_source.load();
    const time_point cycle_start = clock->source->time_now();
    try {
      (*fn)();
    } catch (const std::exception& error) {
      // Nothing above this thread could handle it; polling goes on with the next cycle.
      detail::write_log_line("polling function failed:", error);
    } catch (...) {
      app_utils::pass_forced_unwind();
      detail::write_log_line("polling function failed: unknown error");
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(clock->source->time_now() - cycle_start);
    {
      const std::lock_guard lock(polling_times_mutex);
      polling_acquisition_times.push_back(std::max(elapsed, std::chrono::microseconds::zero()));
    }
    pause_until(*clock, cycle_start + detail::bounded_wait(period), pause_over, stop, polling_wait_mutex, polling_cv);
  }
}

// ---- Connection and auto-connect ---------------------------------------------------------

bool AsyncPacketHandler::connect() {
  VELA_TRANSPORT_LOG();
  bool background_started = false;
  bool lost = false;
  {
    const auto lock = lock_for_connect();
    if (!lock.owns_lock()) {
      return false;
    }
    if (auto_connect_thread.is_current() && is_connected()) {
      return false;  // someone else connected meanwhile
    }
    // A caller's write that fails while this runs cannot tell which connection it failed on.
    const detail::ConnectionEpoch::InProgress connecting(connection_epoch, detail::ConnectionEpoch::change_t::connect);
    // Another thread's disconnect (after its failed write, say) takes no lock: it may close the
    // link once connect_impl opened it, or halt the reader started for it, before this is done.
    const detail::ConnectionEpoch::mark_t began = connection_epoch.mark();
    // An error that a reader stored for an earlier connection is not this one's: set aside while
    // this one is made, so that none of its requests (its version check) meets it, and dropped
    // once it is made. Put back for the next send otherwise: an auto-connect attempt that finds
    // no device leaves it to the user. A reader still in its error path stores it first; one whose
    // pass began before this connect and stores its error only now stores it for an earlier
    // connection all the same, which no request of this one takes (take_background_exception).
    if (reader_failing.load()) {
      static_cast<void>(await_reader_pass_end());
    }
    struct SetAside {
      AsyncPacketHandler& transport;
      std::exception_ptr error;
      detail::ConnectionEpoch::mark_t pass = 0;
      ~SetAside() {
        const std::lock_guard lock(transport.background_exception_mutex);
        if (!transport.background_exception) {
          transport.background_exception = error;
          transport.background_exception_pass = pass;
        }
      }
    } earlier_error{*this, nullptr};
    {
      const std::lock_guard lock(background_exception_mutex);
      earlier_error.error = std::exchange(background_exception, nullptr);
      earlier_error.pass = background_exception_pass;
    }
    struct ConnectingSince {
      std::atomic<detail::ConnectionEpoch::mark_t>& began;
      const detail::ConnectionEpoch::mark_t outer;  // a connect this one runs inside, on this thread
      ~ConnectingSince() { began.store(outer); }
    } const connecting_since{connect_began, connect_began.exchange(began)};
    const std::uint64_t lost_link_waits_before = lost_link_waits;
    bool opened = false;
    try {
      opened = connect_impl();
    } catch (const std::exception&) {
      // A wait of the connection's own (its version check) ends once that disconnect stopped
      // the reader: the disconnect is what happened, and its step is to connect again.
      if (connection_epoch.disconnected_since(began)) {
        raise_disconnected_while_connecting();
      }
      // Or once the reader stopped on its own error: told here, once, rather than at the next send.
      // A read that closed the link as it failed ended that wait before the reader's error path
      // stored its error, which it has once the reader's pass is over. That pass may be held (by
      // a clock that stands still), and every other thread's connect waits for this lock: the
      // wait is bounded.
      const bool lost_link = !do_read() || reader_lost();
      const bool reader_done = !lost_link || await_reader_pass_end();
      // The reader's error is the cause only when a wait of this connect's own ended on the lost
      // link; one that ended no wait of it (a receive callback's, met as the connection failed for
      // a reason of its own) is no cause of that failure, and stays for the next send.
      const std::exception_ptr reader_error =
          lost_link_waits != lost_link_waits_before ? take_background_exception() : nullptr;
      if ((reader_error || reader_failed_while_connecting()) && is_connected()) {
        // The reader's error path leaves the link to this connect, whose lock it only tries: a read
        // that failed with the port open left the link open and the reader running on it.
        close_failed_connection();
      }
      if (reader_error) {
        raise_reader_failed_while_connecting(reader_error);
      }
      if (!reader_done) {
        raise_reader_held_while_connecting(std::current_exception(), real_time_limit(milliseconds::zero()));
      }
      throw;
    }
    if (!opened) {
      return false;
    }
    earlier_error.error = nullptr;
    // Stored as this one was made by a pass that began before it.
    drop_background_exception_before(began);
    // A reader stepping while the link was down reads it at once.
    notify_input();
    if (is_connected() && has_polling()) {
      start_polling_thread();
    }
    start_background_thread_if_needed(true);
    background_started = has_background_thread();
    // A disconnect still running closes the link yet; one that ran closed it, unless it was
    // done before connect_impl opened it (the link is up then, and its reader runs).
    lost = connection_epoch.disconnecting() || (connection_epoch.disconnected_since(began) && !is_connected());
  }
  // An auto-connect thread pausing after a failed attempt goes back to its wait for a lost link.
  wake_auto_connect_thread();
  if (lost) {
    // No on_connect either, for a connection that is gone by now.
    raise_disconnected_while_connecting();
  }
  // Called without the connect lock (unless the caller holds it): a callback into Python
  // takes the interpreter lock, which a Python thread may hold while it waits for ours.
  if (const auto callback = on_connect.load()) {
    (*callback)();
  }
  if (!background_started) {
    THROW_APP_EXCEPTION("background thread not started");
  }
  return true;
}

std::unique_lock<detail::StoppableRecursiveMutex> AsyncPacketHandler::lock_for_connect() const {
  std::unique_lock lock(connect_mutex, std::defer_lock);
  if (background_thread.is_current()) {
    // A holder of the lock may be waiting for this loop: one try.
    static_cast<void>(lock.try_lock());
  } else if (auto_connect_thread.started_this_thread()) {
    // A holder of the lock may be joining this thread (or, once it is retired, the next
    // stop may), and asks it to stop first: the thread's stop token ends the wait, as does
    // the flag switched off.
    if (connect_mutex.lock_unless(auto_connect_thread.own_stop_token(), [this] { return !auto_connect.load(); })) {
      lock = std::unique_lock(connect_mutex, std::adopt_lock);
    }
  } else {
    lock.lock();
  }
  return lock;
}

void AsyncPacketHandler::disconnect(bool stop_auto_connect) {
  VELA_TRANSPORT_LOG(stop_auto_connect);
  // A connect running meanwhile on another thread learns that its connection may be gone. A
  // holder of the connect lock closes a connection of its own (in its connect's steps, or a
  // scan's checks), while no other thread connects.
  std::optional<detail::ConnectionEpoch::InProgress> disconnecting;
  if (!holds_connect_lock()) {
    disconnecting.emplace(connection_epoch, detail::ConnectionEpoch::change_t::disconnect);
  }
  close_connection(stop_auto_connect, disconnecting);
}

void AsyncPacketHandler::disconnect_written_connection(detail::ConnectionEpoch::mark_t written_on,
                                                       bool stop_auto_connect) {
  // A holder of the connect lock connected it itself, or saw nobody else do it; anyone else can
  // tell only while no connect or disconnect ran, and a connect that starts once this looked
  // must find the disconnect running, or it would be told nothing of its closed connection.
  if (holds_connect_lock()) {
    disconnect(stop_auto_connect);
    return;
  }
  std::optional<detail::ConnectionEpoch::InProgress> disconnecting;
  if (disconnecting.emplace(connection_epoch, written_on).has_begun()) {
    VELA_TRANSPORT_LOG(stop_auto_connect);
    close_connection(stop_auto_connect, disconnecting);
  }
}

void AsyncPacketHandler::close_connection(bool stop_auto_connect,
                                          std::optional<detail::ConnectionEpoch::InProgress>& disconnecting) {
  // Auto-connect goes first: an attempt in progress would otherwise start the threads that
  // are stopped below, or wait for a reader that is gone.
  if (!auto_connect.load() || stop_auto_connect) {
    set_auto_connect(false, default_auto_connect_period);
  }
  if (polling_thread.held()) {
    stop_polling_thread();
  }
  halt_background_thread();
  disconnect_impl();
  disconnecting.reset();
  wake_reply_waiters();
  wake_auto_connect_thread();
  if (const auto callback = on_disconnect.load()) {
    (*callback)();
  }
}

void AsyncPacketHandler::set_auto_connect(bool on, milliseconds period) {
  VELA_TRANSPORT_LOG(on, period);
  const auto start_thread = [this](detail::OwnedThread::Predecessor predecessor) {
    auto_connect_thread.start([this](std::stop_token stop) { auto_connect_loop(stop); }, predecessor);
  };
  if (on_transport_thread()) {
    // The auto-connect thread may be waiting for the calling thread (in connect, for a loop
    // iteration): it is only asked to stop, and a thread that is ending is left to end.
    auto_connect_period.store(period);
    if (!on) {
      // Asked to stop before the flag goes down, as in handle_background_error.
      auto_connect_thread.request_stop();
      auto_connect.store(false);
      get_time_source()->notify_waiting_threads();
    } else {
      auto_connect.store(true);
      if (polling_thread.is_current()) {
        // The background loop never takes this lock, and the auto-connect thread itself
        // cannot start its successor; the polling thread can.
        const std::lock_guard lock(auto_connect_mutex);
        if (!auto_connect_thread.active()) {
          start_thread(detail::OwnedThread::Predecessor::Retire);
        }
      }
    }
    wake_auto_connect_thread();
    return;
  }
  // Not the connect lock: the thread to be joined may be waiting for that one.
  const std::lock_guard lock(auto_connect_mutex);
  auto_connect_period.store(period);
  auto_connect.store(on);
  wake_auto_connect_thread();
  if (on) {
    // A thread that ended (the background loop switched auto-connect off) is replaced.
    if (!auto_connect_thread.active()) {
      start_thread(detail::OwnedThread::Predecessor::Join);
    }
  } else if (auto_connect_thread.held()) {
    get_time_source()->notify_waiting_threads();
    auto_connect_thread.stop_and_join();
  }
}

void AsyncPacketHandler::auto_connect_loop(std::stop_token stop) {
  // The clock of the current pause, which ends once that clock is replaced.
  std::shared_ptr<const installed_clock_t> clock;
  const std::function<bool()> pause_over = [this, &stop, &clock] {
    return stop.stop_requested() || !auto_connect.load() || is_connected() || replaced(*clock);
  };
  while (auto_connect.load() && !stop.stop_requested()) {
    if (is_connected()) {
      std::unique_lock lock(auto_connect_wait_mutex);
      auto_connect_cv.wait(lock, stop, [this] { return !auto_connect.load() || !is_connected(); });
      continue;
    }
    try {
      connect();
    } catch (const std::exception& error) {
      if (get_verbose()) {
        detail::write_log_line("  autoconnect:", last_line(error.what()));
      }
    } catch (...) {
      app_utils::pass_forced_unwind();
      if (get_verbose()) {
        detail::write_log_line("  autoconnect: unknown error");
      }
    }
    clock = time_source.load();
    pause_until(*clock, clock->source->time_now() + detail::bounded_wait(auto_connect_period.load()), pause_over, stop,
                auto_connect_wait_mutex, auto_connect_cv);
  }
}

void AsyncPacketHandler::wake_auto_connect_thread() {
  {
    // Taking the lock orders the state change before the thread's next test.
    const std::lock_guard lock(auto_connect_wait_mutex);
  }
  auto_connect_cv.notify_all();
  // It may be waiting for the connect lock.
  connect_mutex.wake_waiters();
}

bool AsyncPacketHandler::get_auto_connect() const { return auto_connect.load(); }

AsyncPacketHandler::milliseconds AsyncPacketHandler::get_auto_connect_period() const {
  return auto_connect_period.load();
}

bool AsyncPacketHandler::has_auto_connect_thread() const { return auto_connect_thread.held(); }

bool AsyncPacketHandler::wait_until_connected(milliseconds period, const milliseconds* timeout) const {
  const clock_time_t start = clock_time_now();
  // As a reply wait, it also gives up at its real-time floor: on a clock that stands still (a
  // paused simulation's) its time-out would never pass.
  const auto real_deadline = timeout != nullptr ? std::chrono::steady_clock::now() + real_time_limit(*timeout)
                                                : std::chrono::steady_clock::time_point::max();
  while (!is_connected()) {
    const auto clock = time_source.load();
    if (dynamic_cast<const TimeSource*>(clock->source.get()) != nullptr) {
      // Ends as soon as connect() succeeds; a link opened some other way is seen within the
      // period, as before.
      std::unique_lock lock(auto_connect_wait_mutex);
      auto_connect_cv.wait_for(lock, detail::bounded_wait(period), [this] { return is_connected(); });
    } else {
      clock->source->sleep_for(detail::bounded_wait(period), [this, &clock] { return replaced(*clock); });
    }
    // Connecting may have installed clocks (each attempt on a simulated port installs the wall
    // clock and then the simulation's): the time-out runs on, on each of them in turn.
    if (timeout != nullptr && (time_between(start, clock_time_now()) > detail::bounded_wait(*timeout) ||
                               std::chrono::steady_clock::now() > real_deadline)) {
      return false;
    }
  }
  return true;
}

std::unique_lock<detail::StoppableRecursiveMutex> AsyncPacketHandler::get_connect_lock(bool try_only) const {
  std::unique_lock lock(connect_mutex, std::defer_lock);
  if (try_only) {
    static_cast<void>(lock.try_lock());
  } else {
    lock.lock();
  }
  return lock;
}

bool AsyncPacketHandler::holds_connect_lock() const { return connect_mutex.held_by_caller(); }

AsyncPacketHandler& AsyncPacketHandler::setOnConnect(std::function<void()> fn) {
  on_connect.store(fn ? std::make_shared<std::function<void()>>(std::move(fn)) : nullptr);
  return *this;
}

AsyncPacketHandler& AsyncPacketHandler::setOnDisconnect(std::function<void()> fn) {
  on_disconnect.store(fn ? std::make_shared<std::function<void()>>(std::move(fn)) : nullptr);
  return *this;
}

AsyncPacketHandler& AsyncPacketHandler::setOnReceive(receive_func_t fn) {
  on_receive.store(fn ? std::make_shared<receive_func_t>(std::move(fn)) : nullptr);
  return *this;
}

// ---- Verbosity ---------------------------------------------------------------------------

void AsyncPacketHandler::set_verbose(bool on) { verbosity_level.store(on ? verbosity_t::all() : verbosity_t{}); }

void AsyncPacketHandler::set_verbosity_level(const verbosity_t& level) { verbosity_level.store(level); }

AsyncPacketHandler::verbosity_t AsyncPacketHandler::get_verbosity_level() const { return verbosity_level.load(); }

bool AsyncPacketHandler::get_verbose() const {
  const verbosity_t level = verbosity_level.load();
  if (is_on_main_thread()) {
    return level.any();
  }
  return level.test(AsyncPacketHandlerVerbosityLevel_wrapper_t::BACKGROUND_THREAD);
}

bool AsyncPacketHandler::is_on_main_thread() const { return std::this_thread::get_id() == main_thread_id; }

bool AsyncPacketHandler::on_own_thread() const {
  return background_thread.started_this_thread() || polling_thread.started_this_thread() ||
         auto_connect_thread.started_this_thread();
}

// ---- Clock -------------------------------------------------------------------------------

void AsyncPacketHandler::set_time_source(std::shared_ptr<const TimeSourceInterface> source) {
  if (!source) {
    THROW_APP_EXCEPTION("the time source must not be empty");
  }
  std::shared_ptr<const installed_clock_t> old_clock;
  {
    // Under the receive lock, which the waits hold while they compare times: they never meet
    // a time of the new clock with one of the old. Numbered in the order of the installs.
    const std::lock_guard lock(rx_queue_mutex);
    old_clock = time_source.load();
    // Both clocks read at one instant (the old one first, so that the offset never makes a
    // time-out shorter): the new clock's time line continues the old one's.
    const time_point old_now = old_clock ? old_clock->source->time_now() : time_point{};
    const time_point now = source->time_now();
    clock_time_t install{now, current_clock.clock + 1, {}};
    if (old_clock) {
      install.ahead = old_clock->installed.ahead + (now - old_now);
      clock_time_t last_pass{loop_time.load(), current_clock.clock, current_clock.ahead};
      carry_over(last_pass, install);
      loop_time.store(last_pass.at);
    } else {
      loop_time.store(now);
    }
    current_clock = install;
    time_source.store(std::make_shared<const installed_clock_t>(installed_clock_t{std::move(source), install}));
    installs.store(install.clock);
    time_start.store(now);
    // Passes asked for on the old clock; the waits ask again on the new one.
    next_pass_at.store(time_point::max());
  }
  // Sleeps on the old clock end (their wake predicates see it replaced), a reader blocked until
  // a time of the old clock passes at once on the new one, and pauses on the wall clock end;
  // their threads go on on the new clock.
  if (old_clock) {
    old_clock->source->notify_waiting_threads();
  }
  reader_wakeup.signal();
  exchange_cv.notify_all();  // the waits in turn bounded by a time-out ask for their pass again
  wake_polling_thread();
  wake_auto_connect_thread();
}

std::shared_ptr<const TimeSourceInterface> AsyncPacketHandler::get_time_source() const {
  auto clock = time_source.load();
  const TimeSourceInterface* const source = clock->source.get();
  // Shares the install's ownership, which holds the source.
  return {std::move(clock), source};
}

AsyncPacketHandler::time_point AsyncPacketHandler::time_now() const { return time_source.load()->source->time_now(); }

AsyncPacketHandler::clock_time_t AsyncPacketHandler::clock_time_now() const {
  const auto clock = time_source.load();
  return {clock->source->time_now(), clock->installed.clock, clock->installed.ahead};
}

std::chrono::nanoseconds AsyncPacketHandler::time_between(const clock_time_t& earlier, const clock_time_t& later) {
  // Both on the transport's own time line.
  return (later.at - later.ahead) - (earlier.at - earlier.ahead);
}

void AsyncPacketHandler::carry_over(clock_time_t& kept, const clock_time_t& installed) {
  if (kept.clock < installed.clock) {
    kept = {kept.at - kept.ahead + installed.ahead, installed.clock, installed.ahead};
  }
}

std::chrono::microseconds AsyncPacketHandler::time_since_start() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(time_now() - time_start.load());
}

AsyncPacketHandler::time_point AsyncPacketHandler::last_pass_time() const { return loop_time.load(); }

AsyncPacketHandler::time_point AsyncPacketHandler::reader_idle_until() const { return reader_idle_end.load(); }

void AsyncPacketHandler::reset_time_start() {
  // Under the lock that replaces the clock: a start taken on the old clock cannot land after
  // the new clock's.
  const std::lock_guard lock(rx_queue_mutex);
  time_start.store(time_now());
}

void AsyncPacketHandler::set_real_time_floor(milliseconds floor) {
  if (floor <= milliseconds::zero()) {
    THROW_APP_EXCEPTION("the real-time floor must be positive, not", floor);
  }
  real_time_floor.store(floor);
}

AsyncPacketHandler::milliseconds AsyncPacketHandler::get_real_time_floor() const { return real_time_floor.load(); }

}  // namespace vela
