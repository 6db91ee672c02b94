// Native threads and the interpreter lock around the interpreter's end. Once the interpreter
// finalises, it ends with pthread_exit every thread but its own that takes its lock: a thread
// ended inside a binding unwinds through frames that may not be left that way (a destructor
// that takes the lock back, the catch-all around a callback), and the process aborts. So the
// exit hook, which runs before the interpreter finalises, closes this gate: no native thread
// enters the interpreter afterwards, the hook waits for those inside to leave, and a Python
// thread that comes back from native code blocks for good instead of taking the lock back, as
// a daemon thread must not run on while the interpreter ends.
#pragma once

#include <pybind11/pybind11.h>

namespace vela::pybind {

// Releases the interpreter lock for its scope (the module's only way to release it, as a
// call guard or a local). Taking it back after the gate closed blocks the thread for good,
// except on the thread that closed the gate (the one that finalises) and on a native thread
// inside the interpreter (the gate waits for it, so the interpreter cannot be finalising yet):
// taking the lock back therefore never meets the end of the thread.
class GilRelease {
 public:
  GilRelease();
  ~GilRelease();
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state;
};

// The bound call runs without the interpreter lock. The lock is released before the converted
// arguments are handed over, so only for calls whose arguments their converters own (numbers,
// flags, enumerations, std::string, file names, durations, callbacks); a call that takes a
// text view, a record or a unit value owns a copy first (owned_arguments.h).
inline constexpr auto unlocked = pybind11::call_guard<GilRelease>();

// A native thread's stay in the interpreter: takes the interpreter lock unless the thread
// holds it already; converts to false, without the lock, once the gate is closed (the
// interpreter is ending: nothing may run in it any more).
class InterpreterEntry {
 public:
  InterpreterEntry();
  ~InterpreterEntry();
  InterpreterEntry(const InterpreterEntry&) = delete;
  InterpreterEntry& operator=(const InterpreterEntry&) = delete;

  explicit operator bool() const { return inside; }

 private:
  bool inside = false;
  bool acquired = false;
  PyGILState_STATE state{};
};

// For the exit hook, on the thread that will finalise, with the interpreter lock: closes the
// gate and waits, without the lock, for every native thread inside the interpreter to leave
// and for every thread taking the lock back to have it. A native call into Python that never
// returns holds the exit, as a thread that is not a daemon does.
void close_interpreter_gate();

}  // namespace vela::pybind
