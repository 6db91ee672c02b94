// Start, stop and wake-up of the link threads.
#include "link_threads.h"

#include "vela_mc/sys_lock_scope.h"

namespace comm::detail {

void keep_running(LoopingThread& thread) {
  if (thread.thread != nullptr) {
    thread.running = true;
    return;
  }
  thread.start(NORMALPRIO);
}

void stop_link_thread(EventDrivenThread& thread) {
  // A thread waiting for its own end would never get there, so only other threads wait.
  const bool on_itself = thread.thread != nullptr && chThdGetSelfX() == thread.thread;
  thread.stop(!on_itself);
}

void wake(const LoopingThread& thread) {
  if (thread.thread == nullptr) return;
  // ChibiOS requires the system lock around I-class calls such as chEvtSignalI.
  const utils::sys_lock_scope_t critical;
  chEvtSignalI(thread.thread, 1);
}

}  // namespace comm::detail
