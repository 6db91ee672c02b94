// A caller's write that a test holds inside the loopback link, with the transport's send lock,
// for as long as it needs another thread's write under way; or held on its way to the write,
// before the send lock, as a thread that lost its core there. Then lets it go on or fail.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <utility>

#include "app_utils/exception.h"
#include "loopback_transport.h"
#include "test_support/eventually.h"
#include "test_support/finished.h"
#include "test_support/thrown_message.h"

namespace vela::testing {

class HeldWrite {
 public:
  enum class where_t { in_the_write, on_its_way };
  explicit HeldWrite(LoopbackTransport& link, where_t where = where_t::in_the_write) : link(link) {
    auto hook = [this] {
      // The hook runs for each piece of the frame: only the first is held.
      if (std::exchange(held_here, false) || next_write_held.exchange(false)) {
        entered.set_value();
        require_ended(released.wait_for(kHangLimit) == std::future_status::ready, "the held write's release");
        if (!released.get().empty()) {
          THROW_APP_EXCEPTION(released.get());
        }
      }
    };
    if (where == where_t::on_its_way) {
      link.set_pre_send_hook(hook);
    } else {
      link.set_write_hook(hook);
    }
  }
  // Sends `message` on a new thread, and returns once its write is held; the future gives the
  // send's error (empty when it went on). Writes of other threads pass.
  std::future<std::string> send(const Bytes& message) {
    auto sent = std::async(std::launch::async, [this, message]() -> std::string {
      held_here = true;
      try {
        link.send_bytes(message);
      } catch (const app_utils::Exception& error) {
        return vela_test::message_of(error);
      }
      return {};
    });
    require_ended(held.wait_for(kHangLimit) == std::future_status::ready, "the write to be held");
    return sent;
  }
  // Holds the next write of whichever thread writes next, and returns at once.
  void hold_next_write() { next_write_held = true; }
  bool write_held() const { return held.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  void let_go() { release.set_value({}); }
  void fail_with(std::string error) { release.set_value(std::move(error)); }
  ~HeldWrite() {
    link.set_write_hook({});
    link.set_pre_send_hook({});
  }
  HeldWrite(const HeldWrite&) = delete;
  HeldWrite& operator=(const HeldWrite&) = delete;

 private:
  LoopbackTransport& link;
  static thread_local bool held_here;
  std::promise<void> entered;
  std::shared_future<void> held = entered.get_future().share();
  std::atomic<bool> next_write_held{false};
  std::promise<std::string> release;
  std::shared_future<std::string> released = release.get_future().share();
};
inline thread_local bool HeldWrite::held_here = false;

}  // namespace vela::testing
