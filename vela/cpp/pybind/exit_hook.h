// The module's interpreter-exit hook, and the hubs made from Python whose threads it stops.
#pragma once

#include <memory>

namespace vela {
class VelaSerialHub;
}

namespace vela::pybind {

// Watches a hub made from Python (or by a client made from Python) without keeping it alive,
// so that the exit hook stops its threads. A hub watched twice is kept once.
void stop_at_exit(const std::shared_ptr<VelaSerialHub>& hub);

// Registers with atexit a function that runs before the interpreter finalises: it closes the
// interpreter gate (no native thread calls into Python any more, and the calls in progress
// end first), disconnects every watched hub (stopping its reader, polling, heartbeat and
// auto-connect threads, and ending the waits of requests in progress) and removes every mock
// device, which stops its simulation.
void bind_exit_hook();

}  // namespace vela::pybind
