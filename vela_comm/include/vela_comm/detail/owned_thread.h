// A thread owned by one object, stopped by a stop request and never joined by itself: the
// background, polling and auto-connect threads of the packet transport. Internal to vela_comm.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace vela::detail {

// start and stop_and_join need the owner's lock (a mutex of the owner that guards this
// object); the queries and request_stop may be called from any thread without it, also while
// another thread holds the owner's lock to join this thread.
class OwnedThread {
 public:
  // What start does with a thread that is still held: wait for it to end, or let it end on
  // its own (retire it) while the new one starts. Retired threads are joined by the next
  // stop_and_join or start that joins, or by the destructor; a start that retires joins
  // those that have ended, so only threads still running stay retired.
  enum class Predecessor { Join, Retire };

  OwnedThread() = default;
  // Stops and joins every thread still held; one that is the calling thread is detached.
  ~OwnedThread();
  OwnedThread(const OwnedThread&) = delete;
  OwnedThread& operator=(const OwnedThread&) = delete;

  // Runs body(stop token) on a new thread, after asking a held thread to stop and joining or
  // retiring it. Throws when called on the held thread itself.
  void start(std::function<void(std::stop_token)> body, Predecessor predecessor = Predecessor::Join);
  // Asks the held thread to stop and joins it, and joins the retired ones. On the held thread
  // itself it only asks, leaves it held and returns false.
  bool stop_and_join();

  // A thread is held: started and not yet joined (it may have ended).
  bool held() const;
  // A thread is held that was not asked to stop and has not ended.
  bool active() const;
  // The held thread was asked to stop.
  bool stop_requested() const;
  // The calling thread is the held thread.
  bool is_current() const;
  // The calling thread is the held thread or a retired one that has not been joined yet.
  bool started_this_thread() const;
  // Asks the held thread to stop; its body sees it through its stop token.
  void request_stop();
  // The stop token of the calling thread when this object started it (held or retired), so
  // that a wait deep in its body can end on a stop request; otherwise a token that never stops.
  std::stop_token own_stop_token() const;

 private:
  struct State {
    std::stop_source stop;
    std::atomic<bool> finished{false};
    std::atomic<std::thread::id> id{};
  };
  struct Retired {
    std::thread thread;
    std::shared_ptr<State> state;
  };

  std::shared_ptr<State> state() const;
  // Joins the retired threads other than the calling one; with finished_only, only those
  // that have ended.
  void join_retired(bool finished_only);

  std::thread thread_;                        // owner's lock
  std::vector<Retired> retired_;              // owner's lock; states also in retired_states_
  mutable std::mutex state_mutex_;            // held only to read or replace the states
  std::shared_ptr<State> state_;              // the held thread's; null when none is held
  std::vector<std::shared_ptr<State>> retired_states_;
};

}  // namespace vela::detail
