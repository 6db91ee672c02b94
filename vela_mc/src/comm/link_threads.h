// Start, stop and wake-up of the link threads, shared by the UART, USB and CAN links.
#pragma once

#include "vela_mc/thread_bases.h"

namespace comm::detail {

// Starts the thread at NORMALPRIO. A thread stopped from its own body keeps its loop until
// that pass ends; restarted meanwhile (a link re-initialised from its own thread), the same
// loop carries on rather than a second one starting on the same object.
void keep_running(LoopingThread& thread);
// Stops an event-driven link thread: wakes it and waits until it has ended, unless called from
// that thread itself, which then ends after its current pass.
void stop_link_thread(EventDrivenThread& thread);
// Signals event flag 1 to the thread under the critical section, when the thread exists.
void wake(const LoopingThread& thread);

}  // namespace comm::detail
