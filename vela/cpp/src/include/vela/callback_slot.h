// A user's callback that other threads call, replaceable while they do: once a replacement
// returns, the replaced callback is never called again, so its user may release what it uses.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vela {

template <class... Args>
class CallbackSlot {
 public:
  using callback_t = std::function<void(Args...)>;

  CallbackSlot() = default;
  CallbackSlot(const CallbackSlot&) = delete;
  CallbackSlot& operator=(const CallbackSlot&) = delete;

  // Installs `callback` (an empty one removes it) and returns once no other thread is inside
  // the replaced one. A call of the replacing thread itself (a callback that replaces itself)
  // is not waited for: the replaced callback then goes when that call ends, otherwise here.
  // The caller must hold nothing that a call in flight needs to end.
  void set(callback_t callback) {
    auto installed = callback ? std::make_shared<const callback_t>(std::move(callback)) : nullptr;
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock lock(state->mutex);
    std::swap(state->installed, installed);
    const callback_t* replaced = installed.get();
    state->call_ended.wait(lock, [&] {
      return std::none_of(state->calls.begin(), state->calls.end(),
                          [&](const Call& call) { return call.callback == replaced && call.thread != self; });
    });
    lock.unlock();
    // `installed`, now the replaced callback, goes here with no lock held: destroying it may
    // wait for a lock of its own (a Python callable's).
  }

  // Calls the installed callback, if any, with the arguments; its errors pass. The callback
  // may destroy this slot.
  void call(Args... args) const {
    const std::shared_ptr<State> held = state;
    std::shared_ptr<const callback_t> callback;
    {
      const std::lock_guard lock(held->mutex);
      callback = held->installed;
      if (!callback) {
        return;
      }
      held->calls.push_back({callback.get(), std::this_thread::get_id()});
    }
    // Ends the call on every way out: the share of the callback goes first, so that a
    // replacement waiting for this call holds the last one.
    struct CallEnd {
      State& state;
      std::shared_ptr<const callback_t>& callback;
      ~CallEnd() {
        const callback_t* const ended = callback.get();
        callback.reset();
        {
          const std::lock_guard lock(state.mutex);
          const auto call = std::find(state.calls.begin(), state.calls.end(), Call{ended, std::this_thread::get_id()});
          state.calls.erase(call);
        }
        state.call_ended.notify_all();
      }
    } end{*held, callback};
    (*callback)(args...);
  }

 private:
  // A call in flight: the callback it runs (only compared, never followed) and its thread.
  struct Call {
    const callback_t* callback;
    std::thread::id thread;
    bool operator==(const Call&) const = default;
  };
  // Shared with the calls in flight, which may outlive the slot.
  struct State {
    std::mutex mutex;
    std::condition_variable call_ended;
    std::shared_ptr<const callback_t> installed;  // mutex
    std::vector<Call> calls;                      // mutex
  };

  std::shared_ptr<State> state = std::make_shared<State>();
};

}  // namespace vela
