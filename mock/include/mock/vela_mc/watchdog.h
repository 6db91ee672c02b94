// The motor controller's watchdog in the simulation: it never expires by itself; a watchdog
// reset happens only when the simulation injects one. The flags belong to the simulation
// thread, so a device re-initialised on a new thread starts with both cleared.
#pragma once

#include <cstdint>

namespace watchdog {

// Marks the watchdog as started on this simulation thread.
void init();
// Does nothing: the simulated watchdog never expires.
void reload_counter();
// Whether the device's last reset was a watchdog reset.
bool had_reset();
void clear_reset();

// Held around long flash operations; has no effect in the simulation.
struct indulgent_context {
  indulgent_context() = default;
  ~indulgent_context() = default;
  indulgent_context(const indulgent_context&) = delete;
  indulgent_context& operator=(const indulgent_context&) = delete;

  bool enabled = false;
  std::int32_t count = 0;
};

namespace mock {

extern constinit thread_local bool _was_init;
extern constinit thread_local bool _had_reset;

// Reports the coming start as following a watchdog reset.
void set_was_triggered();
// After init(): marks a watchdog reset and throws vela::reboot_exception_t. Before init():
// throws app_utils::Exception "watchdog called when not initialized", which is no reboot.
[[noreturn]] void trigger_watchdog();

}  // namespace mock
}  // namespace watchdog
