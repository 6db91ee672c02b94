// The watchdog mock of the motor controller and its injected expiry.
#include "mock/vela_mc/watchdog.h"

#include "app_utils/exception.h"
#include "mock/mcu_reset.h"

namespace watchdog {

namespace mock {

constinit thread_local bool _was_init = false;
constinit thread_local bool _had_reset = false;

void set_was_triggered() { _had_reset = true; }

void trigger_watchdog() {
  if (!_was_init) THROW_APP_EXCEPTION("watchdog called when not initialized");
  _had_reset = true;
  throw vela::reboot_exception_t();
}

}  // namespace mock

void init() { mock::_was_init = true; }

void reload_counter() {}

bool had_reset() { return mock::_had_reset; }

void clear_reset() { mock::_had_reset = false; }

}  // namespace watchdog
