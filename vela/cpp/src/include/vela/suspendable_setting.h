// An activity of the hub that its user switches on and off and that scopes suspend for their
// lifetime (state polling, the heartbeat): one owner for whether it runs.
#pragma once

#include <functional>
#include <mutex>

namespace vela {

// The activity runs when its user last switched it on and no suspension lives. Whatever the
// order of the user's calls and of suspensions on several threads, the last to act leaves it
// so: a user's switch during a suspension is kept and takes effect when the last suspension
// ends, which gives back the setting as it is then, not as it was when a suspension began.
// The lock is held only to read and change the setting, never while the activity is switched
// (which may join a thread), so a transport's reader may suspend and end suspensions too.
class SuspendableSetting {
 public:
  // switch_to(on) switches the activity itself; is_on() tells whether it runs, judged on the
  // activity, not on what a switch installed: a switch of another thread may have undone it.
  SuspendableSetting(std::function<void(bool)> switch_to, std::function<bool()> is_on);
  SuspendableSetting(const SuspendableSetting&) = delete;
  SuspendableSetting& operator=(const SuspendableSetting&) = delete;

  // The user's setting.
  void set(bool on);
  bool is_set() const;
  // A suspension's begin and end. end(keep_off): the suspension ends inside the handler of a
  // caught error, whose caller deals with the failure: the setting becomes off when no other
  // suspension lives; while one does, the setting stays as the user has it, for that one's end
  // to give back (the user's setting is not the failed call's to undo).
  void suspend();
  void end_suspension(bool keep_off);

 private:
  // Switches the activity until it runs as the setting and the suspensions say; the errors of
  // switching propagate.
  void settle();

  const std::function<void(bool)> switch_to;
  const std::function<bool()> is_on;
  mutable std::mutex mutex;
  bool on = false;      // mutex
  int suspensions = 0;  // mutex
};

}  // namespace vela
