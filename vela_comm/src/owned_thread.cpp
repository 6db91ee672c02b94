// Threads owned by one object, joined by anyone but themselves (see detail/owned_thread.h).
#include "vela_comm/detail/owned_thread.h"

#include <utility>

#include "app_utils/exception.h"

namespace vela::detail {

OwnedThread::~OwnedThread() {
  const auto self = std::this_thread::get_id();
  if (const auto held = state()) {
    held->stop.request_stop();
  }
  for (Retired& retired : retired_) {
    retired.state->stop.request_stop();
  }
  const auto finish = [self](std::thread& thread, const State& state) {
    if (!thread.joinable()) {
      return;
    }
    if (state.id.load() == self) {
      // Only an owner destroyed by its own thread gets here; joining would deadlock.
      thread.detach();
    } else {
      thread.join();
    }
  };
  if (const auto held = state()) {
    finish(thread_, *held);
  }
  for (Retired& retired : retired_) {
    finish(retired.thread, *retired.state);
  }
}

std::shared_ptr<OwnedThread::State> OwnedThread::state() const {
  const std::lock_guard lock(state_mutex_);
  return state_;
}

void OwnedThread::start(std::function<void(std::stop_token)> body, Predecessor predecessor) {
  if (is_current()) {
    THROW_APP_EXCEPTION("a thread cannot start its own successor");
  }
  if (const auto previous = state(); previous != nullptr && thread_.joinable()) {
    previous->stop.request_stop();
    if (predecessor == Predecessor::Join || previous->finished.load()) {
      thread_.join();
    } else {
      retired_.push_back({std::move(thread_), previous});
      const std::lock_guard lock(state_mutex_);
      retired_states_.push_back(previous);
    }
  }
  // A retiring start joins only the retired threads that have ended, which wait for nothing.
  join_retired(predecessor == Predecessor::Retire);
  auto next = std::make_shared<State>();
  {
    // Published before the thread runs, so that its first steps already find themselves.
    const std::lock_guard lock(state_mutex_);
    state_ = next;
  }
  // The thread holds its state, not this object, so that nothing it touches can go away.
  thread_ = std::thread([next, body = std::move(body)] {
    next->id.store(std::this_thread::get_id());
    body(next->stop.get_token());
    next->finished.store(true);
  });
  next->id.store(thread_.get_id());
}

bool OwnedThread::stop_and_join() {
  const auto held = state();
  if (held != nullptr) {
    held->stop.request_stop();
    if (held->id.load() == std::this_thread::get_id()) {
      return false;
    }
    if (thread_.joinable()) {
      thread_.join();
    }
    const std::lock_guard lock(state_mutex_);
    state_.reset();
  }
  join_retired(false);
  return true;
}

void OwnedThread::join_retired(bool finished_only) {
  const auto self = std::this_thread::get_id();
  std::vector<Retired> kept;
  for (Retired& retired : retired_) {
    if (retired.state->id.load() == self) {
      kept.push_back(std::move(retired));  // a retired thread joining for its owner
    } else if (finished_only && !retired.state->finished.load()) {
      kept.push_back(std::move(retired));  // still running: the caller may not wait for it
    } else {
      retired.thread.join();
    }
  }
  retired_ = std::move(kept);
  const std::lock_guard lock(state_mutex_);
  retired_states_.clear();
  for (const Retired& retired : retired_) {
    retired_states_.push_back(retired.state);
  }
}

bool OwnedThread::held() const { return state() != nullptr; }

bool OwnedThread::active() const {
  const auto held = state();
  return held != nullptr && !held->stop.stop_requested() && !held->finished.load();
}

bool OwnedThread::stop_requested() const {
  const auto held = state();
  return held != nullptr && held->stop.stop_requested();
}

bool OwnedThread::is_current() const {
  const auto held = state();
  return held != nullptr && held->id.load() == std::this_thread::get_id();
}

bool OwnedThread::started_this_thread() const {
  const auto self = std::this_thread::get_id();
  const std::lock_guard lock(state_mutex_);
  if (state_ != nullptr && state_->id.load() == self) {
    return true;
  }
  for (const auto& retired : retired_states_) {
    if (retired->id.load() == self) {
      return true;
    }
  }
  return false;
}

std::stop_token OwnedThread::own_stop_token() const {
  const auto self = std::this_thread::get_id();
  const std::lock_guard lock(state_mutex_);
  if (state_ != nullptr && state_->id.load() == self) {
    return state_->stop.get_token();
  }
  for (const auto& retired : retired_states_) {
    if (retired->id.load() == self) {
      return retired->stop.get_token();
    }
  }
  return {};
}

void OwnedThread::request_stop() {
  if (const auto held = state()) {
    held->stop.request_stop();
  }
}

}  // namespace vela::detail
