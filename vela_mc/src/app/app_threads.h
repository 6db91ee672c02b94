// The application's own thread objects on the calling simulation thread, for the parts of the
// application that wake or inspect them.
#pragma once

#include "vela_mc/thread_bases.h"

namespace vela::app_threads {

HybridThread& feed();
LoopingThread& checks();
LoopingThread& leds();

}  // namespace vela::app_threads
