// The asynchronous calls of the actuator client: a task on a thread of its own whose result a
// Python future object takes once, with get().
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "app_utils/reflexio_view.h"
#include "interpreter_gate.h"
#include "vela/vela_client.h"
#include "vela_mc/feed_state.h"
#include "vela_mc/mc_sample.h"

namespace vela::pybind {

// Owns the standard future of one task of the client. Neither get() nor the destruction of a
// future whose task still runs waits with the interpreter lock: the task holds a share of its
// client, and ending the client destroys its fault callback, which takes the lock. Dropped on
// the hub's reader (in a fault callback), it does not wait for its task at all: the task awaits
// replies that only the reader routes, so the reader would stall until the task's real-time
// limit. A thread of its own waits for the task then, which ends by its own time-out.
template <class Result>
class AsyncCall {
 public:
  AsyncCall(std::future<Result> future, std::shared_ptr<VelaClient> client)
      : future_(std::move(future)), client_(std::move(client)) {}
  // Moved into its Python object once; a moved-from call holds no future.
  AsyncCall(AsyncCall&&) noexcept = default;
  AsyncCall& operator=(AsyncCall&&) = delete;
  ~AsyncCall() {
    if (future_.valid() && !client_->get_vela_hub().may_await_replies() &&
        future_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      std::thread([pending = std::move(future_)] { pending.wait(); }).detach();
    }
    if (PyGILState_Check() == 1) {
      const GilRelease released;
      future_ = {};
      client_.reset();
    }
  }

  // Waits for the task (running it here when it was deferred for want of a thread) and takes
  // its result or raises its error. Once only: afterwards std::future_error (no state). The
  // future is taken out with the interpreter lock, so that a get() of another thread meanwhile
  // finds none instead of waiting on the same future. On the hub's reader a result not yet
  // there is refused (VelaSerialHub::check_task_wait_allowed), the future kept for a get()
  // elsewhere: the task awaits replies that only the reader routes. One already there is
  // taken anywhere, as nothing waits for it.
  Result get() {
    if (!future_.valid()) {
      throw std::future_error(std::future_errc::no_state);
    }
    if (future_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      client_->get_vela_hub().check_task_wait_allowed();
    }
    std::future<Result> taken = std::move(future_);
    const GilRelease released;
    return taken.get();
  }

 private:
  std::future<Result> future_;
  std::shared_ptr<VelaClient> client_;
};

using state_call = AsyncCall<reflexio::reflexio_fat_view<feed_state_t>>;
using samples_call = AsyncCall<std::vector<mc_sample_t>>;

// The Python classes of the two futures, named after the standard futures they stand for:
// "std::future<reflexio::reflexio_fat_view<vela::feed_state_t> >" and the future of a vector
// of mc_sample_t. Each has get(). feed_state_t and mc_sample_t must be registered first.
void bind_state_future(pybind11::module_& module);
void bind_samples_future(pybind11::module_& module);

}  // namespace vela::pybind
