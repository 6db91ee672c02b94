// The user's setting of a suspendable activity of the hub, and the rule that decides whether the
// activity runs.
#include "vela/suspendable_setting.h"

#include <utility>

namespace vela {

SuspendableSetting::SuspendableSetting(std::function<void(bool)> switch_to, std::function<bool()> is_on)
    : switch_to(std::move(switch_to)), is_on(std::move(is_on)) {}

void SuspendableSetting::set(bool value) {
  {
    const std::lock_guard lock(mutex);
    on = value;
  }
  settle();
}

bool SuspendableSetting::is_set() const {
  const std::lock_guard lock(mutex);
  return on;
}

void SuspendableSetting::suspend() {
  {
    const std::lock_guard lock(mutex);
    ++suspensions;
  }
  settle();
}

void SuspendableSetting::end_suspension(bool keep_off) {
  {
    const std::lock_guard lock(mutex);
    --suspensions;
    if (keep_off && suspensions == 0) {
      on = false;
    }
  }
  settle();
}

void SuspendableSetting::settle() {
  // Each thread that changed the setting or the suspensions switches until it finds the
  // activity as they say after its own last switch: the last of them to switch checks last,
  // so the activity ends as the last change says.
  for (;;) {
    bool wanted = false;
    {
      const std::lock_guard lock(mutex);
      wanted = on && suspensions == 0;
    }
    if (is_on() == wanted) {
      return;
    }
    switch_to(wanted);
  }
}

}  // namespace vela
